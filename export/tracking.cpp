// Change tracking for the export: triggers that append each inserted or
// updated row of an exported table to the change log, inside the writer's
// own transaction. They exist only once an export has run, so an engine that
// exports nothing pays nothing on ingest.
#include <cstring>
#include <set>

#include "core/util/util.h"
#include "export/export.h"

namespace tlx {

namespace {

const char* const kTriggerPrefix = "tlx_export_";

std::string insert_trigger(const std::string& table) {
    return std::string(kTriggerPrefix) + "ai_" + table;
}
std::string update_trigger(const std::string& table) {
    return std::string(kTriggerPrefix) + "au_" + table;
}

// Table names come from the engine's own catalogue and the fixed export
// list; the brackets keep any of them a single identifier.
std::string quoted(const std::string& name) {
    return "[" + name + "]";
}

std::set<std::string> trigger_names(CppSQLite3DB& db) {
    std::set<std::string> out;
    CppSQLite3Query q = db.execQuery(
        "select name from sqlite_master where type = 'trigger' and name like 'tlx\\_export\\_%' "
        "escape '\\'");
    for (; !q.eof(); q.nextRow()) out.insert(q.getStringField(0));
    return out;
}

bool table_present(CppSQLite3DB& db, const char* name) {
    CppSQLite3Statement st =
        db.compileStatement("select count(*) from sqlite_master where type = 'table' and name = ?");
    st.bind(1, name);
    CppSQLite3Query q = st.execQuery();
    return !q.eof() && q.getIntField(0) > 0;
}

void create_triggers(CppSQLite3DB& db, const std::string& table) {
    for (const char* when : {"insert", "update"}) {
        std::string name = when[0] == 'i' ? insert_trigger(table) : update_trigger(table);
        db.execDML(("drop trigger if exists " + quoted(name)).c_str());
        db.execDML(("create trigger " + quoted(name) + " after " + when + " on " + quoted(table) +
                    " begin insert into " + kChangeLog + "(tbl, rid) values('" + table +
                    "', new.rowid); end")
                       .c_str());
    }
}

}  // namespace

bool tracking_present(CppSQLite3DB& db) {
    try {
        return !trigger_names(db).empty();
    } catch (CppSQLite3Exception& e) {
        log_db_error("tracking_present", e);
        return false;
    }
}

bool ensure_tracking(CppSQLite3DB& db, const std::vector<std::string>& tables, std::string& log_id,
                     std::vector<TrackedTable>& tracked) {
    try {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::set<std::string> triggers = trigger_names(db);
            tracked.clear();
            log_id.clear();
            std::set<std::string> wanted(tables.begin(), tables.end());
            std::set<std::string> stale;  // tracked or triggered, no longer exported
            bool complete = table_present(db, kChangeLog) && table_present(db, kTrackedTables);
            if (complete) {
                std::set<std::string> seen;
                CppSQLite3Query q =
                    db.execQuery("select tbl, log_id, since from tlx_export_tracked");
                for (; !q.eof(); q.nextRow()) {
                    std::string t = q.getStringField(0);
                    if (log_id.empty()) log_id = q.getStringField(1);
                    if (!wanted.count(t)) {
                        stale.insert(t);
                        continue;
                    }
                    if (!triggers.count(insert_trigger(t)) || !triggers.count(update_trigger(t)))
                        continue;
                    seen.insert(t);
                    tracked.push_back({t, q.getInt64Field(2)});
                }
                complete = seen.size() == wanted.size();
            }
            for (const std::string& name : triggers) {
                std::string t = name.substr(name.find('_', strlen(kTriggerPrefix)) + 1);
                if (!wanted.count(t)) stale.insert(t);
            }
            if (complete && stale.empty()) {
                if (log_id.empty()) log_id = new_uuid();
                return true;
            }
            if (attempt == 1) break;
            // Something is missing or left over: one write transaction puts
            // it right, then the state is read again.
            DbTransaction txn(db, "begin immediate transaction");
            db.execDML(
                "create table if not exists tlx_export_log(seq integer primary key, tbl text not "
                "null, rid integer not null)");
            db.execDML(
                "create table if not exists tlx_export_tracked(tbl text primary key, log_id text "
                "not null, since integer not null)");
            std::string id;
            {
                CppSQLite3Query q = db.execQuery("select log_id from tlx_export_tracked limit 1");
                id = q.eof() ? new_uuid() : std::string(q.getStringField(0));
            }
            for (const std::string& t : stale) {
                db.execDML(("drop trigger if exists " + quoted(insert_trigger(t))).c_str());
                db.execDML(("drop trigger if exists " + quoted(update_trigger(t))).c_str());
                CppSQLite3Statement del =
                    db.compileStatement("delete from tlx_export_tracked where tbl = ?");
                del.bind(1, t.c_str());
                del.execDML();
            }
            std::set<std::string> ok;
            for (const TrackedTable& t : tracked) ok.insert(t.name);
            for (const std::string& t : tables) {
                if (ok.count(t)) continue;
                create_triggers(db, t);
                // The marker's sequence is where this table's tracking
                // begins: a position below it may have missed changes.
                CppSQLite3Statement mark =
                    db.compileStatement("insert into tlx_export_log(tbl, rid) values(?, -1)");
                mark.bind(1, t.c_str());
                mark.execDML();
                int64_t since = db.lastRowId();
                CppSQLite3Statement put = db.compileStatement(
                    "insert or replace into tlx_export_tracked(tbl, log_id, since) values(?, ?, "
                    "?)");
                put.bind(1, t.c_str());
                put.bind(2, id.c_str());
                put.bind(3, since);
                put.execDML();
            }
            txn.commit();
            log("ensure_tracking: change tracking of %zu tables in place", tables.size());
        }
        log("ensure_tracking: tracking incomplete after set-up");
        return false;
    } catch (CppSQLite3Exception& e) {
        log_db_error("ensure_tracking", e);
        return false;
    }
}

bool drop_tracking(CppSQLite3DB& db) {
    try {
        DbTransaction txn(db, "begin immediate transaction");
        for (const std::string& name : trigger_names(db))
            db.execDML(("drop trigger if exists " + quoted(name)).c_str());
        db.execDML("drop table if exists tlx_export_log");
        db.execDML("drop table if exists tlx_export_tracked");
        txn.commit();
        log("drop_tracking: change tracking removed");
        return true;
    } catch (CppSQLite3Exception& e) {
        log_db_error("drop_tracking", e);
        return false;
    }
}

}  // namespace tlx
