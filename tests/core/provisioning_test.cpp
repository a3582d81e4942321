// Provisioning: the built-in template, the schema upgrade chain, mobile.db
// and the database switch request. The expected schema is built here with
// plain SQLite from the template's SQL and the upgrade statements, and
// compared with what open leaves behind.
#include "core/provisioning/provisioning.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "core/config/ini.h"
#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/provisioning/upgrade_steps.h"
#include "core/util/util.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::path;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A plain SQLite connection, independent of the engine's classes.
class Sql {
  public:
    // sqlite3_open creates a file that does not exist, so opening a wrong path gives an empty
    // database and no failure. Callers that care check for the file first.
    explicit Sql(const std::string& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK) << file;
    }
    // sqlite3_close refuses while a statement is still open. rows() finalizes each statement it
    // prepares, so nothing is pending here.
    ~Sql() { sqlite3_close(db_); }
    sqlite3* handle() { return db_; }

    // Accepts several statements separated by semicolons and stops at the first that fails. The
    // error text is allocated by SQLite and has to be freed here; it stays null on success, which
    // sqlite3_free accepts.
    void exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "") << " in " << sql;
        sqlite3_free(err);
    }

    // Returns every value as text, with SQL NULL shown as "NULL". It also serves for inserts that
    // need parameters, since exec() takes none: the first step runs the insert and yields no row.
    Rows rows(const std::string& sql, const std::vector<std::string>& params = {}) {
        Rows out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
            return out;
        }
        // SQLite numbers parameters from 1 while the vector starts at 0. SQLITE_TRANSIENT makes
        // SQLite take its own copy of the text.
        for (size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* t = sqlite3_column_text(st, c);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }

    std::string one(const std::string& sql, const std::vector<std::string>& params = {}) {
        Rows r = rows(sql, params);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }

  private:
    sqlite3* db_ = nullptr;
};

// The bar follows each value, the last one too, so {"a", ""} gives "a||" and an empty field still
// shows.
std::string joined(const std::vector<std::string>& row) {
    std::string s;
    for (const auto& v : row) s += v + "|";
    return s;
}

// Every table with its stored statement, its columns (name, type, NOT NULL,
// default, primary-key position) and its indexes with their key columns.
std::string schema_of(const std::string& file) {
    // Sorting by type and name makes the text independent of the order in which objects were
    // created. The stored SQL is part of it, so two schemas that mean the same but are spelled
    // differently compare as unequal.
    Sql db(file);
    std::string out;
    for (const auto& obj :
         db.rows("select type, name, tbl_name, sql from sqlite_master order by type, name"))
        out += joined(obj) + "\n";
    for (const auto& t :
         db.rows("select name from sqlite_master where type = 'table' order by name")) {
        out += "table " + t[0] + "\n";
        for (const auto& col : db.rows("select * from pragma_table_info(?)", {t[0]}))
            out += "  column " + joined(col) + "\n";
        for (const auto& idx : db.rows(
                 "select name, \"unique\", origin, partial from pragma_index_list(?) order by name",
                 {t[0]})) {
            out += "  index " + joined(idx) + "\n";
            for (const auto& key : db.rows("select * from pragma_index_xinfo(?)", {idx[0]}))
                out += "    key " + joined(key) + "\n";
        }
    }
    return out;
}

// The version stored in the template. Steps up to and including it are already contained there, so
// the comparisons with it are strict.
constexpr int kTemplateVersion = 19030401;

// What a fresh database must look like: the template's statements, the
// upgrade statements of every step after the template's version, then the
// widened suspect summary keys and the face log's hour counts.
std::string expected_schema() {
    // Built in a folder of its own, away from the databases under test. A leftover from an earlier
    // call is deleted first, because the CREATE statements would fail on tables that already
    // exist.
    std::string file = path("expected/retail.db");
    tlx::delete_tree(tlx::dir_part(file));
    tlx::make_folders(tlx::dir_part(file));
    {
        // The block closes this plain connection before the engine's own class opens the same file
        // below.
        Sql db(file);
        std::string sql = tlx::read_whole_file(TLX_TEMPLATE_SQL);
        EXPECT_FALSE(sql.empty()) << TLX_TEMPLATE_SQL;
        db.exec(sql);
        for (const auto& step : tlx::upgrade_dated_steps())
            if (step.version > kTemplateVersion)
                for (const char* statement : step.statements) db.exec(statement);
    }
    {
        // Every open also puts dim_alarm_type into the suspect summary keys
        // and adds the master's table of received objects and the slave's
        // outbox.
        tlx::CppSQLite3DB db;
        db.open(file.c_str());
        tlx::widen_suspect_summary_keys(db);
        tlx::add_face_log_hours(db);
        tlx::add_sync_received_table(db);
        tlx::add_sync_outbox_table(db);
    }
    return schema_of(file);
}

// The dated steps as the schema history defines them, oldest first.
const std::vector<int> kDatedVersions = {18122701, 18122801, 19010201, 19010301, 19011501, 19030401,
                                         19030501, 19031201, 19031901, 19040801, 19052201, 19071001,
                                         19111401, 20010101, 20012701, 20021501, 20062201, 20062401,
                                         20111901, 21100401, 21120601};

