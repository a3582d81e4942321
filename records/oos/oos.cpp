// Out-of-stock intake (the exported A and W entry points), the executor that
// pairs begin and end reports into alarms, and its registration with the
// writer.
#include "records/oos/oos.h"

#include <exception>
#include <memory>

#include "core/util/util.h"
#include "records/common/common.h"
#include "records/summary/summary.h"

namespace tlx {

namespace {

// Longest caller snapshot path we read, in code units.
constexpr size_t kMaxSnapshotPath = 4096;

// This overload and the next let snapshot_path stay one template: the string type that bounded
// returns selects the conversion.
std::string to_utf8(const std::string& ansi) {
    return ansi_to_utf8(ansi);
}
std::string to_utf8(const std::u16string& text) {
    return utf16_to_utf8(text);
}

// The two increments come first in the update and last in the insert. apply_summaries therefore
// passes the insert values as a separate list.
const SummaryTable kHour = {
    "tlx_update_summary_hour_oos",
    "update summary_oos_alarm_hour set sum_count = sum_count + ?, sum_alarm_sec = sum_alarm_sec "
    "+ ? where device_id = ? AND cam_idx = ? AND region_idx = ? AND date_time = ? AND dim_hour = "
    "? AND dim_weekday = ?",
    "insert into summary_oos_alarm_hour(device_id, cam_idx, region_idx, date_time, dim_hour, "
    "dim_weekday, sum_count, sum_alarm_sec) values(?, ?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow};

// Five keys pick the row here, as dim_hour is absent; alarms that begin in different hours of one
// day add to the same row.
const SummaryTable kDay = {
    "tlx_update_summary_day_oos",
    "update summary_oos_alarm_day set sum_count = sum_count + ?, sum_alarm_sec = sum_alarm_sec "
    "+ ? where device_id = ? AND cam_idx = ? AND region_idx = ? AND date_time = ? AND "
    "dim_weekday = ?",
    "insert into summary_oos_alarm_day(device_id, cam_idx, region_idx, date_time, dim_weekday, "
    "sum_count, sum_alarm_sec) values(?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow};

// The quarter follows from the month, so it is not part of the match.
const SummaryTable kMonth = {
    "tlx_update_summary_month_oos",
    "update summary_oos_alarm_month set sum_count = sum_count + ?, sum_alarm_sec = "
    "sum_alarm_sec + ? where device_id = ? AND cam_idx = ? AND region_idx = ? AND dim_year = ? "
    "AND dim_month = ?",
    "insert into summary_oos_alarm_month(device_id, cam_idx, region_idx, dim_year, dim_month, "
    "dim_quarter, sum_count, sum_alarm_sec) values(?, ?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow};

// Counts one finished alarm, with its whole duration, in its begin period.
void apply_summaries(CppSQLite3DB* db, const LastOosRow& alarm, int alarm_sec) {
    // The begin time alone picks the rows. An alarm from 23:50 to 00:20 adds 1 and 1800 seconds to
    // hour 23 of the first day, and nothing to the day on which it ended.
    TimeDims d = time_dims(alarm.local_begin);
    const std::string& id = alarm.device_id;
    std::vector<SqlArg> inc = {1, alarm_sec};
    std::vector<SqlArg> hour = {id, alarm.cam_idx, alarm.region_idx, d.date, d.hour, d.weekday};
    std::vector<SqlArg> day = {id, alarm.cam_idx, alarm.region_idx, d.date, d.weekday};
    // Matches the five keys of the month update. The quarter is left out here and appears only in
    // the insert values below.
    std::vector<SqlArg> month = {id, alarm.cam_idx, alarm.region_idx, d.year, d.month};
    summary_add(db, kHour, inc, hour,
                {id, alarm.cam_idx, alarm.region_idx, d.date, d.hour, d.weekday, 1, alarm_sec});
    summary_add(db, kDay, inc, day,
                {id, alarm.cam_idx, alarm.region_idx, d.date, d.weekday, 1, alarm_sec});
    // The insert has eight places but the keys and increments together give only seven values, so
    // the full row, quarter included, has to be spelled out.
    summary_add(db, kMonth, inc, month,
                {id, alarm.cam_idx, alarm.region_idx, d.year, d.month, d.quarter, 1, alarm_sec});
}

// The caller's path, bounded; a path with no end within the bound is not
// one we could store or delete safely, so it counts as no picture.
template <typename Char>
std::string snapshot_path(const Char* path, const char* tag) {
    // A null path is allowed and means a report without a picture, stored as an empty string.
    if (path == nullptr) return std::string();
    auto raw = bounded(path, kMaxSnapshotPath);
    // A result of 4095 units is accepted and one of 4096 is refused, since it filled the bound
    // without showing an end. The limit applies before conversion, so the UTF-8 text may be longer
    // than that.
    if (raw.size() >= kMaxSnapshotPath) {
        log("%s: snapshot path too long, ignored", tag);
        return std::string();
    }
    return to_utf8(raw);
}

// Expects the id and the path already converted, so one body serves both record layouts. is_begin
// is copied unchecked; the executor decides what its value means.
template <typename Record>
int32_t queue_change(const Record& r, std::string device_id, std::string snapshot) {
    auto cmd = std::make_unique<OosCommand>();
    cmd->device_id = std::move(device_id);
    cmd->snapshot = std::move(snapshot);
    cmd->cam_idx = r.cam_idx;
    cmd->region_idx = r.region_idx;
    cmd->is_begin = r.is_begin;
    cmd->time = r.time;
    // A refused change is dropped; the queue has logged it. Its picture
    // stays with the host.
    oos_submit(std::move(cmd));
    // The result of oos_submit is not handed on, so the host sees 0 for a refused change too.
    return TLX_OK;
}

// The answer for "no alarm found": it carries the key that was asked for and leaves the other
// fields as LastOosRow initialises them.
LastOosRow empty_row(const std::string& device_id, int32_t cam_idx, int32_t region_idx) {
    LastOosRow row;
    row.device_id = device_id;
    row.cam_idx = cam_idx;
    row.region_idx = region_idx;
    return row;
}

// The newest alarm of the region on a connection the caller holds.
LastOosRow last_oos_row(CppSQLite3DB& db, const std::string& device_id, int32_t cam_idx,
                        int32_t region_idx) {
    LastOosRow row = empty_row(device_id, cam_idx, region_idx);
    try {
        // Compiled per call: the query stops after one row, and a finalised
        // statement holds no read transaction on the engine connection.
        CppSQLite3Statement st = db.compileStatement(
            "select ROWID as rid, * from OOS_ALARM_LOG where DEVICE_ID=? AND CAM_IDX=? AND "
            "REGION_IDX=? order by UTC_TIMESTAMP_BEGIN desc limit 1");
        bind_args(st, {device_id, cam_idx, region_idx});
        CppSQLite3Query q = st.execQuery();
        // No alarm was logged for this region yet, so the row goes back with nothing but its key.
        if (q.eof()) return row;
        // The row id is what the executor later uses to close exactly this alarm; the alias rid
        // gives it a fixed name beside the columns of the star.
        row.row_id = q.getInt64Field("rid", 0);
        row.utc_begin = q.getInt64Field("UTC_TIMESTAMP_BEGIN", 0);
        // The insert of a new alarm does not set UTC_TIMESTAMP_END, and a NULL reads as 0 here. An
        // end of 0 is how tlx_oos_record_update8 recognises an alarm that is still open.
        row.utc_end = q.getInt64Field("UTC_TIMESTAMP_END", 0);
        row.local_begin = parse_time(q.getStringField("LOCAL_TIME_BEGIN", ""));
        row.local_end = parse_time(q.getStringField("LOCAL_TIME_END", ""));
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_query_last_oos_record", e);
        // Returns a fresh row instead of the one being filled, so an error halfway cannot leave a
        // begin time without its other fields. The executor then sees no open alarm.
        return empty_row(device_id, cam_idx, region_idx);
    }
    return row;
}

// Runs once during static initialisation and ties DB_CMD_OOS to its executor, follow-up and stage
// step. The casts need an OosCommand under this kind, which the parameter type of oos_submit
// ensures.
const bool kRegistered = [] {
    CommandKindOps& ops = engine().kinds[DB_CMD_OOS];
    ops.execute = [](CppSQLite3DB& db, CommandObject* cmd) {
        return tlx_oos_record_update8(&db, static_cast<OosCommand*>(cmd));
    };
    ops.follow_up = [](CommandObject* cmd) {
        const auto& rec = *static_cast<OosCommand*>(cmd);
        const OosFollowUps& steps = oos_follow_ups();
        // An unset step is skipped, because calling an empty std::function throws.
        if (steps.rule_test) steps.rule_test(rec);
    };
    ops.stage = [](CommandObject* cmd) {
        const OosFollowUps& steps = oos_follow_ups();
        if (steps.sync_object) steps.sync_object(*static_cast<OosCommand*>(cmd));
    };
    return true;
}();

}  // namespace

OosFollowUps& oos_follow_ups() {
    // Created on first use and not destroyed, so there is no order of destruction to mind at exit.
    static auto* steps = new OosFollowUps;
    return *steps;
}

// The query for callers that do not hold the connection. With the engine closed they get the same
// key-only row as for a region without alarms, so the two cases look alike to them.
LastOosRow tlx_query_last_oos_record(const std::string& device_id, int32_t cam_idx,
                                     int32_t region_idx) {
    EngineState& e = engine();
    // Taken before the connection is tested and held until the row has been read, so code that
    // honours this lock cannot close the connection in between. It is recursive, so a thread that
    // already holds it may call this.
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection || !e.connection->isOpen()) {
        return empty_row(device_id, cam_idx, region_idx);
    }
    return last_oos_row(*e.connection, device_id, cam_idx, region_idx);
}

// Pairs reports through the log table, without state in memory: a begin inserts a row, and an end
// completes the region's newest row if that is still open. Summaries are touched only at the end,
// when the duration is known. Database errors are logged and the result is still 0.
int tlx_oos_record_update8(CppSQLite3DB* db, OosCommand* cmd) {
    if (db == nullptr || !db->isOpen()) return TLX_ERR_NOT_OPEN;
    if (cmd == nullptr) return TLX_ERR_INVALID_ARG;
    log("tlx_oos_record_update8: dev_id(%s) cam_idx(%d) region_idx(%d) out of stock alarm "
        "is_begin(%d) snapshot(%s)",
        cmd->device_id.c_str(), cmd->cam_idx, cmd->region_idx, cmd->is_begin,
        cmd->snapshot.c_str());
    // The stored text and the seconds come from the same converted time, so both columns describe
    // one moment.
    struct tm t = to_tm(cmd->time);
    std::string local = format_time(t);
    int64_t utc = utc_seconds(t);
    try {
        LastOosRow last = last_oos_row(*db, cmd->device_id, cmd->cam_idx, cmd->region_idx);
        // All three conditions are needed: an alarm exists, it has no end yet, and this report is
        // an end. An end with no open alarm falls through both branches and writes no alarm row.
        if (last.utc_begin != 0 && last.utc_end == 0 && cmd->is_begin == 0) {
            CppSQLite3Statement& st = db->cached(
                "update OOS_ALARM_LOG set UTC_TIMESTAMP_END = ?, LOCAL_TIME_END = ?, "
                "SNAPSHOT_PATH2 = ? where ROWID = ?");
            // The picture of the end goes to SNAPSHOT_PATH2, so the one taken at the begin is
            // kept.
            bind_args(st, {utc, local, cmd->snapshot, last.row_id});
            st.execDML();
            // With a begin at second 1000 and an end at 1090, this counts one alarm of 90 seconds.
            // It follows the update, so if closing the row throws, nothing is counted.
            apply_summaries(db, last, static_cast<int>(utc - last.utc_begin));
        } else if (cmd->is_begin == 1) {
            CppSQLite3Statement& st = db->cached(
                "insert into OOS_ALARM_LOG(DEVICE_ID, CAM_IDX, REGION_IDX, UTC_TIMESTAMP_BEGIN, "
                "LOCAL_TIME_BEGIN, SNAPSHOT_PATH, SNAPSHOT_PATH2) values(?, ?, ?, ?, ?, ?, '')");
            // Reached for a begin even if an earlier alarm is still open. The next end is then
            // matched with the row that has the latest begin time.
            bind_args(st,
                      {cmd->device_id, cmd->cam_idx, cmd->region_idx, utc, local, cmd->snapshot});
            st.execDML();
        }
        // Reached after either branch and also when neither applied; a database exception above
        // skips it.
        bump_change_counter(*db);
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_oos_record_update8", e);
    }
    return TLX_OK;
}

// The caller gives up the command for good: on a refusal it is destroyed here, not returned.
int32_t oos_submit(std::unique_ptr<OosCommand> cmd) {
    return queue_command(cmd, DB_CMD_OOS);
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_oos_record_updateA(const OosRecordA* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_oos_record_updateA")) {
        return TLX_ERR_NOT_OPEN;
    }
    // The id and the path are copied into strings before the call returns, so the host may free or
    // reuse the record and its snapshot text afterwards. An exception on the way ends as a logged
    // drop and a 0.
    try {
        std::string id = field_utf8(record->device_id);
        std::string snapshot = snapshot_path(record->snapshot, "tlx_oos_record_updateA");
        return queue_change(*record, std::move(id), std::move(snapshot));
    } catch (const std::exception& e) {
        log("tlx_oos_record_updateA: change dropped(%s)", e.what());
        return TLX_OK;
    }
}

TLX_API int32_t tlx_oos_record_updateW(const OosRecordW* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_oos_record_updateW")) {
        return TLX_ERR_NOT_OPEN;
    }
    try {
        std::string id = field_utf8(record->device_id);
        // The tag only names the entry point in the log line for an overlong path; the change
        // itself is still queued, without a picture.
        std::string snapshot = snapshot_path(record->snapshot, "tlx_oos_record_updateW");
        return queue_change(*record, std::move(id), std::move(snapshot));
    } catch (const std::exception& e) {
        log("tlx_oos_record_updateW: change dropped(%s)", e.what());
        return TLX_OK;
    }
}

}  // extern "C"
