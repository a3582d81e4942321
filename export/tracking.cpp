// Change tracking for the export: triggers that note each inserted or
// updated row of an exported table in the pending set, inside the writer's
// own transaction. The set holds a row once however often it changes
// between passes, so a hot roll-up row costs a lookup, not a write, after
// its first change. The triggers exist only once an export has run, so an
// engine that exports nothing pays nothing on ingest.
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
std::string noted_marker(const std::string& table) {
    return std::string(kTriggerPrefix) + "on_" + table;
}

// Table names come from the engine's own catalogue and the fixed export
// list; the brackets keep any of them a single identifier.
std::string quoted(const std::string& name) {
    return "[" + name + "]";
}

std::set<std::string> trigger_names(CppSQLite3DB& db) {
    std::set<std::string> out;
    CppSQLite3Query q = db.execQuery(
        "select name from sqlite_master where type in ('trigger', 'view') and name like "
        "'tlx\\_export\\_%' escape '\\'");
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

void drop_objects(CppSQLite3DB& db, const std::string& table) {
    db.execDML(("drop trigger if exists " + quoted(insert_trigger(table))).c_str());
    db.execDML(("drop trigger if exists " + quoted(update_trigger(table))).c_str());
    db.execDML(("drop view if exists " + quoted(noted_marker(table))).c_str());
}

void create_triggers(CppSQLite3DB& db, const std::string& table, int64_t id) {
    drop_objects(db, table);
    if (noted_by_upsert(table)) {
        // The schema change itself tells every connection to look again.
        db.execDML(("create view " + quoted(noted_marker(table)) + " as select 1").c_str());
        return;
    }
    // An append-only table is followed by its rowid mark: only changes in
    // place need the pending set, and ingest's inserts fire nothing.
    for (const char* when : {"insert", "update"}) {
        if (when[0] == 'i' && tracked_by_mark(table)) continue;
        std::string name = when[0] == 'i' ? insert_trigger(table) : update_trigger(table);
        db.execDML(("drop trigger if exists " + quoted(name)).c_str());
        db.execDML(("create trigger " + quoted(name) + " after " + when + " on " + quoted(table) +
                    " begin insert or ignore into tlx_export_pending(tbl, rid) values(" +
                    std::to_string(id) + ", new.rowid); end")
                       .c_str());
    }
}

int64_t single_int(CppSQLite3DB& db, const char* sql) {
    CppSQLite3Query q = db.execQuery(sql);
    return q.eof() ? 0 : q.getInt64Field(0);
}

[[maybe_unused]] const bool registered = (register_noted_hooks(), true);

}  // namespace

bool noted_by_upsert(const std::string& table) {
    return table.rfind("summary_", 0) == 0;
}