// Gives the versions strictly newer than the argument, minus the exceptions, as text to match what
// the queries return. For example, versions_after(20111901) is {"21100401", "21120601"}.
std::vector<std::string> versions_after(int version, const std::vector<int>& except = {}) {
    std::vector<std::string> out;
    for (int v : kDatedVersions)
        if (v > version && std::find(except.begin(), except.end(), v) == except.end())
            out.push_back(std::to_string(v));
    return out;
}

// Records every version the upgrade writes, in order.
const char* kVersionLog =
    "CREATE TABLE version_log(v INT);"
    "CREATE TRIGGER version_log_t AFTER UPDATE ON DB_VERSION "
    "BEGIN INSERT INTO version_log VALUES(new.VERSION); END;";

// Needs kVersionLog to have been run on the file. Its trigger fires on UPDATE only, so the row
// that the base step inserts does not appear; rowid order is the order of writing.
std::vector<std::string> version_log(const std::string& file) {
    return tlx_test::query_column(file, "select v from version_log order by rowid");
}

std::string db_version(const std::string& file) {
    return tlx_test::query_one(file, "select VERSION from DB_VERSION");
}

bool has_column(const std::string& file, const std::string& table, const std::string& column) {
    Sql db(file);
    return db.one("select count(*) from pragma_table_info(?) where name = ?", {table, column}) ==
           "1";
}

bool has_table(const std::string& file, const std::string& table) {
    Sql db(file);
    return db.one("select count(*) from sqlite_master where type = 'table' and name = ?",
                  {table}) == "1";
}

// The marker row identifies one particular database, so a test can follow it when the file is
// renamed or swapped.
void put_marker(const std::string& file, const std::string& marker) {
    Sql db(file);
    db.rows("insert into DEVICE_INFO(DEVICE_ID, DEVICE_NAME) values(?, 'marker')", {marker});
}

// The file test has to come first: opening a missing file would create it and upset later checks
// that it does not exist.
bool has_marker(const std::string& file, const std::string& marker) {
    if (!tlx::file_exists(file)) return false;
    Sql db(file);
    return db.one("select count(*) from DEVICE_INFO where DEVICE_ID = ?", {marker}) == "1";
}

// A complete database at the current version somewhere other than the
// engine's path (a set-aside copy, say).
void make_current_db(const std::string& file) {
    // Writes the template, then lets db_open run the upgrade steps on it. A failed ASSERT leaves
    // only this helper, not the calling test.
    tlx::tlx_restore_org_db(file);
    ASSERT_NE(tlx::db_open(file), nullptr);
}

// One full cycle through the public interface. Closing hands the files back, so the test can then
// read, mark or move them without the engine holding them.
void open_and_close(const std::string& db) {
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    EXPECT_EQ(tlx_close_db(), 0);
}

// Three outcomes stay distinct: no file, no key, and a key with an empty value, which returns "".
// The switch tests depend on the last two being told apart.
std::string ini_value(const std::string& relative, const char* section, const char* key) {
    tlx::IniFile ini;
    if (!ini.load(path(relative))) return "<no file>";
    if (!ini.has_key(section, key)) return "<no key>";
    return ini.get(section, key, "");
}

// The connection keys that a switch rewrites in the MASTER-CONN section of retail.ini: copied from
// the request's CONF section, or emptied when there is none.
const char* const kMasterConnKeys[] = {"type", "addr", "port", "username", "password"};

}  // namespace

// ---- Template ------------------------------------------------------------

