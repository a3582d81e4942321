// Heat map intake (the exported A and W entry points), the executor and its
// registration with the writer.
#include "records/heatmap/heatmap.h"

#include <cstring>
#include <exception>
#include <memory>

#include "core/plugins/plugins.h"
#include "core/util/util.h"
#include "records/common/common.h"
#include "records/summary/summary.h"

namespace tlx {

namespace {

// Takes heat map reports from the host, queues them as commands and, on the writer, adds them to
// the summary rows before passing them to the plug-ins. An entry point copies the host's record
// into a HeatmapCommand, and heatmap_submit queues it under DB_CMD_HEATMAP. The functions that
// kRegistered sets for that kind lead the writer to tlx_heatmap_record_update8 and to the optional
// steps in heatmap_follow_ups. A 0 from an entry point therefore does not mean that the report was
// stored.
const SummaryTable kHour = {
    "tlx_update_summary_hour_heatmap",
    "update summary_heatmap_hour set sum_stops = sum_stops + ?, sum_stay_sec = sum_stay_sec + ? "
    "where DEVICE_ID = ? and CAM_IDX = ? AND REGION_IDX = ? AND date_time = ? and dim_hour = ? "
    "and dim_weekday = ?",
    "insert into summary_heatmap_hour values(?, ?, ?, ?, ?, ?, 0, 0)", RowForm::ZeroRow};

// The insert names no columns, so its values must match the table's own column order and number:
// five keys here, then two sums that start at 0.
const SummaryTable kDay = {
    "tlx_update_summary_day_heatmap",
    "update summary_heatmap_day set sum_stops = sum_stops + ?, sum_stay_sec = sum_stay_sec + ? "
    "where DEVICE_ID = ? and CAM_IDX = ? AND REGION_IDX = ? AND date_time = ? and dim_weekday = ?",
    "insert into summary_heatmap_day values(?, ?, ?, ?, ?, 0, 0)", RowForm::ZeroRow};

const SummaryTable kMonth = {
    "tlx_update_summary_month_heatmap",
    "update summary_heatmap_month set sum_stops = sum_stops + ?, sum_stay_sec = sum_stay_sec + ? "
    "where DEVICE_ID = ? and CAM_IDX = ? AND REGION_IDX = ? AND dim_year = ? and dim_month = ? "
    "and dim_quarter = ?",
    "insert into summary_heatmap_month values(?, ?, ?, ?, ?, ?, 0, 0)", RowForm::ZeroRow};

// Dates the report by its own time, not by when the writer reaches it. Reports at 14:10 and 15:05
// of one day go to two hour rows but share the day and month rows.
void apply_summaries(CppSQLite3DB* db, const HeatmapCommand& c) {
    TimeDims d = time_dims(to_tm(c.time));
    const std::string& id = c.device_id;
    // The updates take the two increments first and the keys after them, so the order inside these
    // vectors has to follow the question marks in the SQL.
    std::vector<SqlArg> inc = {c.stops, c.stay_sec};
    std::vector<SqlArg> hour = {id, c.cam_idx, c.region_idx, d.date, d.hour, d.weekday};
    std::vector<SqlArg> day = {id, c.cam_idx, c.region_idx, d.date, d.weekday};
    std::vector<SqlArg> month = {id, c.cam_idx, c.region_idx, d.year, d.month, d.quarter};
    summary_add(db, kHour, inc, hour);
    summary_add(db, kDay, inc, day);
    summary_add(db, kMonth, inc, month);
}

int32_t queue_report(std::unique_ptr<HeatmapCommand> cmd) {
    // A refused report is dropped; the queue has logged it.
    heatmap_submit(std::move(cmd));
    // The status of heatmap_submit is not passed on, so the host gets 0 even when the queue was
    // full.
    return TLX_OK;
}

// One body serves the A and W layouts because the caller has already turned device_id into UTF-8;
// the other fields are copied as they are.
template <typename Record>
std::unique_ptr<HeatmapCommand> command_from(const Record& r, std::string device_id) {
    auto cmd = std::make_unique<HeatmapCommand>();
    cmd->device_id = std::move(device_id);
    cmd->cam_idx = r.cam_idx;
    cmd->region_idx = r.region_idx;
    cmd->time = r.time;
    cmd->stops = r.stops;
    cmd->stay_sec = r.stay_sec;
    return cmd;
}

// Initialising this constant runs the lambda, which fills the slot of the kind; the value itself
// is not used. The casts inside rely on heatmap_submit, which accepts nothing but a HeatmapCommand
// for this kind.
const bool kRegistered = [] {
    CommandKindOps& ops = engine().kinds[DB_CMD_HEATMAP];
    ops.execute = [](CppSQLite3DB& db, CommandObject* cmd) {
        return tlx_heatmap_record_update8(&db, static_cast<HeatmapCommand*>(cmd));
    };
    ops.follow_up = [](CommandObject* cmd) {
        const auto& rec = *static_cast<HeatmapCommand*>(cmd);
        const HeatmapFollowUps& steps = heatmap_follow_ups();
        // The steps are looked up at each call, so one set after registration is still found.
        // Calling an empty std::function would throw, hence the test.
        if (steps.rule_test) steps.rule_test(rec);
    };
    ops.stage = [](CommandObject* cmd) {
        const HeatmapFollowUps& steps = heatmap_follow_ups();
        if (steps.sync_object) steps.sync_object(*static_cast<HeatmapCommand*>(cmd));
    };
    return true;
}();

}  // namespace

HeatmapFollowUps& heatmap_follow_ups() {
    // Allocated once and not deleted, so the reference stays usable while static objects are
    // destroyed at exit.
    static auto* steps = new HeatmapFollowUps;
    return *steps;
}

HeatmapRecordA heatmap_plugin_record(const HeatmapCommand& cmd) {
    HeatmapRecordA rec;
    // Clears the unused tail of device_id too, so that no leftover stack bytes reach a plug-in.
    memset(&rec, 0, sizeof rec);
    put_field(rec.device_id, sizeof rec.device_id, cmd.device_id);
    rec.cam_idx = cmd.cam_idx;
    rec.region_idx = cmd.region_idx;
    rec.time = cmd.time;
    rec.stops = cmd.stops;
    rec.stay_sec = cmd.stay_sec;
    return rec;
}

int tlx_heatmap_record_update8(CppSQLite3DB* db, const HeatmapCommand* cmd) {
    if (cmd == nullptr) return TLX_ERR_INVALID_ARG;
    log("tlx_heatmap_record_update8: Device(%s) Region Idx(%d) Stops(%d)", cmd->device_id.c_str(),
        cmd->region_idx, cmd->stops);
    apply_summaries(db, *cmd);
    HeatmapRecordA rec = heatmap_plugin_record(*cmd);
    // The plug-ins get a pointer to a local record, which is valid only during this call.
    plugins_heatmap(&rec);
    // Heat maps leave the change counter alone: nothing reads them live.
    return TLX_OK;
}

// Takes ownership: a command the queue does not take over is freed when the parameter goes out of
// scope.
int32_t heatmap_submit(std::unique_ptr<HeatmapCommand> cmd) {
    return queue_command(cmd, DB_CMD_HEATMAP);
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_heatmap_record_updateA(const HeatmapRecordA* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_heatmap_record_updateA")) {
        return TLX_ERR_NOT_OPEN;
    }
    // Building the command can throw, for example when memory runs out, and an exception must not
    // cross the C boundary into the host.
    try {
        return queue_report(command_from(*record, field_utf8(record->device_id)));
    } catch (const std::exception& e) {
        log("tlx_heatmap_record_updateA: report dropped(%s)", e.what());
        return TLX_OK;
    }
}

TLX_API int32_t tlx_heatmap_record_updateW(const HeatmapRecordW* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_heatmap_record_updateW")) {
        return TLX_ERR_NOT_OPEN;
    }
    try {
        return queue_report(command_from(*record, field_utf8(record->device_id)));
    } catch (const std::exception& e) {
        log("tlx_heatmap_record_updateW: report dropped(%s)", e.what());
        return TLX_OK;
    }
}

}  // extern "C"
