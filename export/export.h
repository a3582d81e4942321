// Export of the engine's figures into PostgreSQL: the tables that travel,
// how their changes are tracked in the engine's database, and one pass that
// copies what changed since the last one. A consumer of the database file:
// it opens its own connections and never goes through the writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/db/db.h"

namespace tlx {

// What a pass exports and where: url is a libpq connection URI
// (postgresql://...); schema the PostgreSQL schema the tables live in.
struct ExportRequest {
    std::string db_path;
    std::string url;
    std::string schema = "tallyra";
    bool with_face_log = false;
    // A password for the server when the URL names none; empty leaves it to
    // libpq (PGPASSFILE, ~/.pgpass). Never logged.
    std::string password;
    // Set by another thread to end a pass early; checked between tables.
    const std::atomic<bool>* cancel = nullptr;
};

struct ExportCounts {
    int64_t tables = 0;       // tables brought up to date
    int64_t rows = 0;         // rows sent
    int64_t full_tables = 0;  // of them, copied whole
};

// The engine tables a request exports that the database holds, in a fixed
// order: the roll-ups, the people-counter, POS, alarm and system-log tables,
// the device, camera and region tables, and the face log when asked for.
std::vector<std::string> export_tables(CppSQLite3DB& db, bool with_face_log);

// ---- Change tracking in the engine's database -------------------------------
// Tracking exists only once an export has run: every insert or update of an
// exported table puts (table, rowid) in the pending set, in the writing
// transaction (by the summary upsert for the roll-ups, by an insert and an
// update trigger for the other tables; the face log's inserts are found by
// its rowid mark instead). A pass first moves the pending set in flight
// (one short write transaction, which also numbers the pass: the
// generation), copies the rows in flight, and removes each table's rows in
// flight once the server committed them; a pass cut off anywhere leaves
// them for the next. tlx_export_tracked records, per table, its number in
// the sets, the log's identity and the generation at which its tracking
// began, so a pass can tell when rows may have changed unseen (a table
// whose triggers or marker were re-created, a write that went unnoted, a
// database replaced by another) and
// copies that table whole. tlx_export_meta holds the generation and the
// target that took the last pass's changes: a pass into another target
// copies everything whole.
constexpr const char* kPending = "tlx_export_pending";
constexpr const char* kInFlight = "tlx_export_inflight";
constexpr const char* kTrackedTables = "tlx_export_tracked";

struct TrackedTable {
    std::string name;
    int64_t id = 0;     // the table's number in the pending and in-flight sets
    int64_t since = 0;  // the first generation whose pass saw its tracking
};

// The roll-up tables are not tracked by triggers: the one summary upsert
// notes the rows it writes itself (export/noted.cpp), where the database
// holds the marker view tlx_export_on_<table>, at a fraction of a trigger's
// cost per write. Every other table has its two triggers.
bool noted_by_upsert(const std::string& table);
// The face log is only ever appended to by ingest (retention deletes old
// rows, nothing updates them): it has no insert trigger. A pass copies its
// rows above the rowid mark kept with the table's position on the server,
// plus the rows another program changed in place (its update trigger).
bool tracked_by_mark(const std::string& table);
// Puts the upsert's tracking in EngineHooks; run at start-up by the
// tracking's own static initialiser, so every program holding the export
// holds it.
void register_noted_hooks();

// Makes tracking match tables exactly: creates what is missing (one write
// transaction, only when something is), drops the triggers of tables no
// longer exported. Fills the log's identity and each table's start; false
// with a log line when the database refuses.
bool ensure_tracking(CppSQLite3DB& db, const std::vector<std::string>& tables, std::string& log_id,
                     std::vector<TrackedTable>& tracked);
// Starts a pass into target (the server's identity): the next generation,
// the pending set moved in flight, and whether another target took the
// last pass's changes (then everything must be copied whole).
bool begin_pass(CppSQLite3DB& db, const std::string& target, int64_t& generation, bool& new_owner);
// Removes the rows in flight of the tables (by number) the server committed.
void end_pass(CppSQLite3DB& db, const std::vector<int64_t>& done);
// Removes every trigger, marker and set: ingest costs nothing again.
bool drop_tracking(CppSQLite3DB& db);

// ---- One pass ---------------------------------------------------------------
// Connects, creates the schema, tables and tallyra_export_state when missing,
// and brings every table up to date, each in one PostgreSQL transaction that
// also moves that table's position: a pass cut off at any point loses and
// doubles nothing, and the next one catches up. 0; 2 for a bad request; 6
// when the database file cannot be opened; -1 when the server or the
// database failed (logged, without credentials).
int32_t export_pass(const ExportRequest& req, ExportCounts* counts);

// The request's password and schema from the [EXPORT] section of retail.ini
// in the application directory: password enciphered as the engine's other
// protected values, schema in plain text. Keys that are absent change nothing.
void read_export_settings(ExportRequest& req);

// ---- Continuous export ------------------------------------------------------
// A thread running a pass every every_sec seconds (the first at once) until
// stop_export; a failed pass is logged and retried at the next turn.
int32_t start_export(const ExportRequest& req, int every_sec);
void stop_export();
// Passes finished since start (successful or not), for tests and status.
int64_t export_passes_done();

}  // namespace tlx