TEST(Template, IsAWalDatabaseWithPageSize1024AndItsRows) {
    std::string bytes = tlx::LoadFileInResource(112, "BIN");
    // 100 bytes is the length of the SQLite file header. The check must stop the test here,
    // because the lines below index into that header.
    ASSERT_GE(bytes.size(), 100u);
    // The explicit length 16 keeps the zero byte that ends the magic string; without it the
    // constructor would stop at 15 characters.
    EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Header numbers are stored with the high byte first: 1024 is the pair 4, 0, and 4 * 256 + 0
    // gives it back. The lambda returns unsigned char so that bytes above 127 do not turn
    // negative.
    EXPECT_EQ(byte(16) * 256 + byte(17), 1024);  // page size
    EXPECT_EQ(byte(18), 2);                      // write-ahead log, write version
    EXPECT_EQ(byte(19), 2);                      // write-ahead log, read version
    EXPECT_EQ(byte(56) << 24 | byte(57) << 16 | byte(58) << 8 | byte(59), 1);  // UTF-8
    EXPECT_EQ(bytes.size() % 1024, 0u);

    {
        LogCapture log;
        // An unknown number and an unknown type both return an empty string, and each logs one
        // line, hence the count of 2 below.
        EXPECT_EQ(tlx::LoadFileInResource(114, "BIN"), "");
        EXPECT_EQ(tlx::LoadFileInResource(112, "DATA"), "");
        EXPECT_EQ(log.count("LoadFileInResource: Can not find resource"), 2u);
    }

    std::string file = path("tpl/retail.db");
    tlx::tlx_restore_org_db(file);
    // The installed file must equal the resource byte for byte. This has to be checked before the
    // inserts further down, which change the file.
    EXPECT_EQ(tlx::read_whole_file(file), bytes);
    Sql db(file);
    EXPECT_EQ(db.one("select VERSION from DB_VERSION"), "19030401");
    EXPECT_EQ(db.one("select count(*) from DB_VERSION"), "1");
    EXPECT_EQ(db.one("select group_concat(dim_age || '=' || age_name, ',') from "
                     "(select * from age_idmapname order by dim_age)"),
              "0=0~9,10=10~19,20=20~29,30=30~39,40=40~49,50=50~59,60=60~69,70=70~79,80=80~89,"
              "90=90~99,100=100~");
    EXPECT_EQ(db.one("select group_concat(dim_gender || '=' || gender_name, ',') from "
                     "(select * from gender_idmapname order by dim_gender)"),
              "0=Unknown,1=Male,2=Female");
    EXPECT_EQ(db.one("select group_concat(version) from last_updated_time"), "0");
    // Ordering by rowid shows the order of insertion, which is why 10000 comes before 0. typeof
    // makes sure the group number is stored as text and not as an integer.
    EXPECT_EQ(db.rows("select FACE_GROUP_ID, FACE_GROUP_NAME, FACE_GROUP_DISPNAME, "
                      "FACE_GROUP_DISPCOLOR, typeof(FACE_GROUP_ID) from FACE_GROUP order by rowid"),
              (Rows{{"10000", "Unknown", "Unknown", "#000000", "text"},
                    {"0", "Authorized", "Authorized", "#000000", "text"},
                    {"1", "Unauthorized", "Unauthorized", "#000000", "text"}}));
    // The conflict rules the record writers rely on.
    db.exec(
        "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, UPDATE_TIME) "
        "values('d', 1, 'u', 20, '2024-01-01 00:00:00')");
    db.exec(
        "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, UPDATE_TIME) "
        "values('d', 2, 'u', 30, '2024-01-02 00:00:00')");
    // Both inserts used FACE_UUID 'u'. The second neither fails nor adds a row but replaces the
    // first, so only face 2 with age 30 is left.
    EXPECT_EQ(db.rows("select FACE_ID, AGE from FACE_DATA"), (Rows{{"2", "30"}}));
    const char* hour_row =
        "insert into summary_hour(device_id, cam_idx, date_time, dim_hour, dim_weekday) "
        "values('d', 0, '2024-01-01', 5, 1)";
    db.exec(hour_row);
    // The hourly summary has no replace rule: the same key a second time is an error. The raw call
    // is used because exec() would report the expected failure as a test failure.
    EXPECT_EQ(sqlite3_exec(db.handle(), hour_row, nullptr, nullptr, nullptr), SQLITE_CONSTRAINT);
}

// ---- Open on a missing path --------------------------------------------------

