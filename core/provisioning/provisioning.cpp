// Template restore, db_open with the upgrade chain, the companion database
// and the database switch request.
#include "core/provisioning/provisioning.h"

#include <cstdio>

#include "core/config/ini.h"
#include "core/provisioning/upgrade_steps.h"
#include "core/util/util.h"

namespace tlx {

void delete_database_files(const std::string& path) {
    delete_file(path);
    delete_file(path + "-wal");
    delete_file(path + "-shm");
}

bool database_file_missing(const std::string& path) {
    return !file_exists(path) || file_size(path) == 0;
}

bool install_database_template(const std::string& path, const std::string& bytes, const char* tag) {
    // A log or index left by an earlier database at the path would be
    // replayed onto the fresh template.
    delete_database_files(path);
    std::string dir = dir_part(path.substr(0, 259));
    if (!dir.empty()) make_folders(dir);
    if (!write_file_atomically(path, bytes)) {
        log("%s: Can not create file(%s)", tag, path.c_str());
        return false;
    }
    return true;
}

void tlx_restore_org_db(const std::string& path) {
    log("tlx_restore_org_db: start tlx_restore_org_db");
    std::string bytes = LoadFileInResource(112, "BIN");
    if (bytes.empty()) {
        delete_file(path);
        log("tlx_restore_org_db: Restore database fail");
        return;
    }
    install_database_template(path, bytes, "tlx_restore_org_db");
}

std::unique_ptr<CppSQLite3DB> db_open(const std::string& path, const char* vfs, DbCalls calls) {
    auto db = std::make_unique<CppSQLite3DB>();
    try {
        db->open(path.c_str(), vfs, false, calls);
        db->execDML("PRAGMA journal_mode=WAL");
        db->execDML("PRAGMA journal_size_limit=5242880");
        db->execDML("PRAGMA synchronous=NORMAL");
    } catch (CppSQLite3Exception& e) {
        log("db_open: open database error. id: %d, msg: %s", e.errorCode(), e.errorMessage());
        return nullptr;
    }
    db_upgrade_db(*db);
    widen_suspect_summary_keys(*db);
    add_face_log_hours(*db);
    add_sync_received_table(*db);
    add_sync_outbox_table(*db);
    return db;
}

namespace {

// Runs statements in order; the first failure ends the run. The failure is
// not an error of the open (old databases lack what some statements alter),
// but each one is logged with the step and statement it stopped, so a schema
// that never reaches its version can be traced. The run is one transaction,
// committed with whatever ran before a failure: a process killed in the
// middle of a step leaves none of it behind, and the next open runs the
// whole step again instead of stopping at its first, already applied,
// statement for good.
bool run_until_failure(CppSQLite3DB& db, int step, const std::vector<const char*>& statements) {
    try {
        DbTransaction txn(db);
        bool complete = true;
        for (size_t i = 0; i < statements.size() && complete; ++i) {
            try {
                db.execDML(statements[i]);
            } catch (CppSQLite3Exception& e) {
                log_db_error("db_upgrade_db", e);
                log("db_upgrade_db: step(%d) stopped at statement %d", step,
                    static_cast<int>(i + 1));
                complete = false;
            }
        }
        txn.commit();
        return complete;
    } catch (CppSQLite3Exception& e) {
        log_db_error("db_upgrade_db", e);
        log("db_upgrade_db: step(%d) not applied", step);
        return false;
    }
}

}  // namespace

namespace {

// The suspect summaries gained dim_alarm_type after their primary keys were
// fixed, so a second alarm type in one period would collide with the first
// type's row. Each table is rebuilt once with the alarm type in its key:
// same columns in the same order, rows copied.
struct KeyRebuild {
    const char* table;
    std::vector<const char*> statements;
};

const std::vector<KeyRebuild>& suspect_key_rebuilds() {
    static const auto* rebuilds = new std::vector<KeyRebuild>{
        {"summary_suspect_hour",
         {"CREATE TABLE [summary_suspect_hour_rekey] ([device_id] [VARCHAR(40)] NOT NULL, "
          "[cam_idx] INT NOT NULL, [date_time] DATETIME NOT NULL, [dim_hour] INT NOT NULL, "
          "[dim_weekday] INT NOT NULL, [sum_count] INT NOT NULL DEFAULT 0, [dim_alarm_type] INT "
          "NOT NULL DEFAULT 0, PRIMARY KEY ([device_id], [cam_idx], [date_time], [dim_hour], "
          "[dim_alarm_type]))",
          "insert into summary_suspect_hour_rekey(device_id, cam_idx, date_time, dim_hour, "
          "dim_weekday, sum_count, dim_alarm_type) select device_id, cam_idx, date_time, "
          "dim_hour, dim_weekday, sum_count, dim_alarm_type from summary_suspect_hour",
          "DROP TABLE summary_suspect_hour",
          "ALTER TABLE summary_suspect_hour_rekey RENAME TO summary_suspect_hour"}},
        {"summary_suspect_day",
         {"CREATE TABLE [summary_suspect_day_rekey] ([device_id] [VARCHAR(40)] NOT NULL, "
          "[cam_idx] INT NOT NULL, [date_time] DATETIME NOT NULL, [dim_weekday] INT NOT NULL, "
          "[sum_count] INT NOT NULL DEFAULT 0, [dim_alarm_type] INT NOT NULL DEFAULT 0, PRIMARY "
          "KEY ([device_id], [cam_idx], [date_time], [dim_alarm_type]))",
          "insert into summary_suspect_day_rekey(device_id, cam_idx, date_time, dim_weekday, "
          "sum_count, dim_alarm_type) select device_id, cam_idx, date_time, dim_weekday, "
          "sum_count, dim_alarm_type from summary_suspect_day",
          "DROP TABLE summary_suspect_day",
          "ALTER TABLE summary_suspect_day_rekey RENAME TO summary_suspect_day"}},
        {"summary_suspect_month",
         {"CREATE TABLE [summary_suspect_month_rekey] ([device_id] [VARCHAR(40)] NOT NULL, "
          "[cam_idx] INT NOT NULL, [dim_year] INT NOT NULL, [dim_month] INT NOT NULL, "
          "[dim_quarter] INT NOT NULL, [sum_count] INT NOT NULL DEFAULT 0, [dim_alarm_type] INT "
          "NOT NULL DEFAULT 0, PRIMARY KEY ([device_id], [cam_idx], [dim_year], [dim_month], "
          "[dim_quarter], [dim_alarm_type]))",
          "insert into summary_suspect_month_rekey(device_id, cam_idx, dim_year, dim_month, "
          "dim_quarter, sum_count, dim_alarm_type) select device_id, cam_idx, dim_year, "
          "dim_month, dim_quarter, sum_count, dim_alarm_type from summary_suspect_month",
          "DROP TABLE summary_suspect_month",
          "ALTER TABLE summary_suspect_month_rekey RENAME TO summary_suspect_month"}},
    };
    return *rebuilds;
}

// True when the table has dim_alarm_type outside its primary key; false
// when it is already in the key or the column is missing.
bool needs_alarm_type_key(CppSQLite3DB& db, const char* table) {
    CppSQLite3Statement st =
        db.compileStatement("select pk from pragma_table_info(?) where name = 'dim_alarm_type'");
    st.bind(1, table);
    CppSQLite3Query q = st.execQuery();
    return !q.eof() && q.getIntField(0) == 0;
}

}  // namespace

void widen_suspect_summary_keys(CppSQLite3DB& db) {
    for (const KeyRebuild& rebuild : suspect_key_rebuilds()) {
        try {
            if (!needs_alarm_type_key(db, rebuild.table)) continue;
            log("widen_suspect_summary_keys: add dim_alarm_type to the key of %s", rebuild.table);
            run_in_transaction(db, rebuild.statements);
        } catch (CppSQLite3Exception& e) {
            // The old table stays as it was; the next open tries again.
            log_db_error("widen_suspect_summary_keys", e);
        }
    }
}

void add_sync_received_table(CppSQLite3DB& db) {
    try {
        db.execDML(
            "CREATE TABLE IF NOT EXISTS [SYNC_RECEIVED]([DEVICE_ID] [VARCHAR(40)] NOT NULL, "
            "[OBJ_HASH] INTEGER NOT NULL, [UTC_TIMESTAMP] INTEGER NOT NULL, PRIMARY KEY "
            "([DEVICE_ID], [OBJ_HASH]))");
        db.execDML(
            "CREATE INDEX IF NOT EXISTS [IX1_SYNC_RECEIVED] ON [SYNC_RECEIVED]([UTC_TIMESTAMP])");
    } catch (CppSQLite3Exception& e) {
        // Without it the master cannot tell a resend: the server refuses records then.
        log_db_error("add_sync_received_table", e);
    }
}

void add_sync_outbox_table(CppSQLite3DB& db) {
    try {
        db.execDML(
            "CREATE TABLE IF NOT EXISTS [SYNC_OUTBOX]([ID] INTEGER PRIMARY KEY AUTOINCREMENT NOT "
            "NULL, [OBJ_TYPE] INT NOT NULL, [OBJ_CONTENT] TEXT NOT NULL, [UTC_TIMESTAMP] INTEGER "
            "NOT NULL, [OBJ_IDX] INTEGER NOT NULL DEFAULT 0)");
    } catch (CppSQLite3Exception& e) {
        // Without it a slave's batches with objects cannot commit; logged.
        log_db_error("add_sync_outbox_table", e);
    }
}

int db_upgrade_db(CppSQLite3DB& db) {
    int stored = 0;
    try {
        CppSQLite3Query q = db.execQuery("select * from DB_VERSION limit 1");
        if (!q.eof()) {
            stored = q.getIntField("VERSION", 0);
            log("db_upgrade_db: db file version(%d), module version(%d)", stored,
                kCurrentDbVersion);
            if (stored == kCurrentDbVersion) return 0;
        }
    } catch (CppSQLite3Exception&) {
        stored = 0;
    }
    if (stored == 0) {
        log("db_upgrade_db: no db version, upgrades it");
        for (const auto& group : upgrade_base_groups()) run_until_failure(db, 0, group);
    }
    for (const auto& step : upgrade_dated_steps()) {
        if (stored < step.version) run_until_failure(db, step.version, step.statements);
    }
    return 0;
}

std::string database_image(const std::vector<const char*>& schema) {
    CppSQLite3DB db;
    db.open(":memory:");
    for (const char* sql : schema) db.execDML(sql);
    sqlite3_int64 size = 0;
    unsigned char* data = sqlite3_serialize(db.handle(), "main", &size, 0);
    if (data == nullptr)
        throw CppSQLite3Exception(SQLITE_NOMEM, "database image cannot be made", false);
    std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    sqlite3_free(data);
    return bytes;
}

void create_mobile_db(const std::string& path) {
    static const std::vector<const char*> kSchema = {
        "CREATE TABLE [mobile]([hash_id] INTEGER NOT NULL, [name] [NVARCHAR(256)] NOT NULL, "
        "[os_version] [NVARCHAR(64)], [app_version] [NVARCHAR(64)], [platform] CHAR(16) NOT NULL "
        "DEFAULT android, [i18n] [NVARCHAR(64)], [message_token] TEXT NOT NULL);",
        "CREATE UNIQUE INDEX [IDX1_MOBILE] ON [mobile]([hash_id]);",
        "CREATE TABLE [DB_VERSION]([VERSION] INT NOT NULL);",
        "insert into [DB_VERSION] values(19120901)",
    };
    try {
        // Built in memory and put in place whole, like the main template.
        install_database_template(path, database_image(kSchema), "create_mobile_db");
    } catch (CppSQLite3Exception&) {
        // The companion database reports nothing.
    }
}

std::string mobile_db_path(const std::string& db_path) {
    std::string dir = dir_part(db_path.substr(0, 259));
    return dir.empty() ? std::string("mobile.db") : path_join(dir, "mobile.db");
}

std::string data_dir(const std::string& db_path) {
    std::string dir = dir_part(db_path);
    return dir.empty() ? path_join(app_dir(), "DB") : dir;
}

namespace {

// A target is replaced only by a source that exists: a switch whose source
// is missing keeps the target, so neither the main data nor the set-aside
// copy is ever lost to an unmatched request.
void replace_database(const std::string& from, const std::string& to) {
    if (!file_exists(from)) {
        log("handle_db_switch: %s not exist, %s kept", from.c_str(), to.c_str());
        return;
    }
    delete_database_files(to);
    move_path(from, to);
    move_path(from + "-wal", to + "-wal");
    move_path(from + "-shm", to + "-shm");
}

void replace_folder(const std::string& from, const std::string& to) {
    if (!folder_exists(from)) {
        log("handle_db_switch: %s not exist, %s kept", from.c_str(), to.c_str());
        return;
    }
    delete_tree(to);
    move_path(from, to);
}

}  // namespace

void handle_db_switch(const std::string& db_path, bool engine_has_connection) {
    std::string request_path = path_join(app_dir(), "db_switch.ini");
    IniFile request;
    if (!request.load(request_path)) return;
    if (engine_has_connection) {
        log("handle_db_switch: engine is open, switch request kept for the next open");
        return;
    }
    delete_file(request_path);
    int32_t type = request.get_int("CMD", "type", -1);
    if (type == -1) return;
    // Opening folds the write-ahead log into the file before it is moved. A
    // missing database is not opened: that would leave an empty, partly
    // upgraded file in its place, and open would then skip the template.
    if (!database_file_missing(db_path)) {
        std::unique_ptr<CppSQLite3DB> db = db_open(db_path);
        if (!db) return;
    }
    std::string dir = data_dir(db_path);
    std::string retail = path_join(dir, "retail.db");
    std::string slave = path_join(dir, "retail.db.slave");
    std::string pics = path_join(dir, "enroll_pic");
    std::string slave_pics = path_join(dir, "enroll_pic_slave");
    if (type == 0) {
        replace_folder(slave_pics, pics);
        replace_database(slave, retail);
    } else if (type == 1) {
        replace_folder(pics, slave_pics);
        make_folders(pics);
        replace_database(retail, slave);
    } else {
        return;
    }
    std::string retail_ini = path_join(app_dir(), "retail.ini");
    IniFile ini;
    if (!ini.load(retail_ini)) return;
    for (const char* key : {"type", "addr", "port", "username", "password"}) {
        ini.set("MASTER-CONN", key, request.get("CONF", key, ""));
    }
    ini.save(retail_ini);
}

}  // namespace tlx
