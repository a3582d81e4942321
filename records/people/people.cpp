// People counting: host readings are converted to UTF-8 and queued; the
// writer stores the counter's name, adds the counts to the hour, day and
// month summaries, hands the reading to plug-ins and derives readings for
// the virtual counters the reading's counter feeds. A second entry point
// writes through a connection the caller opened, beside the writer.
#include "records/people/people.h"

#include <cstring>
#include <exception>
#include <unordered_map>

#include "core/config/config.h"
#include "core/plugins/plugins.h"
#include "core/util/util.h"
#include "records/common/common.h"
#include "records/summary/summary.h"

namespace tlx {

namespace {

const char* const kCounterInfoSql =
    "insert or replace into COUNTER_DEVICE_INFO(DEVICE_ID, DEVICE_NAME) values(?, ?)";

const SummaryTable kHour = {
    "tlx_update_summary_hour_counter",
    "update summary_people_counter_hour set sum_in = sum_in + ?, sum_out = sum_out + ? where "
    "device_id = ? AND cam_idx = ? AND counter_device_id = ? AND date_time = ? AND dim_hour = ? "
    "AND dim_weekday = ?",
    "insert into summary_people_counter_hour(device_id, cam_idx, counter_device_id, date_time, "
    "dim_hour, dim_weekday, sum_in, sum_out) values(?, ?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow,
};

const SummaryTable kDay = {
    "tlx_update_summary_day_counter",
    "update summary_people_counter_day set sum_in = sum_in + ?, sum_out = sum_out + ? where "
    "device_id = ? AND cam_idx = ? AND counter_device_id = ? AND date_time = ? AND dim_weekday = ?",
    "insert into summary_people_counter_day(device_id, cam_idx, counter_device_id, date_time, "
    "dim_weekday, sum_in, sum_out) values(?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow,
};

const SummaryTable kMonth = {
    "tlx_update_summary_month_counter",
    "update summary_people_counter_month set sum_in = sum_in + ?, sum_out = sum_out + ? where "
    "device_id = ? AND cam_idx = ? AND counter_device_id = ? AND dim_year = ? AND dim_month = ? "
    "AND dim_quarter = ?",
    "insert into summary_people_counter_month(device_id, cam_idx, counter_device_id, dim_year, "
    "dim_month, dim_quarter, sum_in, sum_out) values(?, ?, ?, ?, ?, ?, ?, ?)",
    RowForm::ValueRow,
};

// Names last written to COUNTER_DEVICE_INFO, by counter device id. Only the
// writer uses it, and each open starts a new writer, so a reopened (or
// switched) database never inherits names that were written to another one.
std::unordered_map<std::string, std::string>& written_names() {
    thread_local std::unordered_map<std::string, std::string> names;
    return names;
}

void write_counter_name(CppSQLite3DB& db, const std::string& id, const std::string& name) {
    CppSQLite3Statement& st = db.cached(kCounterInfoSql);
    bind_args(st, {id, name});
    st.execDML();
}

template <typename Record, typename Convert>
std::unique_ptr<PeopleCountCommand> command_from(const Record& r, Convert to_utf8) {
    auto cmd = std::make_unique<PeopleCountCommand>();
    cmd->device_id = to_utf8(bounded(r.device_id, sizeof r.device_id / sizeof r.device_id[0]));
    cmd->counter_device_id = to_utf8(
        bounded(r.counter_device_id, sizeof r.counter_device_id / sizeof r.counter_device_id[0]));
    cmd->counter_device_name = to_utf8(bounded(
        r.counter_device_name, sizeof r.counter_device_name / sizeof r.counter_device_name[0]));
    cmd->cam_idx = r.cam_idx;
    cmd->hid = r.hid;
    cmd->count_in = r.count_in;
    cmd->count_out = r.count_out;
    cmd->time = r.time;
    cmd->is_virtual = 0;
    return cmd;
}

const bool g_registered = [] {
    CommandKindOps& ops = engine().kinds[DB_CMD_PEOPLE_COUNT];
    ops.execute = [](CppSQLite3DB& db, CommandObject* cmd) {
        return tlx_people_count_record_update8(db, *static_cast<PeopleCountCommand*>(cmd));
    };
    ops.follow_up = [](CommandObject* cmd) {
        const auto& rec = *static_cast<PeopleCountCommand*>(cmd);
        const PeopleCountFollowUps& steps = people_count_follow_ups();
        if (steps.rule_test) steps.rule_test(rec);
    };
    ops.stage = [](CommandObject* cmd) {
        const PeopleCountFollowUps& steps = people_count_follow_ups();
        if (steps.sync_object) steps.sync_object(*static_cast<PeopleCountCommand*>(cmd));
    };
    return true;
}();

}  // namespace

PeopleCountFollowUps& people_count_follow_ups() {
    static auto* steps = new PeopleCountFollowUps;
    return *steps;
}

int32_t people_count_queue(std::unique_ptr<PeopleCountCommand> cmd) {
    if (queue_command(cmd, DB_CMD_PEOPLE_COUNT) != 0) return 9;  // cmd still owns the payload
    return 0;
}

PeopleCountRecordA people_plugin_record(const PeopleCountCommand& cmd) {
    PeopleCountRecordA r;
    memset(&r, 0, sizeof r);
    put_field(r.device_id, sizeof r.device_id, cmd.device_id);
    put_field(r.counter_device_id, sizeof r.counter_device_id, cmd.counter_device_id);
    put_field(r.counter_device_name, sizeof r.counter_device_name, cmd.counter_device_name);
    r.cam_idx = cmd.cam_idx;
    r.hid = 0;
    r.count_in = cmd.count_in;
    r.count_out = cmd.count_out;
    r.time = cmd.time;
    return r;
}

int _tlx_people_count_record_update(CppSQLite3DB* db, const PeopleCountCommand& cmd) {
    TimeDims d = time_dims(to_tm(cmd.time));
    const std::vector<SqlArg> counts = {cmd.count_in, cmd.count_out};
    summary_add(db, kHour, counts,
                {cmd.device_id, cmd.cam_idx, cmd.counter_device_id, d.date, d.hour, d.weekday});
    summary_add(db, kDay, counts,
                {cmd.device_id, cmd.cam_idx, cmd.counter_device_id, d.date, d.weekday});
    summary_add(db, kMonth, counts,
                {cmd.device_id, cmd.cam_idx, cmd.counter_device_id, d.year, d.month, d.quarter});
    if (db == nullptr || !db->isOpen()) return 0;
    try {
        bump_change_counter(*db);
    } catch (CppSQLite3Exception& e) {
        log_db_error("_tlx_people_count_record_update", e);
    }
    return 0;
}

void tlx_get_virtual_counter(const PeopleCountCommand& cmd) {
    if (cmd.hid == 0) {
        log("tlx_get_virtual_counter: counter record hid = 0, skip");
        return;
    }
    std::shared_ptr<const Config> cfg = config();
    for (const VirtualCounter& vc : cfg->virtual_counters) {
        if (vc.hid == 0) break;
        for (int32_t source : vc.sources) {
            if (source == 0) break;
            if (source != cmd.hid) continue;
            log("tlx_get_virtual_counter: Find virtual counter(%s)", vc.name.c_str());
            auto derived = std::make_unique<PeopleCountCommand>();
            derived->device_id = cmd.device_id;
            derived->cam_idx = 0;
            derived->counter_device_id = "V" + std::to_string(vc.hid);
            derived->counter_device_name = vc.name;
            derived->hid = vc.hid;
            derived->count_in = cmd.count_in;
            derived->count_out = cmd.count_out;
            derived->time = cmd.time;
            derived->is_virtual = 1;
            // Runs in a later batch; a full queue drops it (the queue logs it).
            people_count_queue(std::move(derived));
        }
    }
}

int tlx_people_count_record_update8(CppSQLite3DB& db, PeopleCountCommand& cmd) {
    if (!db.isOpen()) return 7;
    auto& names = written_names();
    auto known = names.find(cmd.counter_device_id);
    // Another attempt of the batch (after a transient fault undid it) writes
    // the name again: the first write may have been rolled back with it.
    if (known == names.end() || known->second != cmd.counter_device_name || cmd.attempts > 1) {
        // A failed name write leaves the map as it was, so the next reading
        // of the counter tries again; the counts are stored either way.
        try {
            write_counter_name(db, cmd.counter_device_id, cmd.counter_device_name);
            names[cmd.counter_device_id] = cmd.counter_device_name;
        } catch (CppSQLite3Exception& e) {
            log_db_error("tlx_people_count_record_update8", e);
        }
    }
    try {
        _tlx_people_count_record_update(&db, cmd);
        PeopleCountRecordA record = people_plugin_record(cmd);
        plugins_people(&record);
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_people_count_record_update8", e);
    }
    // The derived readings go to a later batch of their own: queued once,
    // not again when this batch is tried again.
    if (cmd.is_virtual == 0 && cmd.attempts <= 1) tlx_get_virtual_counter(cmd);
    return 0;
}

namespace {

// The summaries of a synchronous reading in one immediate transaction (the
// caller's own when it has one open): the writer may create the same summary row
// between this connection's update and its insert, and a unique-key failure
// there would lose the reading.
void write_summaries_atomically(CppSQLite3DB& db, const PeopleCountCommand& cmd) {
    try {
        DbTransaction txn(db, "begin immediate", DbTransaction::kJoinOpen);
        _tlx_people_count_record_update(&db, cmd);
        // The summary writes log their own errors; a full disk may have
        // rolled the reading back between them, and then none of it stays.
        txn.commit();
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_people_count_record_update", e);
    }
}

}  // namespace

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_people_count_record_updateA(const PeopleCountRecordA* record) {
    if (record == nullptr) {
        log("tlx_people_count_record_updateA: record is null");
        return TLX_OK;
    }
    if (refused_while_closed("tlx_people_count_record_updateA")) return TLX_ERR_NOT_OPEN;
    try {
        people_count_queue(
            command_from(*record, [](const std::string& s) { return ansi_to_utf8(s); }));
    } catch (const std::exception& e) {
        log("tlx_people_count_record_updateA: record dropped(%s)", e.what());
    }
    return TLX_OK;
}

TLX_API int32_t tlx_people_count_record_updateW(const PeopleCountRecordW* record) {
    if (record == nullptr) {
        log("tlx_people_count_record_updateW: record is null");
        return TLX_OK;
    }
    if (refused_while_closed("tlx_people_count_record_updateW")) return TLX_ERR_NOT_OPEN;
    try {
        people_count_queue(
            command_from(*record, [](const std::u16string& s) { return utf16_to_utf8(s); }));
    } catch (const std::exception& e) {
        log("tlx_people_count_record_updateW: record dropped(%s)", e.what());
    }
    return TLX_OK;
}

TLX_API int32_t tlx2_people_count_record_update(void* handle, const PeopleCountRecordA* record) {
    const char* tag = "tlx2_people_count_record_update";
    auto* db = static_cast<CppSQLite3DB*>(handle);
    if (db == nullptr || !db->isOpen() || record == nullptr) {
        log("%s: connection or record is null", tag);
        return TLX_OK;
    }
    try {
        std::unique_ptr<PeopleCountCommand> cmd =
            command_from(*record, [](const std::string& s) { return s; });
        log("%s: people_device_id(%s) people_device_name(%s)", tag, cmd->counter_device_id.c_str(),
            cmd->counter_device_name.c_str());
        try {
            write_counter_name(*db, cmd->counter_device_id, cmd->counter_device_name);
        } catch (CppSQLite3Exception& e) {
            log_db_error(tag, e);
        }
        plugins_people(record);
        cmd->device_id = engine_device_id();
        write_summaries_atomically(*db, *cmd);
    } catch (CppSQLite3Exception& e) {
        log_db_error(tag, e);
    } catch (const std::exception& e) {
        log("%s: record dropped(%s)", tag, e.what());
    }
    return TLX_OK;
}

}  // extern "C"
