// Human counter records: the queued commands (counts and, on a master,
// region names), their executors and the day-total query the rules engine
// uses for its human counter triggers.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "tallyra.h"

namespace tlx {

// Kind DB_CMD_HUMAN_COUNT; device_id (UTF-8) is in the base.
struct HumanCountCommand : CommandObject {
    int32_t cam_idx = 0;
    int32_t region_idx = 0;
    int32_t reserved[16] = {};  // carried, never read
    int32_t in = 0;
    int32_t out = 0;
    TlxTime time{};
};

// Kind DB_CMD_HUMAN_COUNT_INFO: a region name a slave announced to its master.
struct HumanRegionInfoCommand : CommandObject {
    int32_t cam_idx = 0;
    int32_t region_idx = 0;
    std::string region_name;  // UTF-8
};

// Device ids of the day-total query that stand for the local device and for
// every device; the camera index that stands for every camera.
constexpr const char* kHumanCounterLocalDevice = "00000000-0000-0000-0000-000000000000";
constexpr const char* kHumanCounterAllDevices = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF";
constexpr int32_t kHumanCounterAllCameras = 65535;

// Writer-side executors; 7 when the database is not open (nothing touched).
int tlx_human_count_record_update8(CppSQLite3DB* db, const HumanCountCommand* cmd);
int tlx_human_count_info_update8(CppSQLite3DB* db, const HumanRegionInfoCommand* cmd);

// Append a ready count (kind 8) or region name (kind 9): 0, or 9 when the
// queue is full (the command is then dropped). Used by the exported entry
// points and by a master for the records of its slaves.
int32_t human_count_submit(std::unique_ptr<HumanCountCommand> cmd);
int32_t human_region_info_submit(std::unique_ptr<HumanRegionInfoCommand> cmd);

// The count in the plug-in layout (device id cut to 63 bytes of UTF-8).
HumanCountRecordA human_count_plugin_record(const HumanCountCommand& cmd);

// Sums sum_in and sum_out of summary_human_counter_day for the day (only its
// year, month and day are read) over the device's cameras, or the one camera
// cam_idx. Takes the database lock. 0 with the totals; 7 when the engine is
// closed (outputs untouched); 2 when an output is null.
int32_t tlx_query_summary_day_human_counter(const std::string& device_id, int32_t cam_idx,
                                            const struct tm& day, int32_t* in_total,
                                            int32_t* out_total);

// Steps run after the commit for the installation's own records, in this
// order; set once at start-up by the rules and sync subsystems.
struct HumanCountFollowUps {
    std::function<void(const HumanCountCommand&)> rule_test;
    // Not after the commit: inside the batch's transaction, before it.
    std::function<void(const HumanCountCommand&)> sync_object;
};
HumanCountFollowUps& human_count_follow_ups();

}  // namespace tlx
