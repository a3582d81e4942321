// Writer side of the suspect alarms: the SUSPECT_LOG row, the three
// summaries keyed by period and alarm type, the change counter, and the
// batched retention cut.
#include <mutex>
#include <vector>

#include "core/retention/retention.h"
#include "core/util/util.h"
#include "records/common/common.h"
#include "records/summary/summary.h"
#include "records/suspect/suspect.h"
#include "tallyra.h"

namespace tlx {

namespace {

constexpr const char* kTag = "tlx_suspect_record_update8";
constexpr const char* kRecycleTag = "tlx_suspect_recycle";
// Must equal the limit in the select of tlx_suspect_recycle: with a smaller limit there, a full
// batch would never be recognised and the one-second case would go undetected.
constexpr int kRecycleBatch = 1000;

// The update binds the increment first and then the key in where-clause order. The insert names
// sum_count before dim_alarm_type, so its arguments are not simply the key followed by the
// increment and have to be listed separately.
const SummaryTable kHour = {
    "tlx_update_summary_hour_suspect",
    "update summary_suspect_hour set sum_count = sum_count + ? where device_id = ? AND cam_idx = "
    "? AND date_time = ? AND dim_hour = ? AND dim_alarm_type = ?",
    "insert into summary_suspect_hour(device_id, cam_idx, date_time, dim_hour, dim_weekday, "
    "sum_count, dim_alarm_type) values(?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow};

// dim_weekday is written by the insert but absent from the where clause, because the date already
// determines it.
const SummaryTable kDay = {
    "tlx_update_summary_day_suspect",
    "update summary_suspect_day set sum_count = sum_count + ? where device_id = ? AND cam_idx = ? "
    "AND date_time = ? AND dim_alarm_type = ?",
    "insert into summary_suspect_day(device_id, cam_idx, date_time, dim_weekday, sum_count, "
    "dim_alarm_type) values(?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow};

// dim_quarter follows from the month and is therefore no part of the key: for May, tm_mon 4 gives
// month 5 and quarter (4 + 3) / 3 = 2.
const SummaryTable kMonth = {
    "tlx_update_summary_month_suspect",
    "update summary_suspect_month set sum_count = sum_count + ? where device_id = ? AND cam_idx = "
    "? AND dim_year = ? AND dim_month = ? AND dim_alarm_type = ?",
    "insert into summary_suspect_month(device_id, cam_idx, dim_year, dim_month, dim_quarter, "
    "sum_count, dim_alarm_type) values(?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow};

// Each call tries the update and inserts a row holding count when no row matched, so the first
// alarm of a type in an hour creates the row with 1 and the second raises it to 2. summary_add
// catches database exceptions itself, so a failure in one period does not keep the others from
// being counted.
void add_to_summaries(CppSQLite3DB& db, const SuspectCommand& c, int32_t count) {
    TimeDims d = time_dims(c.time);
    const std::string& id = c.device_id;
    const int32_t type = c.alarm_type;
    // The braces must follow the placeholder order of the SQL above: increment, key, then the full
    // insert row.
    summary_add(&db, kHour, {count}, {id, c.cam_idx, d.date, d.hour, type},
                {id, c.cam_idx, d.date, d.hour, d.weekday, count, type});
    summary_add(&db, kDay, {count}, {id, c.cam_idx, d.date, type},
                {id, c.cam_idx, d.date, d.weekday, count, type});
    summary_add(&db, kMonth, {count}, {id, c.cam_idx, d.year, d.month, type},
                {id, c.cam_idx, d.year, d.month, d.quarter, count, type});
}

void drop_picture(SuspectCommand& c) {
    discard_snapshot(c.snapshot);
    // Tells release_alarm that the picture has been dealt with, so it does not delete the file a
    // second time.
    c.picture_deleted = true;
}

}  // namespace

// Leaves the picture's fate in the command's flags: stored is set here, committed later by the
// follow-up, and release_alarm deletes the file unless both are set or picture_deleted is.
int32_t tlx_suspect_record_update8(CppSQLite3DB& db, SuspectCommand& c) {
    if (!db.isOpen()) {
        drop_picture(c);
        return TLX_ERR_NOT_OPEN;
    }
    log("tlx_suspect_record_update8: dev_id(%s) cam_idx(%d) alarm_type(%d)", c.device_id.c_str(),
        c.cam_idx, c.alarm_type);
    std::string local = format_time(c.time);
    int64_t utc = utc_seconds(c.time);
    try {
        CppSQLite3Statement& st = db.cached(
            "insert into SUSPECT_LOG(DEVICE_ID, CAM_IDX, UTC_TIMESTAMP, LOCAL_TIME, "
            "SNAPSHOT_PATH, ALARM_TYPE) values(?, ?, ?, ?, ?, ?)");
        bind_args(st, {c.device_id, c.cam_idx, utc, local, c.snapshot, c.alarm_type});
        st.execDML();
        // Set directly after the insert and before the summaries, so that an exception from a
        // later step leaves the picture in place for the row that names it.
        c.stored = true;
        add_to_summaries(db, c, 1);
        bump_change_counter(db);
    } catch (CppSQLite3Exception& e) {
        // A row that was written keeps its picture: the row names it.
        if (!c.stored) drop_picture(c);
        log_db_error(kTag, e);
    }
    // A database error is only logged; the caller sees a failure code just for a closed database.
    return TLX_OK;
}

int32_t tlx_suspect_recycle(int64_t cutoff) {
    EngineState& e = engine();
    // Held until return, so the connection tested below stays the one used for the select, the
    // deletes and the picture removal.
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection) return TLX_ERR_NOT_OPEN;
    CppSQLite3DB& db = *e.connection;
    // %lld expects long long, which int64_t is not on every platform.
    long long shown = static_cast<long long>(cutoff);
    log("tlx_suspect_recycle: Recycle data old than utc_timestamp(%lld) start", shown);
    try {
        // The ascending order is relied on below: the first row read is the oldest and the last
        // the newest.
        CppSQLite3Statement st = db.compileStatement(
            "select SNAPSHOT_PATH, UTC_TIMESTAMP, ROWID from SUSPECT_LOG where UTC_TIMESTAMP < ? "
            "order by UTC_TIMESTAMP asc limit 1000");
        st.bind(1, cutoff);
        struct Row {
            std::string path;
            int64_t ts;
            int64_t rowid;
        };
        std::vector<Row> rows;
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow())
            rows.push_back({q.getStringField(0), q.getInt64Field(1), q.getInt64Field(2)});
        // Ends the select before rows are deleted from the same table.
        st.reset();
        // The newest second may continue past the limit, with rows whose pictures were not read,
        // so the delete stops short of it. With timestamps 100, 100 and 105 the mark is 105: both
        // rows of 100 go and 105 stays.
        int64_t mark = rows.empty() ? 0 : rows.back().ts;
        // A full batch within one second: the mark would remove none of it
        // and every later call would pick the same rows again, so exactly
        // those rows go.
        bool one_second = static_cast<int>(rows.size()) == kRecycleBatch && rows.front().ts == mark;
        // In either branch the rows go before the files, and an exception skips the picture loop,
        // so a failed delete leaves no remaining row without its picture.
        if (one_second) {
            DbTransaction txn(db);
            for (const Row& r : rows) {
                CppSQLite3Statement& del = db.cached("delete from SUSPECT_LOG where ROWID = ?");
                // By ROWID, because the same second can hold more than the 1000 rows read, and a
                // delete by timestamp would take rows whose paths are unknown here.
                del.bind(1, r.rowid);
                del.execDML();
            }
            txn.commit();
        } else {
            CppSQLite3Statement del =
                db.compileStatement("delete from SUSPECT_LOG where UTC_TIMESTAMP < ?");
            del.bind(1, mark);
            del.execDML();
        }
        // Only the pictures of rows that are gone: the rows of the mark's
        // second stay for a later pass and still name theirs.
        for (const Row& r : rows)
            if (one_second || r.ts < mark) delete_file(r.path);
        log("tlx_suspect_recycle: Recycle data old than utc_timestamp(%lld) success", shown);
    } catch (CppSQLite3Exception& ex) {
        log_db_error(kRecycleTag, ex);
        log("tlx_suspect_recycle: Recycle data old than utc_timestamp(%lld) fail", shown);
    }
    return TLX_OK;
}

namespace {

// The retention thread runs this in every pass that is not skipped.
const bool kRecycleRegistered = [] {
    // Runs during static initialisation; the constant exists to carry the call.
    register_recycle_operation(DB_CMD_SUSPECT, "tlx_suspect_recycle", tlx_suspect_recycle);
    return true;
}();

}  // namespace

}  // namespace tlx
