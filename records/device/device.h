// Device and camera info: the installation's DEVICE_INFO row and one
// CAMERA_INFO row per camera, written at open, on configuration changes, by
// the host and by a master for its slaves. Each write runs at once under the
// database lock, not through the command queue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tlx {

struct DeviceRecord {
    std::string device_id;
    std::string device_name;
    std::string description;
};

struct CameraRecord {
    std::string device_id;
    int32_t cam_idx = 0;  // 0-based
    std::string cam_name;
};

// Insert or update of the row; 0 (database errors are logged), 2 for a null
// record, 7 when the engine is not open.
int32_t tlx_device_info_update8(const DeviceRecord* record);
int32_t tlx_cam_info_update8(const CameraRecord* record);

// On a slave every write is also handed to the sync store, which forwards
// it to the master. The sync store sets these once at start-up; they are
// called without the database lock held.
struct DeviceSyncHooks {
    std::function<void(const DeviceRecord&)> device;
    std::function<void(const CameraRecord&)> camera;
};
DeviceSyncHooks& device_sync_hooks();

}  // namespace tlx
