// The export into a real PostgreSQL server the test starts: what travels and
// in which types, changed rows carried in place, repeated passes idempotent,
// tracking that restarts copying whole, credentials kept out of the log.
#include "export/export.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/crypto/crypto.h"
#include "core/db/db.h"
#include "core/util/util.h"
#include "records/summary/face_summary.h"
#include "support/pg_server.h"
#include "support/records.h"
#include "support/support.h"
#include "tallyra.h"

namespace {

using tlx_test::pg_one;
using tlx_test::PgServer;

// A provisioned engine database with a few rows of each exported kind.
class Export : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!server.missing().empty()) GTEST_SKIP() << server.missing();
        ASSERT_TRUE(server.running()) << server.error();
        db = tlx_test::path("DB/retail.db");
        tlx_test::open_as(db, "shop-1");
        tlx_close_db();
        sql("insert into summary_hour(device_id, cam_idx, date_time, dim_hour, dim_weekday, "
            "dim_age, dim_gender, sum_face, sum_visitor, sum_amount) values "
            "('shop-1', 0, '2024-05-17', 10, 5, 20, 1, 3, 2, 12.34), "
            "('shop-2', 1, '2024-05-17', 11, 5, 30, 2, 1, 1, 0)");
        sql("insert into QUEUE_LOG(DEVICE_ID, CAM_IDX, QUEUE_IDX, ALARM_TYPE, QUEUE_LENGTH, "
            "UTC_TIMESTAMP, LOCAL_TIME) values ('shop-1', 2, 0, 1, 7, 1715940000, "
            "'2024-05-17 12:00:00'), ('shop-1', 2, 0, 1, 7, 1715940000, '2024-05-17 12:00:00')");
        sql("insert into POS_TRANSACTION(DEVICE_ID, ENTRY_ID, FACE_ID, FACE_UUID, AMOUNT, "
            "INSERT_TIME) values ('shop-1', 0, '0', 'u', 19.99, '2024-05-17 12:01:02')");
        sql("insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
            "UTC_TIMESTAMP, LOCAL_TIME, SNAPSHOT_PATH, FACE_FEATURES) values ('shop-1', 0, '1', "
            "'u', 1715940000, '2024-05-17 12:00:00', '/pics/a.jpg', x'0102')");
        req.db_path = db;
        req.url = server.url();
    }
    void sql(const std::string& s) {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(h, s.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err << "\n"
                                                                                 << s;
        sqlite3_free(err);
        sqlite3_close(h);
    }
    // The summary upsert of an hour of 2024-05-17 (a Friday) on conn, as the
    // engine's writers and the tlx2_ connections run it.
    static void hour_add(tlx::CppSQLite3DB& conn, const char* device, int cam, int hour, int age,
                         int gender, int faces, int visitors, float amount) {
        struct tm t = {};
        t.tm_year = 124;
        t.tm_mon = 4;
        t.tm_mday = 17;
        t.tm_hour = hour;
        t.tm_wday = 5;
        t.tm_yday = 137;
        tlx::tlx_update_summary_hour_face(&conn, device, cam, age, gender, 0, t, amount, faces,
                                          visitors, 0);
    }
    void hour_add(const char* device, int cam, int hour, int age, int gender, int faces,
                  int visitors, float amount) {
        tlx::CppSQLite3DB conn;
        conn.open(db.c_str());
        conn.setBusyTimeout(5000);
        hour_add(conn, device, cam, hour, age, gender, faces, visitors, amount);
    }
    tlx::ExportCounts pass(int32_t want = 0) {
        tlx::ExportCounts c;
        EXPECT_EQ(tlx::export_pass(req, &c), want);
        return c;
    }
    std::string diff() { return tlx_test::export_diff(db, server.url(), "tallyra"); }
    std::string pg(const std::string& q) { return pg_one(server.url(), q); }

    // Made by the first test, not at start-up: listing the tests starts no
    // server.
    static PgServer& shared_server() {
        if (!server_) server_ = std::make_unique<PgServer>();
        return *server_;
    }
    static std::unique_ptr<PgServer> server_;
    PgServer& server = shared_server();
    std::string db;
    tlx::ExportRequest req;
};

std::unique_ptr<PgServer> Export::server_;

