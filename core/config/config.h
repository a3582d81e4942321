// Configuration: the record loaded from TallyraData.ini, retail.ini and
// ffc.ini, published as an immutable snapshot so readers on other threads
// never see a half-written value, and the retail.ini change monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tlx {

struct CameraSlot {
    bool configured = false;
    std::string name;
};

constexpr int kCameraSlots = 32;

struct Config {
    // Device identity.
    std::string device_id;
    std::string device_name;
    std::string device_desc;
    CameraSlot cameras[kCameraSlots];
};

// The current snapshot; never null.
std::shared_ptr<const Config> config();
// Replaces the snapshot (the loader and the monitor publish through this).
void publish_config(std::shared_ptr<const Config> next);

// Reads the three ini files into a new snapshot and restarts the services
// they select.
void tlx_load_config_ini();
// Body of the retail.ini change monitor; ends when the stop event is set.
void CheckConfigChangedProc();

}  // namespace tlx