bool tracked_by_mark(const std::string& table) {
    return table == "FACE_RECOGNITION_LOG";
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
            bool complete = table_present(db, kPending) && table_present(db, kInFlight) &&
                            table_present(db, kTrackedTables) &&
                            table_present(db, "tlx_export_meta");
            if (complete) {
                std::set<std::string> seen;
                CppSQLite3Query q =
                    db.execQuery("select tbl, id, log_id, since from tlx_export_tracked");
                for (; !q.eof(); q.nextRow()) {
                    std::string t = q.getStringField(0);
                    if (log_id.empty()) log_id = q.getStringField(2);
                    if (!wanted.count(t)) {
                        stale.insert(t);
                        continue;
                    }
                    // A table followed by its mark keeps no insert trigger:
                    // one left by an earlier set-up is taken away.
                    bool objects = noted_by_upsert(t)   ? triggers.count(noted_marker(t)) > 0
                                   : tracked_by_mark(t) ? triggers.count(update_trigger(t)) &&
                                                              !triggers.count(insert_trigger(t))
                                                        : triggers.count(insert_trigger(t)) &&
                                                              triggers.count(update_trigger(t));
                    if (!objects) continue;
                    seen.insert(t);
                    tracked.push_back({t, q.getInt64Field(1), q.getInt64Field(3)});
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
                "create table if not exists tlx_export_pending(tbl integer not null, rid integer "
                "not null, primary key(tbl, rid)) without rowid");
            db.execDML(
                "create table if not exists tlx_export_inflight(tbl integer not null, rid integer "
                "not null, primary key(tbl, rid)) without rowid");
            db.execDML(
                "create table if not exists tlx_export_tracked(tbl text primary key, id integer "
                "not null unique, log_id text not null, since integer not null)");
            db.execDML(
                "create table if not exists tlx_export_meta(generation integer not null, owner "
                "text not null)");
            if (single_int(db, "select count(*) from tlx_export_meta") == 0)
                db.execDML("insert into tlx_export_meta(generation, owner) values(0, '')");
            std::string id;
            {
                CppSQLite3Query q = db.execQuery("select log_id from tlx_export_tracked limit 1");
                id = q.eof() ? new_uuid() : std::string(q.getStringField(0));
            }
            for (const std::string& t : stale) {
                drop_objects(db, t);
                // Its rows in the sets go too: its number may be given again.
                for (const char* set : {"tlx_export_pending", "tlx_export_inflight"}) {
                    CppSQLite3Statement drop = db.compileStatement(
                        (std::string("delete from ") + set +
                         " where tbl = (select id from tlx_export_tracked where tbl = ?)")
                            .c_str());
                    drop.bind(1, t.c_str());
                    drop.execDML();
                }
                CppSQLite3Statement del =
                    db.compileStatement("delete from tlx_export_tracked where tbl = ?");
                del.bind(1, t.c_str());
                del.execDML();
            }
            std::set<std::string> ok;
            for (const TrackedTable& t : tracked) ok.insert(t.name);
            // A table whose tracking begins now is copied whole by the next
            // pass, whose generation is this one plus one.
            int64_t since = single_int(db, "select generation from tlx_export_meta") + 1;
            for (const std::string& t : tables) {
                if (ok.count(t)) continue;
                int64_t table_id = 0;
                {
                    CppSQLite3Statement find =
                        db.compileStatement("select id from tlx_export_tracked where tbl = ?");
                    find.bind(1, t.c_str());
                    CppSQLite3Query q = find.execQuery();
                    table_id = q.eof() ? single_int(db,
                                                    "select coalesce(max(id), 0) + 1 from "
                                                    "tlx_export_tracked")
                                       : q.getInt64Field(0);
                }
                create_triggers(db, t, table_id);
                CppSQLite3Statement put = db.compileStatement(
                    "insert or replace into tlx_export_tracked(tbl, id, log_id, since) values(?, "
                    "?, "
                    "?, ?)");
                put.bind(1, t.c_str());
                put.bind(2, table_id);
                put.bind(3, id.c_str());
                put.bind(4, since);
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

bool begin_pass(CppSQLite3DB& db, const std::string& target, int64_t& generation, bool& new_owner) {
    try {
        DbTransaction txn(db, "begin immediate transaction");
        std::string owner;
        {
            CppSQLite3Query q = db.execQuery("select generation, owner from tlx_export_meta");
            if (q.eof()) throw CppSQLite3Exception(SQLITE_CORRUPT, "no export generation", false);
            generation = q.getInt64Field(0) + 1;
            owner = q.getStringField(1);
        }
        new_owner = owner != target;
        CppSQLite3Statement up =
            db.compileStatement("update tlx_export_meta set generation = ?, owner = ?");
        up.bind(1, generation);
        up.bind(2, target.c_str());
        up.execDML();
        // What changed so far goes in flight; changes from now on gather
        // in the pending set again, for the next pass.
        db.execDML(
            "insert or ignore into tlx_export_inflight select tbl, rid from tlx_export_pending");
        db.execDML("delete from tlx_export_pending");
        txn.commit();
        return true;
    } catch (CppSQLite3Exception& e) {
        log_db_error("begin_pass", e);
        return false;
    }
}

void end_pass(CppSQLite3DB& db, const std::vector<int64_t>& done) {
    if (done.empty()) return;
    try {
        DbTransaction txn(db, "begin immediate transaction");
        CppSQLite3Statement del =
            db.compileStatement("delete from tlx_export_inflight where tbl = ?");
        for (int64_t id : done) {
            del.bind(1, id);
            del.execDML();
            del.reset();
        }
        txn.commit();
    } catch (CppSQLite3Exception& e) {
        // The rows stay in flight and travel again with the next pass: the
        // upserts make that harmless.
        log_db_error("end_pass", e);
    }
}

bool drop_tracking(CppSQLite3DB& db) {
    try {
        DbTransaction txn(db, "begin immediate transaction");
        for (const std::string& name : trigger_names(db))
            db.execDML(("drop " +
                        std::string(name.compare(11, 3, "on_") == 0 ? "view" : "trigger") +
                        " if exists " + quoted(name))
                           .c_str());
        for (const char* t :
             {"tlx_export_pending", "tlx_export_inflight", "tlx_export_tracked", "tlx_export_meta"})
            db.execDML(("drop table if exists " + std::string(t)).c_str());
        txn.commit();
        log("drop_tracking: change tracking removed");
        return true;
    } catch (CppSQLite3Exception& e) {
        log_db_error("drop_tracking", e);
        return false;
    }
}

}  // namespace tlx
