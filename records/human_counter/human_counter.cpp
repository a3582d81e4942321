// Human counter intake (the exported A and W entry points), the executors of
// counts and region names, and their registration with the writer.
#include "records/human_counter/human_counter.h"

#include <cstring>
#include <exception>
#include <memory>

#include "core/plugins/plugins.h"
#include "core/util/util.h"
#include "records/common/common.h"
#include "records/summary/summary.h"

namespace tlx {

namespace {

// Takes people counts from the host, queues them and adds them on the writer to hour, day and
// month rows, and also stores region names under their own command kind. queue_count turns a
// record into a HumanCountCommand, and the functions set by kRegistered bring it to
// tlx_human_count_record_update8, which updates the summaries, bumps the change counter and calls
// the plug-ins in that order. Region names enter through human_region_info_submit and end in a
// single table write. The kind given at submission must fit the command's type, because the
// executors are reached through unchecked casts.
const SummaryTable kHour = {
    "tlx_update_summary_hour_human_counter",
    "update summary_human_counter_hour set sum_in = sum_in + ?, sum_out = sum_out + ? where "
    "device_id = ? AND cam_idx = ? AND region_idx = ? AND date_time = ? AND dim_hour = ? AND "
    "dim_weekday = ?",
    "insert into summary_human_counter_hour(device_id, cam_idx, region_idx, date_time, dim_hour, "
    "dim_weekday, sum_in, sum_out) values(?, ?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow};

// The day rows are also what tlx_query_summary_day_human_counter adds up. It looks them up by
// date_time, so the date text written here must keep the form that format_date gives.
const SummaryTable kDay = {
    "tlx_update_summary_day_human_counter",
    "update summary_human_counter_day set sum_in = sum_in + ?, sum_out = sum_out + ? where "
    "device_id = ? AND cam_idx = ? AND region_idx = ? AND date_time = ? AND dim_weekday = ?",
    "insert into summary_human_counter_day(device_id, cam_idx, region_idx, date_time, "
    "dim_weekday, sum_in, sum_out) values(?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow};

// The insert lists the keys first and the sums last: six keys, then sum_in and sum_out, the same
// order as the month keys followed by the increments.
const SummaryTable kMonth = {
    "tlx_update_summary_month_human_counter",
    "update summary_human_counter_month set sum_in = sum_in + ?, sum_out = sum_out + ? where "
    "device_id = ? AND cam_idx = ? AND region_idx = ? AND dim_year = ? AND dim_month = ? AND "
    "dim_quarter = ?",
    "insert into summary_human_counter_month(device_id, cam_idx, region_idx, dim_year, "
    "dim_month, dim_quarter, sum_in, sum_out) values(?, ?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow};

// A count with in 4 and out 1 raises sum_in by 4 and sum_out by 1 in one row of each table, chosen
// by the time in the record.
void apply_summaries(CppSQLite3DB* db, const HumanCountCommand& c) {
    TimeDims d = time_dims(to_tm(c.time));
    const std::string& id = c.device_id;
    std::vector<SqlArg> inc = {c.in, c.out};
    std::vector<SqlArg> hour = {id, c.cam_idx, c.region_idx, d.date, d.hour, d.weekday};
    std::vector<SqlArg> day = {id, c.cam_idx, c.region_idx, d.date, d.weekday};
    std::vector<SqlArg> month = {id, c.cam_idx, c.region_idx, d.year, d.month, d.quarter};
    summary_add(db, kHour, inc, hour);
    summary_add(db, kDay, inc, day);
    summary_add(db, kMonth, inc, month);
}

// Builds the command from either record layout, with the device id already in UTF-8. The command's
// reserved array is not filled from the record and keeps its zeros.
template <typename Record>
int32_t queue_count(const Record& r, std::string device_id) {
    auto cmd = std::make_unique<HumanCountCommand>();
    cmd->device_id = std::move(device_id);
    cmd->cam_idx = r.cam_idx;
    cmd->region_idx = r.region_idx;
    cmd->in = r.in;
    cmd->out = r.out;
    cmd->time = r.time;
    // A refused count is dropped; the queue has logged it.
    human_count_submit(std::move(cmd));
    // The host gets 0 whether or not the queue took the count; code that needs the real status
    // calls human_count_submit itself.
    return TLX_OK;
}

// Fills two slots as a side effect of initialising the constant. Counts get an executor, a
// follow-up and a stage step.
const bool kRegistered = [] {
    EngineState& e = engine();
    CommandKindOps& ops = e.kinds[DB_CMD_HUMAN_COUNT];
    ops.execute = [](CppSQLite3DB& db, CommandObject* cmd) {
        return tlx_human_count_record_update8(&db, static_cast<HumanCountCommand*>(cmd));
    };
    ops.follow_up = [](CommandObject* cmd) {
        const auto& rec = *static_cast<HumanCountCommand*>(cmd);
        const HumanCountFollowUps& steps = human_count_follow_ups();
        if (steps.rule_test) steps.rule_test(rec);
    };
    ops.stage = [](CommandObject* cmd) {
        const HumanCountFollowUps& steps = human_count_follow_ups();
        if (steps.sync_object) steps.sync_object(*static_cast<HumanCountCommand*>(cmd));
    };
    // Region names get an executor only, so neither the rule test nor the sync step set for counts
    // runs for them.
    e.kinds[DB_CMD_HUMAN_COUNT_INFO].execute = [](CppSQLite3DB& db, CommandObject* cmd) {
        return tlx_human_count_info_update8(&db, static_cast<HumanRegionInfoCommand*>(cmd));
    };
    return true;
}();

}  // namespace

HumanCountFollowUps& human_count_follow_ups() {
    // The object is deliberately left undeleted, which keeps the reference valid for code that
    // still runs during exit.
    static auto* steps = new HumanCountFollowUps;
    return *steps;
}

HumanCountRecordA human_count_plugin_record(const HumanCountCommand& cmd) {
    HumanCountRecordA rec;
    // Zeroes the whole layout first, so the bytes of device_id behind a short id are defined when
    // a plug-in reads them.
    memset(&rec, 0, sizeof rec);
    put_field(rec.device_id, sizeof rec.device_id, cmd.device_id);
    rec.cam_idx = cmd.cam_idx;
    rec.region_idx = cmd.region_idx;
    rec.in = cmd.in;
    rec.out = cmd.out;
    rec.time = cmd.time;
    return rec;
}

int tlx_human_count_record_update8(CppSQLite3DB* db, const HumanCountCommand* cmd) {
    // The database is checked before the command, so with both missing the answer is 7 rather than
    // 2. Unlike the heat map executor, this one does not call the plug-ins without an open
    // database.
    if (db == nullptr || !db->isOpen()) return TLX_ERR_NOT_OPEN;
    if (cmd == nullptr) return TLX_ERR_INVALID_ARG;
    apply_summaries(db, *cmd);
    // The counter has its own try block: if the bump fails, the error is logged and the plug-ins
    // still receive the count.
    try {
        bump_change_counter(*db);
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_human_count_record_update8", e);
    }
    HumanCountRecordA rec = human_count_plugin_record(*cmd);
    plugins_human_counter(&rec);
    return TLX_OK;
}

// Stores the name with "insert or replace", so a row that conflicts on a unique key of the table
// is overwritten instead of raising an error. A database error is logged and the result is still
// 0.
int tlx_human_count_info_update8(CppSQLite3DB* db, const HumanRegionInfoCommand* cmd) {
    if (db == nullptr || !db->isOpen()) return TLX_ERR_NOT_OPEN;
    if (cmd == nullptr) return TLX_ERR_INVALID_ARG;
    try {
        CppSQLite3Statement& st =
            db->cached("insert or replace into HUMAN_COUNTER_REGION_INFO values(?, ?, ?, ?)");
        // The insert names no columns, so these four values must stay in the table's column order.
        bind_args(st, {cmd->device_id, cmd->cam_idx, cmd->region_idx, cmd->region_name});
        st.execDML();
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_human_count_info_update8", e);
    }
    return TLX_OK;
}

// Ownership passes in with the call, so the caller no longer has the command even when the result
// is 9.
int32_t human_count_submit(std::unique_ptr<HumanCountCommand> cmd) {
    return queue_command(cmd, DB_CMD_HUMAN_COUNT);
}

// The separate kind matters: under DB_CMD_HUMAN_COUNT this object would be cast to a
// HumanCountCommand.
int32_t human_region_info_submit(std::unique_ptr<HumanRegionInfoCommand> cmd) {
    return queue_command(cmd, DB_CMD_HUMAN_COUNT_INFO);
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_human_count_record_updateA(const HumanCountRecordA* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_human_count_record_updateA")) {
        return TLX_ERR_NOT_OPEN;
    }
    // Keeps exceptions from the conversion or the allocation away from the C caller; the count is
    // then logged as dropped and the host gets 0.
    try {
        std::string id = field_utf8(record->device_id);
        log("tlx_human_count_record_updateA: cam_idx(%d) region_idx(%d) in(%d) out(%d)",
            record->cam_idx, record->region_idx, record->in, record->out);
        // The id is not needed after this call, so it is moved into the command instead of copied.
        return queue_count(*record, std::move(id));
    } catch (const std::exception& e) {
        log("tlx_human_count_record_updateA: count dropped(%s)", e.what());
        return TLX_OK;
    }
}

TLX_API int32_t tlx_human_count_record_updateW(const HumanCountRecordW* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_human_count_record_updateW")) {
        return TLX_ERR_NOT_OPEN;
    }
    try {
        // The overload of field_utf8 for the wide field does the conversion; from here on the path
        // is the same as for the A record.
        return queue_count(*record, field_utf8(record->device_id));
    } catch (const std::exception& e) {
        log("tlx_human_count_record_updateW: count dropped(%s)", e.what());
        return TLX_OK;
    }
}

}  // extern "C"
