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
// Tracking exists only once an export has run: per exported table an insert
// and an update trigger append (table, rowid) to the change log in the
// writer's own transaction; the log's sequence numbers follow the commit
// order. tlx_export_tracked records, per table, the log's identity and the
// sequence at which its tracking began, so a pass can tell when rows may
// have changed unseen (a table whose triggers were re-created, a database
// replaced by another) and copies that table whole.
constexpr const char* kChangeLog = "tlx_export_log";
constexpr const char* kTrackedTables = "tlx_export_tracked";

struct TrackedTable {
    std::string name;
    int64_t since = 0;  // sequence of the marker written when tracking began
};

// Makes tracking match tables exactly: creates what is missing (one write
// transaction, only when something is), drops the triggers of tables no
// longer exported. Fills the log's identity and each table's start; false
// with a log line when the database refuses.
bool ensure_tracking(CppSQLite3DB& db, const std::vector<std::string>& tables, std::string& log_id,
                     std::vector<TrackedTable>& tracked);
// Removes every trigger and the log: ingest costs nothing again.
bool drop_tracking(CppSQLite3DB& db);
// Whether any export trigger exists in the database.
bool tracking_present(CppSQLite3DB& db);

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
