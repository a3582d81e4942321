// Configuration: the record loaded from TallyraData.ini, retail.ini and
// ffc.ini, published as an immutable snapshot so readers on other threads
// never see a half-written value, and the retail.ini change monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tlx {

struct CameraSlot {
    bool configured = false;
    std::string name;
};

constexpr int kCameraSlots = 32;
constexpr int kMaskCameras = 16;  // cameras with per-camera face settings
constexpr int kGroupSlots = 32;   // face groups 0 to 31 carry settings
constexpr int kDisplaySlots = 32;
constexpr int kVirtualCounters = 256;
constexpr int kVirtualSources = 256;
constexpr int kSyncCameras = 16;

struct BusinessHours {
    int32_t enable = 0;
    int32_t start = 0;   // HHMM
    int32_t end = 2400;  // HHMM; below start gets +2400 (hours past midnight)
};

struct SignageEntry {
    int32_t enable = 0;
    std::string addr;
    int32_t port = 0;
    int32_t index = 0;
};

struct WelcomeBoxEntry {
    int32_t enable = 0;
    std::string addr;
    int32_t port = 0;
    int32_t cam_idx = 0;
    int32_t style_type = 0;
    std::string auth_code;  // access code of the box: never logged
};

struct MasterConn {
    int32_t type = 0;  // 1 slave, 2 or 3 master, otherwise standalone
    std::string addr;
    int32_t port = 0;
    std::string username;  // deciphered
    std::string password;  // deciphered; never logged
    // Slave: the sync store's backlog bounds (0: the defaults). Master: the
    // listening socket's backlog (0: the default).
    int32_t backlog_objects = 0;
    int32_t backlog_days = 0;
    int32_t listen_backlog = 0;
};

struct GroupSetting {
    int32_t counting_exclude = 0;
    bool auto_enrolled = false;
    int32_t life = 0;  // registration life in seconds
};

// One camera as the sync client and server report it.
struct SyncCamera {
    std::string device_id;  // UTF-8
    int32_t cam_idx = 0;
    std::string name;
};

struct VirtualCounter {
    int32_t hid = 0;
    std::string name;
    std::string mac;
    std::vector<int32_t> sources;  // at most kVirtualSources, none 0
};

// Default of retail.ini GENERAL write_give_up_sec.
constexpr int32_t kDefaultWriteGiveUpSec = 600;

// The configuration record. Built-in values are the member initialisers.
struct Config {
    // TallyraData.ini
    int32_t mask_time_sec[kMaskCameras];
    int32_t max_stay_time_hour = 24;
    int32_t disable_face_log = 0;
    BusinessHours hours[7];  // by tm_wday, 0 = Sunday

    int32_t httpd_port = 80;

    // retail.ini
    std::string device_id;
    std::string device_name;
    std::string device_desc;  // UTF-8
    int32_t display_face = 1;
    int32_t save_unknown = 0;
    std::string live_pic_path;
    // How long the writer keeps retrying a batch that a transient fault (a
    // full disk, an I/O error, a lock held past the busy time-out) undid
    // before it discards the batch's records, in seconds.
    int32_t write_give_up_sec = kDefaultWriteGiveUpSec;
    CameraSlot cameras[kCameraSlots];
    // Starts true like its key default, so a retail.ini that never loads
    // keeps age and gender estimation on.
    bool age_gender_enable[kMaskCameras];
    GroupSetting groups[kGroupSlots];
    int32_t auto_enroll_counting_exclude = 0;  // group 65535
    SignageEntry signage[kDisplaySlots];
    WelcomeBoxEntry welcome_boxes[kDisplaySlots];
    int32_t pic_duration[kDisplaySlots];
    std::vector<VirtualCounter> virtual_counters;  // at most kVirtualCounters
    MasterConn master;
    // What the sync client and server report: the device id in UTF-8 and
    // the first kSyncCameras configured cameras in slot order.
    std::string sync_device_id;
    std::vector<SyncCamera> sync_cameras;

    Config() {
        for (int i = 0; i < kMaskCameras; ++i) {
            mask_time_sec[i] = 30;
            age_gender_enable[i] = true;
        }
        for (int i = 0; i < kDisplaySlots; ++i) {
            signage[i].index = i;
            welcome_boxes[i].cam_idx = i;
            pic_duration[i] = 5;
        }
    }
};

// The current snapshot; never null.
std::shared_ptr<const Config> config();
// Replaces the snapshot (the loader and the monitor publish through this).
void publish_config(std::shared_ptr<const Config> next);

// Reads the three ini files into a new snapshot and restarts the services
// they select. Loads and monitor updates are serialised, so neither loses
// the other's changes. With apply false only the snapshot is replaced: no
// service is started or stopped and nothing is written (an engine opened
// for reading).
void tlx_load_config_ini(bool apply = true);
// Body of the retail.ini change monitor; ends when the stop event is set.
void CheckConfigChangedProc();

}  // namespace tlx
