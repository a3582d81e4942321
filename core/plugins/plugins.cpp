// Plug-in dispatch. No plug-ins are loaded yet: every call returns at once,
// after showing camera status to the test observer when one is set.
#include "core/plugins/plugins.h"

#include <mutex>

namespace tlx {

namespace {

std::mutex& observer_mu() {
    static auto* m = new std::mutex;
    return *m;
}

CameraStatusObserver& camera_status_observer() {
    static auto* o = new CameraStatusObserver;
    return *o;
}

}  // namespace

void set_camera_status_observer(CameraStatusObserver observer) {
    std::lock_guard<std::mutex> lock(observer_mu());
    camera_status_observer() = std::move(observer);
}

void plugins_face(const void*, const void*, const std::string&, const std::string&) {}
void plugins_face_only(const void*, const void*) {}
bool plugins_any_loaded() {
    return false;
}
void plugins_people(const void*) {}
void plugins_heatmap(const void*) {}
void plugins_human_counter(const void*) {}
void plugins_camera_status(int32_t status, int32_t cam_idx, const char* addr) {
    std::lock_guard<std::mutex> lock(observer_mu());
    if (camera_status_observer()) camera_status_observer()(status, cam_idx, addr);
}

}  // namespace tlx