TEST_F(Export, FirstPassCopiesEveryTableInMappedTypes) {
    // Before any export the database holds no tracking at all.
    const char* objects = "select count(*) from sqlite_master where name like 'tlx_export%'";
    EXPECT_EQ(tlx_test::query_one(db, objects), "0");
    tlx::ExportCounts c = pass();
    EXPECT_NE(tlx_test::query_one(db, objects), "0");
    EXPECT_EQ(c.tables, c.full_tables);
    EXPECT_EQ(diff(), "");
    // Types: money numeric, local times timestamp, UTC seconds timestamptz.
    struct Case {
        const char* table;
        const char* column;
        const char* type;
    } cases[] = {
        {"summary_hour", "sum_amount", "numeric"},
        {"summary_hour", "date_time", "timestamp without time zone"},
        {"summary_hour", "sum_face", "bigint"},
        {"queue_log", "utc_timestamp", "timestamp with time zone"},
        {"pos_transaction", "amount", "numeric"},
        {"pos_detail", "device_id", "text"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(pg(std::string("select data_type from information_schema.columns where "
                                 "table_schema = 'tallyra' and table_name = '") +
                     k.table + "' and column_name = '" + k.column + "'"),
                  k.type)
            << k.table << "." << k.column;
    EXPECT_EQ(pg("select sum_amount from tallyra.summary_hour where device_id = 'shop-1'"),
              "12.34");
    EXPECT_EQ(pg("select utc_timestamp at time zone 'UTC' from tallyra.queue_log limit 1"),
              "2024-05-17 10:00:00");
    // Two equal log rows stay two rows: the engine's rowid tells them apart.
    EXPECT_EQ(pg("select count(*) from tallyra.queue_log"), "2");
    // Every roll-up kind is there; the face log only when asked for.
    for (const char* t : {"summary_day", "summary_month", "summary_queue_hour",
                          "summary_people_counter_day", "summary_heatmap_month", "sys_log",
                          "device_info", "camera_info", "oos_alarm_log", "suspect_log"})
        EXPECT_EQ(pg(std::string("select to_regclass('tallyra.") + t + "') is not null"), "t") << t;
    EXPECT_EQ(pg("select to_regclass('tallyra.face_recognition_log') is null"), "t");
    EXPECT_EQ(pg("select to_regclass('tallyra.summary_face_data') is null"), "t");
    EXPECT_EQ(pg("select count(distinct position) from tallyra.tallyra_export_state"), "1");
}

TEST_F(Export, ChangedRowsTravelAndRepeatedPassesChangeNothing) {
    pass();
    // A late record adds to an hour already exported, a new hour appears,
    // an alarm gets its end.
    hour_add("shop-1", 0, 10, 20, 1, 5, 0, 0.5f);
    hour_add("shop-1", 0, 13, 20, 1, 0, 0, 0);
    sql("update QUEUE_LOG set QUEUE_LENGTH = 9 where rowid = 1");
    tlx::ExportCounts c = pass();
    EXPECT_EQ(c.full_tables, 0);
    EXPECT_EQ(c.rows, 3);  // the changed and new rows only
    EXPECT_EQ(diff(), "");
    EXPECT_EQ(pg("select sum_face || ' ' || sum_amount from tallyra.summary_hour where device_id "
                 "= 'shop-1' and dim_hour = 10"),
              "8 12.84");
    // Nothing changed: nothing sent, nothing doubled.
    c = pass();
    EXPECT_EQ(c.rows, 0);
    EXPECT_EQ(pg("select count(*) from tallyra.summary_hour"), "3");
    // A pass whose rows the server committed but whose clean-up in the
    // engine never ran (killed in between) sends them again; the upserts
    // leave the figures as they were.
    sql("insert into tlx_export_inflight select t.id, h.rowid from summary_hour h, "
        "tlx_export_tracked t "
        "where t.tbl = 'summary_hour'");
    c = pass();
    EXPECT_EQ(c.rows, 3);
    EXPECT_EQ(diff(), "");
    // The sets keep nothing a pass does not still need.
    EXPECT_EQ(tlx_test::query_one(db,
                                  "select (select count(*) from tlx_export_pending) + (select "
                                  "count(*) from tlx_export_inflight)"),
              "0");
}

TEST_F(Export, TrackingRestartedOrDatabaseReplacedCopiesWhole) {
    pass();
    // Triggers gone (and changes made meanwhile): the next pass sets them up
    // again and copies the table whole.
    sql("drop view tlx_export_on_summary_hour");
    sql("update summary_hour set sum_visitor = 40 where device_id = 'shop-2'");
    tlx::ExportCounts c = pass();
    EXPECT_EQ(c.full_tables, 1);
    EXPECT_EQ(diff(), "");
    // Tracking removed and the database rebuilt: another log, every table
    // copied whole.
    ASSERT_EQ(tlx_export_untrack(db.c_str()), TLX_OK);
    EXPECT_EQ(tlx_test::query_one(db,
                                  "select count(*) from sqlite_master where name like "
                                  "'tlx_export%'"),
              "0");
    sql("update summary_hour set sum_visitor = 41 where device_id = 'shop-2'");
    c = pass();
    EXPECT_EQ(c.full_tables, c.tables);
    EXPECT_EQ(diff(), "");
}

// Two servers (here two schemas) fed from one database in turn: each pass
// into the other one finds the changes taken and copies whole; both stay
// exact.
TEST_F(Export, TwoTargetsInTurnEachStayExact) {
    tlx::ExportRequest other = req;
    other.schema = "second";
    for (int round = 0; round < 2; ++round) {
        sql("update summary_hour set sum_face = sum_face + 1 where device_id = 'shop-1'");
        tlx::ExportCounts c = pass();
        EXPECT_EQ(c.full_tables, c.tables);
        sql("update summary_hour set sum_face = sum_face + 1 where device_id = 'shop-2'");
        EXPECT_EQ(tlx::export_pass(other, &c), 0);
        EXPECT_EQ(c.full_tables, c.tables);
        EXPECT_EQ(tlx_test::export_diff(db, server.url(), "second"), "");
    }
    pass();
    EXPECT_EQ(diff(), "");
    // The same target again: only what changed travels.
    hour_add("shop-2", 1, 11, 30, 2, 1, 0, 0);
    tlx::ExportCounts c = pass();
    EXPECT_EQ(c.full_tables, 0);
    EXPECT_EQ(c.rows, 1);
    EXPECT_EQ(diff(), "");
}

// Values the server cannot take in the column's type travel as NULL; a row
// whose key cannot be given is left out, and the rest of its table travels.
TEST_F(Export, ValuesTheServerCannotTake) {
    sql("insert into QUEUE_LOG(DEVICE_ID, CAM_IDX, QUEUE_IDX, UTC_TIMESTAMP, LOCAL_TIME, "
        "QUEUE_LENGTH) values ('shop-3', 1, 0, 1715940001, '2024-02-30 10:00:00', 'seven'), "
        "('shop-4', 1, 0, 1715940002, 'noon', 4)");
    sql("insert into summary_hour(device_id, cam_idx, date_time, dim_hour, dim_weekday) values "
        "('shop-5', 0, 'not a time', 10, 5)");
    sql("insert into POS_TRANSACTION(DEVICE_ID, ENTRY_ID, FACE_ID, FACE_UUID, AMOUNT, "
        "INSERT_TIME) values ('shop-6', 0, '0', 'u\x01\xff', 'lots', '2024-05-17 12:01:02')");
    pass();
    struct Case {
        const char* query;
        const char* want;
    } cases[] = {
        {"select local_time is null, queue_length is null from tallyra.queue_log where device_id "
         "= 'shop-3'",
         "t|t"},
        {"select local_time is null, queue_length from tallyra.queue_log where device_id = "
         "'shop-4'",
         "t|4"},
        {"select count(*) from tallyra.summary_hour where device_id = 'shop-5'", "0"},
        {"select count(*) from tallyra.summary_hour", "2"},
        {"select amount is null from tallyra.pos_transaction where device_id = 'shop-6'", "t"},
    };
    for (const Case& k : cases) EXPECT_EQ(pg(k.query), k.want) << k.query;
}

// The roll-ups are noted by the summary upsert on whatever connection runs
// it. A connection open before tracking was set up elsewhere learns of it
// at its next write (the schema changed under its statement): that write
// went unnoted, so the table is copied whole once; later writes travel
// alone. Tracking removed elsewhere costs the connection nothing.
TEST_F(Export, AConnectionLearnsOfTrackingSetUpOrRemovedElsewhere) {
    tlx::CppSQLite3DB conn;
    conn.open(db.c_str());
    conn.setBusyTimeout(5000);
    hour_add(conn, "shop-1", 0, 10, 20, 1, 1, 0, 0);  // nothing tracked yet
    pass();
    hour_add(conn, "shop-1", 0, 10, 20, 1, 1, 0, 0);
    tlx::ExportCounts c = pass();
    EXPECT_EQ(c.full_tables, 1);
    EXPECT_EQ(diff(), "");
    hour_add(conn, "shop-1", 0, 10, 20, 1, 1, 0, 0);
    c = pass();
    EXPECT_EQ(c.full_tables, 0);
    EXPECT_EQ(c.rows, 1);
    EXPECT_EQ(diff(), "");
    EXPECT_EQ(pg("select sum_face from tallyra.summary_hour where device_id = 'shop-1' and "
                 "dim_hour = 10"),
              "6");
    ASSERT_EQ(tlx_export_untrack(db.c_str()), TLX_OK);
    hour_add(conn, "shop-1", 0, 10, 20, 1, 1, 0, 0);
    EXPECT_EQ(tlx_test::query_one(db,
                                  "select sum_face from summary_hour where device_id = "
                                  "'shop-1' and dim_hour = 10"),
              "7");
}

TEST_F(Export, FaceLogOnRequestWithPathsButNoFeatures) {
    req.with_face_log = true;
    pass();
    EXPECT_EQ(pg("select snapshot_path from tallyra.face_recognition_log"), "/pics/a.jpg");
    EXPECT_EQ(pg("select count(*) from information_schema.columns where table_name = "
                 "'face_recognition_log' and column_name = 'face_features'"),
              "0");
    EXPECT_EQ(diff(), "");
    // Without the flag again its tracking goes: its rows cost nothing more.
    req.with_face_log = false;
    pass();
    EXPECT_EQ(tlx_test::query_one(db,
                                  "select count(*) from sqlite_master where name like "
                                  "'tlx_export_%FACE_RECOGNITION_LOG'"),
              "0");
}

// The face log has no insert trigger: a pass sends the rows above the mark
// it keeps on the server, the rows another program changed in place, and
// the whole table once when its rowids were handed out anew. Each case
// starts in a schema of its own (first pass whole), changes the log, and
// looks at the second pass.
TEST_F(Export, FaceLogFollowedByItsRowidMark) {
    req.with_face_log = true;
    // A new face record: its face id never seen before.
    const std::string add =
        "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
        "UTC_TIMESTAMP, LOCAL_TIME) values ('shop-1', 0, lower(hex(randomblob(8))), 'u', "
        "1715941000, '2024-05-17 12:30:00')";
    sql(add);
    sql(add);
    // Another face, at the second of the newest row: put at a rowid sent
    // before, it must not pass for the row sent there.
    const std::string other =
        "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
        "UTC_TIMESTAMP, LOCAL_TIME) select 'shop-1', 0, 'other', 'w', UTC_TIMESTAMP, LOCAL_TIME "
        "from FACE_RECOGNITION_LOG where rowid = (select max(rowid) from FACE_RECOGNITION_LOG)";
    const std::string newest = "(select max(rowid) from FACE_RECOGNITION_LOG)";
    struct Case {
        const char* name;
        std::string change;
        bool whole;
        int64_t rows;  // -1: the whole table
    } cases[] = {
        {"appended", add + "; " + add, false, 2},
        {"changed in place",
         "update FACE_RECOGNITION_LOG set SNAPSHOT_PATH = '/pics/b.jpg' "
         "where rowid = 1",
         false, 1},
        {"oldest taken by retention",
         "delete from FACE_RECOGNITION_LOG where rowid = (select min(rowid) from "
         "FACE_RECOGNITION_LOG); " +
             add,
         false, 1},
        // The log has indexes: VACUUM keeps its rowids, nothing is copied
        // again.
        {"vacuumed", "vacuum; " + add, false, 1},
        {"rewritten with lower rowids",
         "delete from FACE_RECOGNITION_LOG where rowid = (select min(rowid) from "
         "FACE_RECOGNITION_LOG); create temporary table k as select * from FACE_RECOGNITION_LOG "
         "order by rowid; delete from FACE_RECOGNITION_LOG; insert into FACE_RECOGNITION_LOG "
         "select * from k order by rowid; " +
             add + "; " + add,
         true, -1},
        {"newest replaced at its rowid",
         "delete from FACE_RECOGNITION_LOG where rowid = " + newest + "; " + other, true, -1},
        {"emptied and refilled below the mark",
         "delete from FACE_RECOGNITION_LOG; " + add + "; " + add, true, -1},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        req.schema = "mark_" + std::to_string(n++);
        pass();
        sql(k.change);
        tlx::ExportCounts c = pass();
        EXPECT_EQ(c.full_tables, k.whole ? 1 : 0);
        EXPECT_EQ(c.rows, k.rows >= 0 ? k.rows
                                      : std::stoll(tlx_test::query_one(
                                            db, "select count(*) from FACE_RECOGNITION_LOG")));
        // Every row of the engine is on the server as it stands; rows
        // retention took stay there.
        std::string d = tlx_test::export_diff(db, server.url(), req.schema);
        EXPECT_EQ(d.find("only in the engine"), std::string::npos) << d;
        EXPECT_EQ(pg_one(server.url(), "select mark_rowid from " + req.schema +
                                           ".tallyra_export_state where table_name = "
                                           "'face_recognition_log'"),
                  tlx_test::query_one(db, "select max(rowid) from FACE_RECOGNITION_LOG"));
        EXPECT_EQ(pass().rows, 0);
    }
}

// A database and a server set up when the face log still had an insert
// trigger: the trigger goes, the server's state gains the mark, the log is
// copied whole once and followed by its mark from then on.
TEST_F(Export, FaceLogInsertTriggerOfAnEarlierSetUpRemoved) {
    req.with_face_log = true;
    pass();
    sql("create trigger tlx_export_ai_FACE_RECOGNITION_LOG after insert on "
        "FACE_RECOGNITION_LOG begin insert or ignore into tlx_export_pending(tbl, rid) "
        "select id, new.rowid from tlx_export_tracked where tbl = 'FACE_RECOGNITION_LOG'; end");
    pg_one(server.url(),
           "alter table tallyra.tallyra_export_state drop column mark_rowid, drop "
           "column mark_row");
    sql("insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, UTC_TIMESTAMP, "
        "LOCAL_TIME) values ('shop-1', 0, '2', 'v', 1715940100, '2024-05-17 12:01:40')");
    tlx::ExportCounts c = pass();
    EXPECT_EQ(c.full_tables, 1);
    EXPECT_EQ(diff(), "");
    EXPECT_EQ(tlx_test::query_one(db,
                                  "select group_concat(name) from sqlite_master where type = "
                                  "'trigger' and name like 'tlx_export_%FACE_RECOGNITION_LOG'"),
              "tlx_export_au_FACE_RECOGNITION_LOG");
    sql("insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, UTC_TIMESTAMP, "
        "LOCAL_TIME) values ('shop-1', 0, '3', 'v', 1715940200, '2024-05-17 12:03:20')");
    c = pass();
    EXPECT_EQ(c.full_tables, 0);
    EXPECT_EQ(c.rows, 1);
    EXPECT_EQ(diff(), "");
    EXPECT_EQ(tlx_test::query_one(db, "select count(*) from tlx_export_pending"), "0");
}

TEST_F(Export, CredentialsFromEachSourceAndNeverInTheLog) {
    tlx_test::LogCapture log;
    std::string bare = server.url(false);
    // No password anywhere: refused.
    tlx_test::set_env("PGPASSFILE", tlx_test::path("none").c_str());
    req.url = bare;
    pass(-1);
    // PGPASSFILE.
    tlx_test::write_file("pgpass",
                         "127.0.0.1:*:*:tallyra:" + std::string(PgServer::kPassword) + "\n");
    chmod(tlx_test::path("pgpass").c_str(), 0600);
    tlx_test::set_env("PGPASSFILE", tlx_test::path("pgpass").c_str());
    pass();
    tlx_test::set_env("PGPASSFILE", tlx_test::path("none").c_str());
    // retail.ini, enciphered.
    std::string ini = tlx::read_whole_file(tlx_test::path("retail.ini"));
    tlx_test::write_file("retail.ini", ini + "\n[EXPORT]\npassword=" +
                                           tlx::encipher_config_value(PgServer::kPassword) + "\n");
    tlx::ExportRequest r;
    r.db_path = db;
    r.url = bare;
    tlx::read_export_settings(r);
    EXPECT_EQ(r.password, PgServer::kPassword);
    EXPECT_EQ(tlx::export_pass(r, nullptr), 0);
    // The URL's own password, and through the exported entry point.
    TlxExportCounts out{};
    EXPECT_EQ(tlx_export_pass(db.c_str(), server.url().c_str(), 0, &out), TLX_OK);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(PgServer::kPassword), std::string::npos) << line;
    EXPECT_TRUE(log.contains_prefix("export_pass: connected to 127.0.0.1:"));
}

TEST_F(Export, BadRequestsAndUnreachableServers) {
    struct Case {
        const char* db;
        const char* url;
        uint32_t flags;
        int32_t want;
    } cases[] = {
        {nullptr, "postgresql://x@127.0.0.1/db", 0, TLX_ERR_INVALID_ARG},
        {"x.db", nullptr, 0, TLX_ERR_INVALID_ARG},
        {"x.db", "postgresql://x@127.0.0.1/db", 0x80, TLX_ERR_INVALID_ARG},
        {"x.db", "mysql://x@127.0.0.1/db", 0, TLX_ERR_INVALID_ARG},
        {"/nonexistent/retail.db", "postgresql://x@127.0.0.1/db", 0, TLX_ERR_OPEN_FAILED},
    };
    for (const Case& k : cases)
        EXPECT_EQ(tlx_export_pass(k.db, k.url, k.flags, nullptr), k.want) << (k.url ? k.url : "");
    // A port nobody listens on fails the pass; nothing is marked exported.
    int32_t rc =
        tlx_export_pass(db.c_str(), "postgresql://tallyra@127.0.0.1:1/postgres", 0, nullptr);
    EXPECT_EQ(rc, TLX_ERR_FAILED);
    req.schema = "Bad-Name";
    pass(2);
    EXPECT_EQ(tlx_export_start(db.c_str(), server.url().c_str(), 0, 0), TLX_ERR_INVALID_ARG);
}

TEST_F(Export, ContinuousExportFollowsChanges) {
    ASSERT_EQ(tlx_export_start(db.c_str(), server.url().c_str(), 1, 0), TLX_OK);
    EXPECT_EQ(tlx_export_start(db.c_str(), server.url().c_str(), 1, 0), TLX_ERR_FAILED);
    ASSERT_TRUE(tlx_test::wait_until([&] { return tlx::export_passes_done() >= 1; }));
    hour_add("shop-2", 1, 11, 30, 2, 0, 76, 0);
    EXPECT_TRUE(tlx_test::wait_until([&] {
        return pg("select sum_visitor from tallyra.summary_hour where device_id = 'shop-2'") ==
               "77";
    }));
    EXPECT_EQ(tlx_export_stop(), TLX_OK);
    EXPECT_EQ(diff(), "");
}

// The example queries of docs/warehouse.md run on an export and give the
// figures of the rows above.
TEST_F(Export, WarehousePageQueriesRun) {
    sql("insert into summary_day(device_id, cam_idx, date_time, dim_weekday, sum_visitor, "
        "sum_transaction_count) values ('shop-1', 0, '2024-05-17', 5, 8, 2)");
    sql("insert into summary_queue_day(device_id, cam_idx, queue_idx, date_time, dim_weekday, "
        "dim_alarm_type, sum_count) values ('shop-1', 2, 0, '2024-05-17', 5, 1, 3)");
    sql("insert or replace into DEVICE_INFO(DEVICE_ID, DEVICE_NAME) values ('shop-1', 'Shop One')");
    pass();
    std::string page = tlx::read_whole_file(std::string(TLX_DOCS_DIR) + "/warehouse.md");
    std::vector<std::string> results;
    for (size_t at = page.find("```sql\n"); at != std::string::npos;
         at = page.find("```sql\n", at)) {
        at += 7;
        size_t end = page.find("```", at);
        std::vector<std::string> rows = tlx_test::pg_rows(server.url(), page.substr(at, end - at));
        results.push_back(rows.empty() ? "" : rows[0]);
    }
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], "Shop One|2024-05-17|8");
    EXPECT_EQ(results[1].substr(0, 24), "shop-1|2024-05-17|0.2500");
    EXPECT_EQ(results[2], "shop-1|2024-05-13|3|NULL");
}

}  // namespace
