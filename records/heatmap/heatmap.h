// Heat map records: the queued command and its executor. Reports carry stops
// and stay seconds per shelf region and are kept only as hour, day and month
// summaries.
#pragma once

#include <cstdint>
#include <functional>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "tallyra.h"

namespace tlx {

// Kind DB_CMD_HEATMAP; device_id (UTF-8) is in the base.
struct HeatmapCommand : CommandObject {
    int32_t cam_idx = 0;
    int32_t region_idx = 0;
    TlxTime time{};
    int32_t stops = 0;
    int32_t stay_sec = 0;
};

// Adds the report to the three summaries and hands it to the plug-ins; runs
// on the writer inside its transaction. 0, or 2 without a payload. With no
// open database the summaries log and are skipped, the plug-ins still run.
int tlx_heatmap_record_update8(CppSQLite3DB* db, const HeatmapCommand* cmd);

// Appends a ready report as kind 2: 0, or 9 when the queue is full (the
// report is then dropped). Used by the exported entry points and by a master
// for the reports of its slaves.
int32_t heatmap_submit(std::unique_ptr<HeatmapCommand> cmd);

// The report in the plug-in layout (device id cut to 63 bytes of UTF-8).
HeatmapRecordA heatmap_plugin_record(const HeatmapCommand& cmd);

// Steps run after the commit for the installation's own records, in this
// order; set once at start-up by the rules and sync subsystems.
struct HeatmapFollowUps {
    std::function<void(const HeatmapCommand&)> rule_test;
    // Not after the commit: inside the batch's transaction, before it.
    std::function<void(const HeatmapCommand&)> sync_object;
};
HeatmapFollowUps& heatmap_follow_ups();

}  // namespace tlx