TEST(Provisioning, OpenOnMissingPathWritesTemplateAndUpgrades) {
    // None of the folders x, y and z is created by the test, so the open has to make them before
    // it writes the template.
    std::string db = path("x/y/z/retail.db");
    LogCapture log;
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    EXPECT_EQ(tlx_close_db(), 0);
    EXPECT_TRUE(log.contains("tlx_restore_org_db: start tlx_restore_org_db"));
    EXPECT_TRUE(log.contains("db_upgrade_db: db file version(19030401), module version(21120601)"));

    EXPECT_EQ(db_version(db), "21120601");
    EXPECT_EQ(tlx_test::query_one(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(tlx_test::query_one(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(tlx_test::query_one(db, "PRAGMA page_size"), "1024");
    // A complete comparison with a schema built separately. The table and column checks after it
    // repeat the parts added by the upgrade, so a failure there names what is absent.
    EXPECT_EQ(schema_of(db), expected_schema());

    // What the upgrade chain adds after the template.
    for (const char* table :
         {"COUNTER_DEVICE_INFO", "summary_people_counter_hour", "summary_people_counter_day",
          "summary_people_counter_month", "SYS_LOG", "summary_human_counter_hour",
          "summary_human_counter_day", "summary_human_counter_month", "HUMAN_COUNTER_REGION_INFO",
          "FACE_RECOGNITION_INVALID_LOG"})
        EXPECT_TRUE(has_table(db, table)) << table;
    const std::pair<const char*, const char*> columns[] = {
        {"FACE_ENROLL_PIC", "CONTENT"},
        {"SUSPECT_LOG", "ALARM_TYPE"},
        {"summary_suspect_hour", "dim_alarm_type"},
        {"summary_suspect_day", "dim_alarm_type"},
        {"summary_suspect_month", "dim_alarm_type"},
        {"OOS_ALARM_LOG", "SNAPSHOT_PATH"},
        {"OOS_ALARM_LOG", "SNAPSHOT_PATH2"},
        {"QUEUE_LOG", "SNAPSHOT_PATH"},
        {"FACE_EXTRA_DATA", "EMAIL"},
        {"FACE_RECOGNITION_LOG", "FLAGS"}};
    for (const auto& c : columns) EXPECT_TRUE(has_column(db, c.first, c.second)) << c.first;

    // mobile.db beside it, with its own schema.
    std::string mobile = path("x/y/z/mobile.db");
    // Stops the test if the file is absent; the checks below would otherwise create an empty one
    // by opening it.
    ASSERT_TRUE(tlx::file_exists(mobile));
    std::string expected_mobile = path("expected/mobile.db");
    tlx::make_folders(tlx::dir_part(expected_mobile));
    // The temporary connection is closed at the end of the statement, before schema_of opens the
    // file. SQLite keeps the CREATE text nearly as written, so the brackets and spacing here have
    // to match those used by the engine.
    Sql(expected_mobile)
        .exec(
            "CREATE TABLE [mobile]([hash_id] INTEGER NOT NULL, [name] [NVARCHAR(256)] NOT NULL, "
            "[os_version] [NVARCHAR(64)], [app_version] [NVARCHAR(64)], [platform] CHAR(16) NOT "
            "NULL DEFAULT android, [i18n] [NVARCHAR(64)], [message_token] TEXT NOT NULL);"
            "CREATE UNIQUE INDEX [IDX1_MOBILE] ON [mobile]([hash_id]);"
            "CREATE TABLE [DB_VERSION]([VERSION] INT NOT NULL);");
    EXPECT_EQ(schema_of(mobile), schema_of(expected_mobile));
    EXPECT_EQ(tlx_test::query_column(mobile, "select VERSION from DB_VERSION"),
              std::vector<std::string>{"19120901"});
    // Unlike retail.db, this database does not use write-ahead logging, so a new connection
    // reports the default journal mode.
    EXPECT_EQ(tlx_test::query_one(mobile, "PRAGMA journal_mode"), "delete");

    // A second open finds both files and leaves mobile.db alone.
    Sql(mobile).exec("insert into mobile(hash_id, name, message_token) values(1, 'n', 't')");
    open_and_close(db);
    EXPECT_EQ(tlx_test::query_one(mobile, "select count(*) from mobile"), "1");
}

TEST(Provisioning, ZeroLengthFilesAndCrashLeftoversGetTheWholeTemplate) {
    // What a process killed while creating the files used to leave: empty
    // database files, a half-written temporary file, and a log of some
    // earlier database that would be replayed onto the fresh template.
    tlx_test::write_file("z/retail.db", "");
    // An empty file does exist, so a mere existence test would skip the template. The open has to
    // treat zero length like a missing file, for both databases.
    tlx_test::write_file("z/mobile.db", "");
    tlx_test::write_file("z/retail.db.tmp", "SQLite format 3");
    tlx_test::write_file("z/retail.db-wal", std::string(4096, 'w'));
    std::string db = path("z/retail.db");
    LogCapture log;
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    EXPECT_EQ(tlx_close_db(), 0);
    EXPECT_TRUE(log.contains("tlx_restore_org_db: start tlx_restore_org_db"));
    EXPECT_EQ(db_version(db), "21120601");
    EXPECT_EQ(schema_of(db), expected_schema());
    EXPECT_EQ(tlx_test::query_one(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(tlx_test::query_column(path("z/mobile.db"), "select VERSION from DB_VERSION"),
              std::vector<std::string>{"19120901"});
    // The half-written temporary file must not survive either, although it was there before the
    // open began.
    EXPECT_FALSE(tlx::file_exists(db + ".tmp"));
    EXPECT_FALSE(tlx::file_exists(path("z/mobile.db.tmp")));
}

TEST(Provisioning, AtomicWriteReplacesWholeOrLeavesTheOldFile) {
    std::string file = path("atomic/file.bin");
    tlx::make_folders(tlx::dir_part(file));
    // Writes once to a new path and once over an existing file. The two contents differ in length
    // and letters, so a mixture of old and new bytes would fail the comparison.
    ASSERT_TRUE(tlx::write_file_atomically(file, "old"));
    ASSERT_TRUE(tlx::write_file_atomically(file, std::string(100000, 'n')));
    EXPECT_EQ(tlx::read_whole_file(file), std::string(100000, 'n'));
    EXPECT_FALSE(tlx::file_exists(file + ".tmp"));
    // A folder at the path cannot be replaced: nothing changes, nothing is
    // left behind, and the template install says so.
    std::string folder = path("atomic/folder");
    // Writing a file inside creates the folder and makes it non-empty, so a rename onto it cannot
    // succeed.
    tlx_test::write_file("atomic/folder/keep", "k");
    LogCapture log;
    EXPECT_FALSE(tlx::install_database_template(folder, "bytes", "test_install"));
    EXPECT_TRUE(log.contains("test_install: Can not create file(" + folder + ")"));
    EXPECT_TRUE(tlx::folder_exists(folder));
    EXPECT_FALSE(tlx::file_exists(folder + ".tmp"));
}

TEST(Provisioning, BareFileNameLivesInTheCurrentDirectory) {
    std::string cwd = path("cwd");
    ASSERT_EQ(tlx::make_folders(cwd), 0);
    // The working directory belongs to the whole process, so the old one is saved here and
    // restored before the results are looked at.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    // EXPECT, not ASSERT, from here to the chdir back: a failed open must not leave the process in
    // the test's folder.
    EXPECT_EQ(tlx_open_dbU8("retail.db"), 0);
    EXPECT_EQ(tlx_close_db(), 0);
    EXPECT_EQ(chdir(saved), 0);
    EXPECT_EQ(db_version(path("cwd/retail.db")), "21120601");
    EXPECT_TRUE(tlx::file_exists(path("cwd/mobile.db")));
    // For a bare file name data_dir() points to the DB folder, yet opening such a database must
    // not create that folder.
    EXPECT_EQ(tlx::data_dir("retail.db"), path("DB"));
    EXPECT_FALSE(tlx::folder_exists(path("DB")));
}

// ---- Upgrade chain ------------------------------------------------------------

TEST(Upgrade, StepsAreTheDatedHistoryEachEndingWithItsVersion) {
    std::vector<int> versions;
    for (const auto& step : tlx::upgrade_dated_steps()) {
        // The version update must be the last statement of its step. A step that stops earlier
        // then leaves its version unwritten, which the tests below use to see which steps
        // completed.
        versions.push_back(step.version);
        ASSERT_FALSE(step.statements.empty());
        EXPECT_EQ(std::string(step.statements.back()),
                  "update DB_VERSION set VERSION = " + std::to_string(step.version));
    }
    EXPECT_EQ(versions, kDatedVersions);
    EXPECT_EQ(tlx::kCurrentDbVersion, kDatedVersions.back());
    const auto& base = tlx::upgrade_base_groups();
    // The base step ends by inserting 18121901, which is below the first dated version, 18122701,
    // so every dated step still counts as newer afterwards.
    ASSERT_EQ(base.size(), 17u);
    EXPECT_EQ(std::string(base.back().back()), "insert into DB_VERSION values(18121901)");
}

// Without a DB_VERSION table the base step runs and then every dated step;
// on a template database that yields the complete current schema.
TEST(Upgrade, WithoutVersionTableRunsBaseAndEveryStep) {
    std::string db = path("DB/retail.db");
    tlx::tlx_restore_org_db(db);
    Sql(db).exec("DROP TABLE DB_VERSION");
    LogCapture log;
    ASSERT_NE(tlx::db_open(db), nullptr);
    EXPECT_TRUE(log.contains("db_upgrade_db: no db version, upgrades it"));
    // With the table dropped there is no version to report, so the line that names the file's
    // version must be absent.
    EXPECT_FALSE(log.contains_prefix("db_upgrade_db: db file version("));
    EXPECT_EQ(tlx_test::query_column(db, "select VERSION from DB_VERSION"),
              std::vector<std::string>{"21120601"});
    // The template already held this row and the three face groups. The unchanged counts show that
    // running the base step over existing data adds no duplicates.
    EXPECT_EQ(tlx_test::query_one(db, "select count(*) from last_updated_time"), "1");
    EXPECT_EQ(tlx_test::query_one(db, "select count(*) from FACE_GROUP"), "3");
    EXPECT_EQ(schema_of(db), expected_schema());
}

// A stored version of 0 counts as none. On an empty database the base step
// builds what it can, and each dated step writes its version unless one of
// its statements fails (three alter or index tables the base step does not
// create).
TEST(Upgrade, VersionZeroRunsBaseThenEveryDatedStepThatSucceeds) {
    // The template is deliberately not used: the file holds only DB_VERSION with a 0 and the
    // version log, so missing tables make some steps fail.
    std::string db = path("DB/retail.db");
    tlx::make_folders(tlx::dir_part(db));
    Sql(db).exec(std::string("CREATE TABLE [DB_VERSION]([VERSION] INT NOT NULL);"
                             "insert into DB_VERSION values(0);") +
                 kVersionLog);
    LogCapture log;
    ASSERT_NE(tlx::db_open(db), nullptr);
    EXPECT_TRUE(log.contains("db_upgrade_db: db file version(0), module version(21120601)"));
    EXPECT_TRUE(log.contains("db_upgrade_db: no db version, upgrades it"));
    // The three exceptions are the steps that stop at their first statement and so never reach
    // their version update. The steps after each of them still run, up to 21120601.
    EXPECT_EQ(version_log(db), versions_after(0, {19011501, 20021501, 21100401}));
    // Exactly one row may be left. The steps update DB_VERSION without a WHERE clause, so an old 0
    // row kept beside the inserted one would show up here as a second 21120601.
    EXPECT_EQ(tlx_test::query_column(db, "select VERSION from DB_VERSION"),
              std::vector<std::string>{"21120601"});
    // Base step: its tables and rows.
    EXPECT_EQ(tlx_test::query_column(db, "select version from last_updated_time"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(tlx_test::query_column(
                  db,
                  "select FACE_GROUP_ID || FACE_GROUP_DISPNAME || FACE_GROUP_DISPCOLOR "
                  "from FACE_GROUP order by rowid"),
              (std::vector<std::string>{"10000Unknown#000000", "0Authorized#000000",
                                        "1Unauthorized#000000"}));
    for (const char* table :
         {"CAMERA_INFO", "HEATMAP_REGION_INFO", "summary_heatmap_day", "summary_heatmap_hour",
          "summary_heatmap_month", "FACE_ENROLL_PIC", "FACE_EXTRA_DATA"})
        EXPECT_TRUE(has_table(db, table)) << table;
    // FACE_DATA comes with the template, not with the base step, so reaching the current version
    // does not by itself mean a complete database.
    EXPECT_FALSE(has_table(db, "FACE_DATA"));
    // Each failed statement is logged with the step it stopped.
    EXPECT_TRUE(log.contains("db_upgrade_db: step(19011501) stopped at statement 1"));
    EXPECT_TRUE(log.contains("db_upgrade_db: step(20021501) stopped at statement 1"));
    EXPECT_TRUE(log.contains("db_upgrade_db: step(21100401) stopped at statement 1"));
    EXPECT_TRUE(log.contains_prefix("db_upgrade_db: DB Error: "));
}

TEST(Upgrade, From19111401RunsOnlyLaterSteps) {
    std::string db = path("DB/retail.db");
    tlx::tlx_restore_org_db(db);
    {
        // A database that went through the steps up to 19111401 in its time.
        Sql old(db);
        // Runs by hand the steps after the template, 19030501 up to and including 19111401, so
        // that the file stands where such a database would.
        for (const auto& step : tlx::upgrade_dated_steps())
            if (step.version > kTemplateVersion && step.version <= 19111401)
                for (const char* statement : step.statements) old.exec(statement);
        EXPECT_EQ(old.one("select VERSION from DB_VERSION"), "19111401");
        old.exec("DROP TABLE COUNTER_DEVICE_INFO");  // shows that step 19030501 does not run again
        // Added after the steps run by hand, so the log holds only the versions that db_open
        // writes.
        old.exec(kVersionLog);
    }
    LogCapture log;
    ASSERT_NE(tlx::db_open(db), nullptr);
    EXPECT_TRUE(log.contains("db_upgrade_db: db file version(19111401), module version(21120601)"));
    EXPECT_FALSE(log.contains("db_upgrade_db: no db version, upgrades it"));
    EXPECT_FALSE(log.contains_prefix("db_upgrade_db: DB Error"));
    // These are the eight versions from 20010101 to 21120601. The dropped COUNTER_DEVICE_INFO
    // staying absent confirms that no earlier step ran again.
    EXPECT_EQ(version_log(db), versions_after(19111401));
    EXPECT_EQ(db_version(db), "21120601");
    EXPECT_FALSE(has_table(db, "COUNTER_DEVICE_INFO"));
    EXPECT_TRUE(has_table(db, "HUMAN_COUNTER_REGION_INFO"));
}

TEST(Upgrade, CurrentVersionLogsOnceAndRunsNoStatement) {
    std::string db = path("DB/retail.db");
    make_current_db(db);
    // The test opens its own connection and calls db_upgrade_db on it directly, so the trace sees
    // that call's statements and nothing from the rest of an open.
    tlx::CppSQLite3DB conn;
    conn.open(db.c_str());
    std::vector<std::string> traced;
    // SQLite calls this hook as a statement starts to run and passes the statement itself. The
    // lambda captures nothing because a plain C function pointer is required; the list travels
    // through ctx.
    sqlite3_trace_v2(
        conn.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(
                sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        &traced);
    LogCapture log;
    EXPECT_EQ(tlx::db_upgrade_db(conn), 0);
    // A current database costs one read: no transaction, no update and no schema check may appear
    // in the trace.
    EXPECT_EQ(traced, std::vector<std::string>{"select * from DB_VERSION limit 1"});
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "db_upgrade_db: db file version(21120601), module version(21120601)"});
}

TEST(Upgrade, NewerVersionIsLeftUnchanged) {
    std::string db = path("DB/retail.db");
    make_current_db(db);
    Sql(db).exec(std::string("update DB_VERSION set VERSION = 22010101;") + kVersionLog);
    // Taken after the version log was added, so its table and trigger are in both texts and the
    // comparison shows only what db_open changes.
    std::string before = schema_of(db);
    ASSERT_NE(tlx::db_open(db), nullptr);
    // 22010101 is above the module's 21120601. The stored number must neither be lowered nor any
    // step run, as the empty version log confirms.
    EXPECT_EQ(db_version(db), "22010101");
    EXPECT_TRUE(version_log(db).empty());
    EXPECT_EQ(schema_of(db), before);
}

// A column that already exists fails the first statement of step 20062201:
// that step's other statements and its version are skipped, the later steps
// still run and end at the current version.
TEST(Upgrade, StepWhoseFirstStatementFailsIsSkippedAlone) {
    std::string db = path("DB/retail.db");
    tlx::tlx_restore_org_db(db);
    Sql(db).exec(std::string("alter table OOS_ALARM_LOG add SNAPSHOT_PATH NVARCHAR(260);") +
                 kVersionLog);
    LogCapture log;
    ASSERT_NE(tlx::db_open(db), nullptr);
    // Only 20062201 is absent from the log; 20062401 and the later versions follow, so one failed
    // step does not end the chain.
    EXPECT_EQ(version_log(db), versions_after(kTemplateVersion, {20062201}));
    EXPECT_EQ(db_version(db), "21120601");
    // SNAPSHOT_PATH2 belongs to the same step but comes after the failed statement, so it is not
    // added. The QUEUE_LOG column comes from a different step and is there.
    EXPECT_FALSE(has_column(db, "OOS_ALARM_LOG", "SNAPSHOT_PATH2"));
    EXPECT_TRUE(has_column(db, "QUEUE_LOG", "SNAPSHOT_PATH"));
    EXPECT_TRUE(log.contains(
        "db_upgrade_db: DB Error: SQLITE_ERROR, SQLITE_ERROR[1]: duplicate column name: "
        "SNAPSHOT_PATH"));
    EXPECT_TRUE(log.contains("db_upgrade_db: step(20062201) stopped at statement 1"));
}

// ---- Database switch ------------------------------------------------------------

TEST(Switch, SetsMainDataAsideAndPutsItBack) {
    // Starts from a main database with a marker, a picture and an old master address, so each part
    // can be followed through both switches.
    std::string db = path("DB/retail.db");
    open_and_close(db);
    put_marker(db, "main");
    tlx_test::write_file("DB/enroll_pic/a.jpg", "A");
    tlx_test::write_file("retail.ini", "[MASTER-CONN]\naddr = old\n[OTHER]\nkeep = 1\n");

    // Type 1 without a CONF section: set aside, template restored, keys emptied.
    tlx_test::write_file("db_switch.ini", "[CMD]\ntype = 1\n");
    {
        LogCapture log;
        open_and_close(db);
        EXPECT_TRUE(log.contains("tlx_restore_org_db: start tlx_restore_org_db"));
    }
    EXPECT_FALSE(tlx::file_exists(path("db_switch.ini")));
    // The marker moved with the renamed file, while the database now at the main path is new and
    // lacks it, though it is at the current version.
    EXPECT_TRUE(has_marker(path("DB/retail.db.slave"), "main"));
    EXPECT_FALSE(has_marker(db, "main"));
    EXPECT_EQ(db_version(db), "21120601");
    // The pictures follow the database into a folder of their own, and an empty enroll_pic takes
    // their place.
    EXPECT_EQ(tlx::read_whole_file(path("DB/enroll_pic_slave/a.jpg")), "A");
    EXPECT_TRUE(tlx::folder_exists(path("DB/enroll_pic")));
    EXPECT_FALSE(tlx::file_exists(path("DB/enroll_pic/a.jpg")));
    for (const char* key : kMasterConnKeys) {
        // The expected value is an empty string, not "<no key>": keys are written empty, including
        // those the ini file did not have before. The old address must be gone too.
        EXPECT_EQ(ini_value("retail.ini", "MASTER-CONN", key), "") << key;
    }
    EXPECT_EQ(ini_value("retail.ini", "OTHER", "keep"), "1");

    // Type 0 with a CONF section: the set-aside copy comes back.
    tlx_test::write_file("DB/enroll_pic/slave_time.jpg", "S");
    tlx_test::write_file("db_switch.ini",
                         "[CMD]\ntype = 0\n[CONF]\ntype = 1\naddr = 10.0.0.2\nport = 5150\n"
                         "username = admin\npassword = 0a1b2c\n");
    open_and_close(db);
    // The request is deleted once it has been carried out; if it stayed, the next open would
    // switch again.
    EXPECT_FALSE(tlx::file_exists(path("db_switch.ini")));
    EXPECT_TRUE(has_marker(db, "main"));
    // The copy is moved back, not duplicated, so no .slave file remains.
    EXPECT_FALSE(tlx::file_exists(path("DB/retail.db.slave")));
    EXPECT_EQ(tlx::read_whole_file(path("DB/enroll_pic/a.jpg")), "A");
    // Putting the pictures back replaces the whole folder. A picture added while the main data was
    // set aside is not merged in.
    EXPECT_FALSE(tlx::file_exists(path("DB/enroll_pic/slave_time.jpg")));
    EXPECT_FALSE(tlx::folder_exists(path("DB/enroll_pic_slave")));
    EXPECT_EQ(ini_value("retail.ini", "MASTER-CONN", "type"), "1");
    EXPECT_EQ(ini_value("retail.ini", "MASTER-CONN", "addr"), "10.0.0.2");
    EXPECT_EQ(ini_value("retail.ini", "MASTER-CONN", "port"), "5150");
    EXPECT_EQ(ini_value("retail.ini", "MASTER-CONN", "username"), "admin");
    EXPECT_EQ(ini_value("retail.ini", "MASTER-CONN", "password"), "0a1b2c");
}

TEST(Switch, OtherTypeOnlyOpensTheDatabaseAndDeletesTheRequest) {
    std::string db = path("DB/retail.db");
    open_and_close(db);
    put_marker(db, "main");
    tlx_test::write_file("DB/enroll_pic/a.jpg", "A");
    // Written without spaces around the equals sign and compared as raw text at the end, so even a
    // rewrite with the same values would be noticed. The request's CONF section must be ignored
    // for this type.
    const std::string ini_text = "[MASTER-CONN]\naddr=old\n";
    tlx_test::write_file("retail.ini", ini_text);
    tlx_test::write_file("db_switch.ini", "[CMD]\ntype = 5\n[CONF]\naddr = new\n");
    LogCapture log;
    open_and_close(db);
    EXPECT_FALSE(tlx::file_exists(path("db_switch.ini")));
    // Once by the switch, once by the open itself.
    EXPECT_EQ(log.count("db_upgrade_db: db file version(21120601), module version(21120601)"), 2u);
    EXPECT_TRUE(has_marker(db, "main"));
    EXPECT_FALSE(tlx::file_exists(path("DB/retail.db.slave")));
    EXPECT_FALSE(tlx::folder_exists(path("DB/enroll_pic_slave")));
    EXPECT_TRUE(tlx::file_exists(path("DB/enroll_pic/a.jpg")));
    EXPECT_EQ(tlx::read_whole_file(path("retail.ini")), ini_text);
}

// A switch whose source is missing keeps the target: neither the main data
// nor the set-aside copy is lost, and a missing database still gets the
// complete template at the next step of open.
TEST(Switch, MissingSourceLosesNothing) {
    struct Case {
        int type;
        std::string dir;
        std::string present_db;    // a database that exists before the switch
        std::string present_pics;  // a picture folder that exists before
    };
    // Type 0 takes the .slave copy as its source and type 1 the main database. Each row provides
    // only the other one, so the source is missing. Separate folders keep the two runs apart.
    const Case cases[] = {
        {0, "DB0", "retail.db", "enroll_pic"},
        {1, "DB1", "retail.db.slave", "enroll_pic_slave"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::string db = path(c.dir + "/retail.db");
        // For type 0 this is the main database itself, which must stay in place. For type 1 it is
        // the set-aside copy, which must not be overwritten or lost.
        std::string kept = path(c.dir + "/" + c.present_db);
        make_current_db(kept);
        put_marker(kept, "kept");
        tlx_test::write_file(c.dir + "/" + c.present_pics + "/p.jpg", "P");
        tlx_test::write_file("db_switch.ini", "[CMD]\ntype = " + std::to_string(c.type) + "\n");
        open_and_close(db);
        EXPECT_FALSE(tlx::file_exists(path("db_switch.ini")));
        EXPECT_TRUE(has_marker(kept, "kept"));
        EXPECT_EQ(tlx::read_whole_file(path(c.dir + "/" + c.present_pics + "/p.jpg")), "P");
        EXPECT_EQ(db_version(db), "21120601");
        // Since the base step does not create FACE_DATA, finding it shows that the database came
        // from the template and was not built up from an empty file.
        EXPECT_TRUE(has_table(db, "FACE_DATA"));
    }
    // Nothing at all: the open still provisions a complete database.
    tlx_test::write_file("db_switch.ini", "[CMD]\ntype = 0\n");
    // Neither a main database nor a set-aside copy exists in DB2, so the switch has nothing to
    // move and the open that follows must provide everything.
    std::string db = path("DB2/retail.db");
    open_and_close(db);
    EXPECT_EQ(schema_of(db), expected_schema());
}

// Rows that live only in the write-ahead log of the set-aside copy come back
// with it.
TEST(Switch, WalAndShmMoveWithTheDatabase) {
    std::string db = path("DB/retail.db");
    std::string slave = path("DB/retail.db.slave");
    open_and_close(db);
    make_current_db(slave);
    {
        Sql s(slave);
        // Normally the last connection to close copies the log into the database and removes the
        // -wal and -shm files. Turning that off leaves the new row in the -wal file alone.
        ASSERT_EQ(sqlite3_db_config(s.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
        s.exec("PRAGMA journal_mode=WAL");
        s.rows("insert into DEVICE_INFO(DEVICE_ID, DEVICE_NAME) values(?, 'marker')", {"wal-only"});
    }
    // Without these two files the rest would prove nothing, so the test stops here if they are not
    // there.
    ASSERT_TRUE(tlx::file_exists(slave + "-wal"));
    ASSERT_TRUE(tlx::file_exists(slave + "-shm"));
    // Kept for a byte comparison after the move. It has to be read now, because the switch takes
    // the file away.
    std::string slave_wal = tlx::read_whole_file(slave + "-wal");
    tlx_test::write_file("db_switch.ini", "[CMD]\ntype = 0\n");
    // The switch alone, then the full open.
    tlx::handle_db_switch(db, false);
    EXPECT_FALSE(tlx::file_exists(slave + "-wal"));
    EXPECT_FALSE(tlx::file_exists(slave + "-shm"));
    // The log must arrive unchanged beside the main database. A log left over from the previous
    // main database, or a newly made one, would lose the row.
    EXPECT_EQ(tlx::read_whole_file(db + "-wal"), slave_wal);
    EXPECT_TRUE(tlx::file_exists(db + "-shm"));
    open_and_close(db);
    EXPECT_TRUE(has_marker(db, "wal-only"));
}

TEST(Switch, RequestWhileOpenIsKeptForTheNextOpen) {
    std::string db = path("DB/retail.db");
    // The engine stays open while the request is written. The second open must return 0 and leave
    // both the request and the files alone, since they are in use.
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    tlx_test::write_file("db_switch.ini", "[CMD]\ntype = 1\n");
    {
        LogCapture log;
        EXPECT_EQ(tlx_open_dbU8(db.c_str()), 0);
        EXPECT_TRUE(log.contains(
            "handle_db_switch: engine is open, switch request kept for the next open"));
    }
    EXPECT_TRUE(tlx::file_exists(path("db_switch.ini")));
    EXPECT_FALSE(tlx::file_exists(path("DB/retail.db.slave")));
    // Only after this close can the request take effect; the next open sets the main database
    // aside and deletes the request.
    EXPECT_EQ(tlx_close_db(), 0);

    open_and_close(db);
    EXPECT_FALSE(tlx::file_exists(path("db_switch.ini")));
    EXPECT_TRUE(tlx::file_exists(path("DB/retail.db.slave")));
}
