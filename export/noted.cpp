// The roll-ups' change tracking through the one summary upsert: on any
// connection, a write of a roll-up table whose marker view exists puts the
// row in the pending set in the writer's (or caller's) own transaction.
// What a connection knows is kept per connection and table; a schema change
// (tracking set up or removed by another connection, in any process) makes
// the upsert's statement re-prepare, which tells the connection to look
// again. Without tracking, a write costs a lookup of that knowledge.
#include <unordered_map>

#include "core/engine/engine.h"
#include "core/util/util.h"
#include "export/export.h"

namespace tlx {

namespace {

// What a connection knows of a table, in its consumer value keyed by the
// table's update text: bit 0 known, bit 1 noted, the rest the table's
// number in the sets.
constexpr int64_t kKnown = 1, kNoted = 2;

// The table an update text names ("update <table> set ..."), per thread.
const std::string& table_of(const char* update_sql) {
    thread_local std::unordered_map<const char*, std::string> names;
    auto it = names.find(update_sql);
    if (it != names.end()) return it->second;
    std::string sql = update_sql;
    size_t from = sql.find_first_not_of(' ', sql.find(' '));
    size_t to = sql.find_first_of(" (", from);
    return names.emplace(update_sql, sql.substr(from, to - from)).first->second;
}

// The table's number when its writes are to be noted, else 0.
int64_t noted_id(CppSQLite3DB& db, const std::string& table) {
    try {
        CppSQLite3Statement st = db.compileStatement(
            "select id from tlx_export_tracked where tbl = ?1 and exists (select 1 from "
            "sqlite_master where type = 'view' and name = 'tlx_export_on_' || ?1)");
        st.bind(1, table.c_str());
        CppSQLite3Query q = st.execQuery();
        return q.eof() ? 0 : q.getInt64Field(0);
    } catch (CppSQLite3Exception&) {
        return 0;  // no tracking tables: nothing is exported
    }
}

int64_t learn(CppSQLite3DB& db, const char* update_sql) {
    int64_t id = noted_id(db, table_of(update_sql));
    return kKnown | (id > 0 ? kNoted | (id << 2) : 0);
}

// The rowid of the last row the connection inserted or updated, kept by
// SQLite's update hook, which is set on a connection once a table it writes
// is noted: the upsert's own statements then need no second lookup.
const char kLastRow = 0;

void on_row_written(void* last, int, const char*, const char*, sqlite3_int64 rowid) {
    *static_cast<int64_t*>(last) = rowid;
}

bool summary_tracked(CppSQLite3DB& db, const char* update_sql) {
    int64_t& v = db.consumer_value(update_sql);
    if ((v & kKnown) == 0) v = learn(db, update_sql);
    if ((v & kNoted) == 0) return false;
    int64_t& last = db.consumer_value(&kLastRow);
    // The slot's address is stable until the connection closes, when the
    // hook goes with it.
    if (last == 0) sqlite3_update_hook(db.handle(), on_row_written, &last);
    last = -1;
    return true;
}

void summary_written(CppSQLite3DB& db, const char* update_sql, sqlite3_stmt* ran,
                     int reprepared_before, bool tracked) {
    int64_t& v = db.consumer_value(update_sql);
    if (ran && sqlite3_stmt_status(ran, SQLITE_STMTSTATUS_REPREPARE, 0) != reprepared_before) {
        // The schema changed under this write: tracking may have begun or
        // ended.
        v = learn(db, update_sql);
        if ((v & kNoted) && !tracked) {
            // This write went unnoted: the table is copied whole by the next
            // pass, whose generation its tracking now begins at.
            CppSQLite3Statement st = db.compileStatement(
                "update tlx_export_tracked set since = (select generation from tlx_export_meta) "
                "+ 1 where tbl = ?");
            st.bind(1, table_of(update_sql).c_str());
            st.execDML();
            log("summary_written: tracking of %s began under a write, next pass copies it whole",
                table_of(update_sql).c_str());
            return;
        }
    }
    if (!tracked || !(v & kNoted)) return;
    int64_t rowid = db.consumer_value(&kLastRow);
    if (rowid < 0) return;  // the write changed nothing
    try {
        CppSQLite3Statement& note =
            db.cached("insert or ignore into tlx_export_pending(tbl, rid) values(?, ?)");
        note.bind(1, v >> 2);
        note.bind(2, rowid);
        note.execDML();
    } catch (CppSQLite3Exception&) {
        // Tracking removed meanwhile, or the database failing: look again
        // at the next write. The caller logs the error.
        v = 0;
        throw;
    }
}

}  // namespace

void register_noted_hooks() {
    engine().hooks.summary_tracked = summary_tracked;
    engine().hooks.summary_written = summary_written;
}

}  // namespace tlx
