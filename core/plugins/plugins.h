// Plug-in dispatch: the executors hand each stored event to every loaded
// plug-in that exports the matching entry point, in load order. Records are
// the narrow (ANSI) caller layouts of the public header, passed by pointer
// here and by value to the plug-ins.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tlx {

// Face record (narrow layout) with its FaceExtraData, then the plain snapshot
// and enrolment picture bytes for plugin_insert2.
void plugins_face(const void* face_record_a, const void* face_extra_data,
                  const std::string& snapshot, const std::string& enroll_picture);
// Only plugin_insert, without pictures (invalid faces).
void plugins_face_only(const void* face_record_a, const void* face_extra_data);
// Whether any plug-in is loaded, so callers skip building what none would read.
bool plugins_any_loaded();
void plugins_people(const void* people_record_a);
void plugins_heatmap(const void* heatmap_record_a);
void plugins_human_counter(const void* human_count_record_a);
void plugins_camera_status(int32_t status, int32_t cam_idx, const char* addr);

// Test hook: sees every camera-status dispatch before the plug-ins do. An
// empty function removes it.
using CameraStatusObserver = std::function<void(int32_t status, int32_t cam_idx, const char* addr)>;
void set_camera_status_observer(CameraStatusObserver observer);

}  // namespace tlx
