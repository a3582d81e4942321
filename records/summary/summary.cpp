// Time dimensions and the update-then-insert summary upsert.
#include "records/summary/summary.h"

#include <cstring>
#include <ctime>

#include "core/engine/engine.h"
#include "core/util/util.h"

namespace tlx {

namespace {

// TlxTime and struct tm share the nine field names; the rest of the target
// (struct tm's zone fields) stays zero.
template <typename To, typename From>
To copy_time_fields(const From& t) {
    To out;
    memset(&out, 0, sizeof out);
    out.tm_sec = t.tm_sec;
    out.tm_min = t.tm_min;
    out.tm_hour = t.tm_hour;
    out.tm_mday = t.tm_mday;
    out.tm_mon = t.tm_mon;
    out.tm_year = t.tm_year;
    out.tm_wday = t.tm_wday;
    out.tm_yday = t.tm_yday;
    out.tm_isdst = t.tm_isdst;
    return out;
}

}  // namespace

struct tm to_tm(const TlxTime& t) {
    return copy_time_fields<struct tm>(t);
}

TlxTime from_tm(const struct tm& t) {
    return copy_time_fields<TlxTime>(t);
}

TimeDims time_dims(const struct tm& t) {
    TimeDims d;
    // The fields are used as supplied: the offsets are taken in 64 bits so no
    // int overflows.
    d.date = format_date(t);
    d.hour = t.tm_hour;
    d.weekday = t.tm_wday;
    d.year = t.tm_year + int64_t{1900};
    d.month = t.tm_mon + int64_t{1};
    d.quarter = (t.tm_mon + int64_t{3}) / 3;
    // The C library's "%W" of the supplied fields (it reads tm_yday and tm_wday).
    struct tm copy = t;
    char week[8] = {0};
    strftime(week, sizeof week, "%W", &copy);
    d.week = atoi(week);
    return d;
}

namespace {

// st is the table's cached update, bound afresh each time (execDML resets it).
int run_update(CppSQLite3Statement& st, const std::vector<SqlArg>& increments,
               const std::vector<SqlArg>& key) {
    bind_args(st, increments.data(), increments.size(), 1);
    bind_args(st, key.data(), key.size(), static_cast<int>(increments.size()) + 1);
    return st.execDML();
}

}  // namespace

int summary_add(CppSQLite3DB* db, const SummaryTable& table, const std::vector<SqlArg>& increments,
                const std::vector<SqlArg>& key, const std::vector<SqlArg>& insert_args) {
    if (db == nullptr || !db->isOpen()) {
        log("%s: database not open", table.tag);
        return 7;
    }
    const EngineHooks& hooks = engine().hooks;
    try {
        // With the export's tracking on, the row written is noted in the
        // same transaction.
        bool tracked = hooks.summary_tracked && hooks.summary_tracked(*db, table.update_sql);
        CppSQLite3Statement& update = db->cached(table.update_sql);
        sqlite3_stmt* ran = update.handle();
        int reprepared = ran ? sqlite3_stmt_status(ran, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
        if (run_update(update, increments, key) == 0) {
            CppSQLite3Statement& ins = db->cached(table.insert_sql);
            bind_args(ins, insert_args.data(), insert_args.size(), 1);
            int inserted = ins.execDML();
            if (table.form == RowForm::ZeroRow && inserted > 0) run_update(update, increments, key);
        }
        if (hooks.summary_written)
            hooks.summary_written(*db, table.update_sql, ran, reprepared, tracked);
    } catch (CppSQLite3Exception& e) {
        log_db_error(table.tag, e);
    }
    return 0;
}

int summary_add(CppSQLite3DB* db, const SummaryTable& table, const std::vector<SqlArg>& increments,
                const std::vector<SqlArg>& key) {
    if (table.form == RowForm::ZeroRow) return summary_add(db, table, increments, key, key);
    std::vector<SqlArg> row = key;
    row.insert(row.end(), increments.begin(), increments.end());
    return summary_add(db, table, increments, key, row);
}

}  // namespace tlx
