// Writer side of the queue statistics: classification of a sample into
// QUEUE_LOG alarm rows, its three summaries per alarm type, the change
// counter, and the retention cut.
#include <mutex>
#include <string>
#include <vector>

#include "core/retention/retention.h"
#include "core/util/util.h"
#include "records/common/common.h"
#include "records/queue/queue.h"
#include "records/summary/summary.h"
#include "tallyra.h"

namespace tlx {

namespace {

constexpr const char* kTag = "tlx_queue_stat_update8";

// Parameter 4 is ALARM_TYPE. The executor binds it last and separately, so a change to the column
// order must be carried over to its fixed positions 4 and 5.
constexpr const char* kInsertLog =
    "insert into QUEUE_LOG(DEVICE_ID, CAM_IDX, QUEUE_IDX, ALARM_TYPE, QUEUE_LENGTH, "
    "CHECKOUT_TIME, WAITING_TIME, UTC_TIMESTAMP, LOCAL_TIME, SNAPSHOT_PATH) values(?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?)";

// The count rises by a literal 1, so three sums are bound before the key. The insert names just
// the key columns and leaves the sums to the column defaults. dim_weekday is missing from the
// where clause because the date already determines it.
const SummaryTable kHour = {
    "tlx_update_summary_hour_queue",
    "update summary_queue_hour set sum_count = sum_count +1, sum_queue_length = sum_queue_length "
    "+ ?, sum_checkout_time = sum_checkout_time + ?, sum_waiting_time = sum_waiting_time + ? "
    "where device_id = ? AND cam_idx = ? AND queue_idx = ? AND date_time = ? AND dim_hour = ? AND "
    "dim_alarm_type = ?",
    "insert into summary_queue_hour(device_id, cam_idx, queue_idx, date_time, dim_hour, "
    "dim_weekday, dim_alarm_type) values(?, ?, ?, ?, ?, ?, ?)",
    RowForm::ZeroRow};

const SummaryTable kDay = {
    "tlx_update_summary_hour_day",
    "update summary_queue_day set sum_count = sum_count +1, sum_queue_length = sum_queue_length + "
    "?, sum_checkout_time = sum_checkout_time + ?, sum_waiting_time = sum_waiting_time + ? where "
    "device_id = ? AND cam_idx = ? AND queue_idx = ? AND date_time = ? AND dim_alarm_type = ?",
    "insert into summary_queue_day(device_id, cam_idx, queue_idx, date_time, dim_weekday, "
    "dim_alarm_type) values(?, ?, ?, ?, ?, ?)",
    RowForm::ZeroRow};

// Keyed by year and month instead of a date; dim_quarter follows from the month, so it is stored
// on insert but not searched for.
const SummaryTable kMonth = {
    "tlx_update_summary_hour_month",
    "update summary_queue_month set sum_count = sum_count +1, sum_queue_length = "
    "sum_queue_length + ?, sum_checkout_time = sum_checkout_time + ?, sum_waiting_time = "
    "sum_waiting_time + ? where device_id = ? AND cam_idx = ? AND queue_idx = ? AND dim_year = ? "
    "AND dim_month = ? AND dim_alarm_type = ?",
    "insert into summary_queue_month(device_id, cam_idx, queue_idx, dim_year, dim_month, "
    "dim_quarter, dim_alarm_type) values(?, ?, ?, ?, ?, ?, ?)",
    RowForm::ZeroRow};

// The sample added to the hour, day and month rows of one alarm type.
void add_to_summaries(CppSQLite3DB& db, const QueueStatCommand& c, int32_t alarm_type) {
    TimeDims d = time_dims(c.time);
    // Same order as the three sum placeholders in each table's update: length, checkout, waiting.
    // All are integers, so a swap would go unnoticed by SQLite.
    std::vector<SqlArg> sums = {c.queue_length, c.checkout_sec, c.waiting_sec};
    const std::string& id = c.device_id;
    // The first list fills the where clause, the second the insert; each must follow its own
    // statement's placeholder order.
    summary_add(&db, kHour, sums, {id, c.cam_idx, c.queue_idx, d.date, d.hour, alarm_type},
                {id, c.cam_idx, c.queue_idx, d.date, d.hour, d.weekday, alarm_type});
    summary_add(&db, kDay, sums, {id, c.cam_idx, c.queue_idx, d.date, alarm_type},
                {id, c.cam_idx, c.queue_idx, d.date, d.weekday, alarm_type});
    summary_add(&db, kMonth, sums, {id, c.cam_idx, c.queue_idx, d.year, d.month, alarm_type},
                {id, c.cam_idx, c.queue_idx, d.year, d.month, d.quarter, alarm_type});
}

}  // namespace

// Stores zero, one or two alarm rows for a sample and adds it to the summaries once per alarm
// raised, plus once under QUEUE_ALARM_ANY. With length 6 of 5 and checkout 40 of 60 it writes one
// LENGTH row and adds to the summaries of types 1 and 0. A database error is logged and still
// returns TLX_OK.
int32_t tlx_queue_stat_update8(CppSQLite3DB& db, const QueueStatCommand& c) {
    if (!db.isOpen()) return TLX_ERR_NOT_OPEN;
    log("tlx_queue_stat_update8: dev_id(%s) cam_idx(%d) queue_idx(%d) checkout_sec(%d/%d) "
        "queue_length(%d/%d) waiting_sec(%d)",
        c.device_id.c_str(), c.cam_idx, c.queue_idx, c.checkout_sec, c.max_checkout_sec,
        c.queue_length, c.max_queue_length, c.waiting_sec);
    std::string local = format_time(c.time);
    int64_t utc = utc_seconds(c.time);
    int stored_rows = 0;
    try {
        CppSQLite3Statement& st = db.cached(kInsertLog);
        bind_args(st, {c.device_id, c.cam_idx, c.queue_idx});
        // Binding resumes at position 5 and leaves 4 open. Bindings survive the reset after
        // execDML, so the second alarm row needs nothing but a new type.
        bind_args(st, {c.queue_length, c.checkout_sec, c.waiting_sec, utc, local, c.snapshot}, 5);
        // Reaching the threshold is enough: a length of 5 with a maximum of 5 raises the alarm,
        // and so does 0 with a maximum of 0.
        if (c.queue_length >= c.max_queue_length) {
            st.bind(4, static_cast<int>(QUEUE_ALARM_LENGTH));
            stored_rows += st.execDML();
            add_to_summaries(db, c, QUEUE_ALARM_LENGTH);
        }
        // Tested independently of the length alarm, so one sample can raise both.
        if (c.checkout_sec >= c.max_checkout_sec) {
            st.bind(4, static_cast<int>(QUEUE_ALARM_CHECKOUT));
            stored_rows += st.execDML();
            add_to_summaries(db, c, QUEUE_ALARM_CHECKOUT);
        }
        // Type 0 overlaps the other types: a sample with both alarms is counted under 0, 1 and 2,
        // so adding up sum_count across dim_alarm_type would count it three times.
        add_to_summaries(db, c, QUEUE_ALARM_ANY);
        bump_change_counter(db);
    } catch (CppSQLite3Exception& e) {
        // If the failure comes after an alarm row was inserted, stored_rows is already above zero
        // and the picture named by that row is kept.
        log_db_error(kTag, e);
    }
    // A picture that no stored alarm row names belongs to nobody: a sample
    // without alarm, or an alarm whose row could not be written.
    if (stored_rows == 0) discard_snapshot(c.snapshot);
    return TLX_OK;
}

int32_t tlx_queue_recycle(int64_t cutoff) {
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection) return TLX_ERR_NOT_OPEN;
    CppSQLite3DB& db = *e.connection;
    // int64_t may be long on some platforms, while %lld requires long long.
    long long mark = static_cast<long long>(cutoff);
    log("tlx_queue_recycle: Recycle data old than utc_timestamp(%lld) start", mark);
    // The pictures go only once the deletion of their rows is committed, so
    // a failed pass never leaves rows that name deleted files.
    std::vector<std::string> pictures;
    try {
        DbTransaction txn(db);
        // The paths have to be read before the delete removes them. Both statements use the same
        // strict comparison, so with a cut-off of 1000 a row at 999 goes and one at 1000 stays.
        CppSQLite3Statement st =
            db.compileStatement("select SNAPSHOT_PATH from QUEUE_LOG where UTC_TIMESTAMP < ?");
        st.bind(1, cutoff);
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow()) {
            std::string pic = q.getStringField(0);
            // A sample that raised both alarms stored its path in two rows, so the same path can
            // be listed twice and delete_file is then called again for a file already gone.
            if (!pic.empty()) pictures.push_back(pic);
        }
        CppSQLite3Statement del =
            db.compileStatement("delete from QUEUE_LOG where UTC_TIMESTAMP < ?");
        del.bind(1, cutoff);
        del.execDML();
        txn.commit();
    } catch (CppSQLite3Exception& ex) {
        log_db_error("tlx_queue_recycle", ex);
        log("tlx_queue_recycle: Recycle data old than utc_timestamp(%lld) fail", mark);
        // Leaves before the unlink loop, so the paths collected so far are dropped and their files
        // stay.
        return TLX_OK;
    }
    log("tlx_queue_recycle: Recycle data old than utc_timestamp(%lld) success", mark);
    for (const std::string& pic : pictures) {
        log("tlx_queue_recycle: unlink %s", pic.c_str());
        delete_file(pic);
    }
    return TLX_OK;
}

namespace {

// The retention thread runs this in every pass that is not skipped.
const bool kRecycleRegistered = [] {
    register_recycle_operation(DB_CMD_QUEUE_STAT, "tlx_queue_recycle", tlx_queue_recycle);
    return true;
}();

}  // namespace

}  // namespace tlx
