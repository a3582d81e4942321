// Suspect alarms through the exported entry points: rows and summaries per
// alarm type (a second type in one period gets a row of its own, also in a
// database whose summary keys predate the alarm type), the batched retention
// cut including a full batch within one second, and the picture of every
// alarm that is not stored.
#include "records/suspect/suspect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::query_column;
using tlx_test::query_one;
using tlx_test::wait_until;

namespace {

// Stores the year as an offset from 1900 and the month from 0, so August 2023 becomes 123 and 7.
// Seconds and tm_isdst stay 0, and the weekday is used as given, without a check against the date.
TlxTime at(int year, int mon, int mday, int hour, int min, int wday) {
    TlxTime t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_wday = wday;
    return t;
}

// The snapshot path is copied into an array inside the record, so the argument may be a temporary
// such as "". The copy stops one short of the array size, and the memset guarantees the
// terminator; a longer path would be cut.
SuspectRecordA record_a(int alarm_type, const TlxTime& t, const std::string& snapshot) {
    SuspectRecordA r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.device_id, "dev-s", sizeof r.device_id);
    r.cam_idx = 4;
    r.alarm_type = alarm_type;
    r.time = t;
    std::strncpy(r.snapshot, snapshot.c_str(), sizeof r.snapshot - 1);
    return r;
}

// Opening is split from SetUp so that a test can close the database, change or inspect the file,
// and open the same path again within one test.
class Suspect : public ::testing::Test {
  protected:
    void SetUp() override { open(); }
    // Resumes writing first, as a test may end early while the writer is still paused.
    void TearDown() override {
        tlx_pause_resume_db_write(0);
        tlx_close_db();
    }
    // When called from a test body, a failed assertion here leaves only this function and the test
    // carries on; during SetUp it makes gtest skip the body.
    void open() {
        auto cfg = std::make_shared<tlx::Config>();
        cfg->device_id = "dev-s";
        tlx::publish_config(cfg);
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    }
    std::vector<std::string> rows(const std::string& sql) { return query_column(db_, sql); }
    std::string one(const std::string& sql) { return query_one(db_, sql); }
    std::string picture(const std::string& name) {
        tlx_test::write_file(name, "jpeg");
        return tlx_test::path(name);
    }
    // Waits for an exact row count, so it has to be given the total in the table, including rows
    // stored earlier in the same test.
    bool logged(int alarms) {
        return wait_until(
            [&] { return one("select count(*) from SUSPECT_LOG") == std::to_string(alarms); });
    }
    // Runs SQL on the engine's connection, as the writer would.
    void engine_sql(const std::string& sql) {
        // The connection is shared with the writer thread, so the lock is held for as long as the
        // statement runs.
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        tlx::engine().connection->execDML(sql.c_str());
    }
    // Rows straight into SUSPECT_LOG: (timestamp, picture) pairs.
    void seed(const std::vector<std::pair<int, std::string>>& seeded) {
        // Goes around the command queue and the writer, so no summary rows appear for these
        // alarms.
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        tlx::CppSQLite3DB& db = *tlx::engine().connection;
        // One transaction around the loop: otherwise SQLite would commit each of up to 2500
        // inserts separately, which is far slower.
        db.execDML("begin transaction");
        // LOCAL_TIME is the same constant in every row, so the retention tests depend on
        // UTC_TIMESTAMP alone for age.
        tlx::CppSQLite3Statement st = db.compileStatement(
            "insert into SUSPECT_LOG(DEVICE_ID, CAM_IDX, UTC_TIMESTAMP, LOCAL_TIME, "
            "SNAPSHOT_PATH, ALARM_TYPE) values('dev-s', 0, ?, '2020-01-01 00:00:00', ?, 1)");
        for (const auto& [ts, pic] : seeded) {
            st.bind(1, ts);
            st.bind(2, pic.c_str());
            st.execDML();
        }
        db.execDML("commit");
    }
    int remaining() { return std::stoi(one("select count(*) from SUSPECT_LOG")); }

    std::string db_ = tlx_test::path("retail.db");
};

// Neither date nor device is selected, so the result is unambiguous only while a test keeps to one
// device, camera and day.
const char kHourRows[] =
    "select dim_hour || '|' || dim_alarm_type || '|' || sum_count from summary_suspect_hour "
    "order by dim_hour, dim_alarm_type";
const char kDayRows[] =
    "select date_time || '|' || dim_alarm_type || '|' || sum_count from summary_suspect_day "
    "order by dim_alarm_type";
const char kMonthRows[] =
    "select dim_year || '-' || dim_month || '-' || dim_quarter || '|' || dim_alarm_type || '|' "
    "|| sum_count from summary_suspect_month order by dim_alarm_type";

TEST_F(Suspect, EachAlarmTypeIsCountedInRowsOfItsOwn) {
    LogCapture log;
    std::string p1 = picture("s1.jpg");
    SuspectRecordA a1 = record_a(1, at(2023, 8, 14, 10, 5, 1), p1);
    SuspectRecordA a2 = record_a(1, at(2023, 8, 14, 10, 20, 1), "");
    SuspectRecordA a3 = record_a(2, at(2023, 8, 14, 10, 30, 1), "");  // second type, same hour
    SuspectRecordA a4 = record_a(1, at(2023, 8, 14, 14, 0, 1), "");
    for (const SuspectRecordA* r : {&a1, &a2, &a3}) ASSERT_EQ(tlx_suspect_record_updateA(r), 0);

    SuspectRecordW w4;
    std::memset(&w4, 0, sizeof w4);
    // The accented letter is one UTF-16 unit but two bytes, c3 a9, in UTF-8, so the stored path
    // shows whether the wide variant converts its text. The byte counts below therefore come from
    // the UTF-16 size times two.
    std::u16string id = u"dev-s", pic = u"/snap/caf\u00e9.jpg";
    std::memcpy(w4.device_id, id.data(), id.size() * 2);
    std::memcpy(w4.snapshot, pic.data(), pic.size() * 2);
    w4.cam_idx = a4.cam_idx;
    w4.alarm_type = a4.alarm_type;
    w4.time = a4.time;
    ASSERT_EQ(tlx_suspect_record_updateW(&w4), 0);
    ASSERT_TRUE(logged(4));

    EXPECT_EQ(rows("select DEVICE_ID || '|' || CAM_IDX || '|' || ALARM_TYPE || '|' || LOCAL_TIME "
                   "|| '|' || SNAPSHOT_PATH from SUSPECT_LOG order by rowid"),
              (std::vector<std::string>{"dev-s|4|1|2023-08-14 10:05:00|" + p1,
                                        "dev-s|4|1|2023-08-14 10:20:00|",
                                        "dev-s|4|2|2023-08-14 10:30:00|",
                                        "dev-s|4|1|2023-08-14 14:00:00|/snap/caf\xc3\xa9.jpg"}));
    // 10:05 and 10:20 share the type 1 row of hour 10, 10:30 opens a type 2 row in that same hour,
    // and 14:00 gets a row of its own. Per day and month this folds into 3 of type 1 and 1 of type
    // 2.
    EXPECT_EQ(rows(kHourRows), (std::vector<std::string>{"10|1|2", "10|2|1", "14|1|1"}));
    EXPECT_EQ(rows(kDayRows), (std::vector<std::string>{"2023-08-14|1|3", "2023-08-14|2|1"}));
    EXPECT_EQ(rows(kMonthRows), (std::vector<std::string>{"2023-8-3|1|3", "2023-8-3|2|1"}));
    // If the key lacked the alarm type, the type 2 row for hour 10 would collide with the type 1
    // row already there, and the hour update would fail with a database error.
    EXPECT_FALSE(log.contains_prefix("tlx_update_summary_hour_suspect: DB Error"));
    EXPECT_TRUE(tlx::file_exists(p1));  // a stored alarm keeps its picture
    EXPECT_EQ(one("select version from last_updated_time"), "4");
}

TEST_F(Suspect, SummaryKeysOfAnOlderDatabaseAreWidenedOnceWithRowsKept) {
    // An older file: the summary tables keyed without the alarm type, with a
    // counted row.
    tlx_close_db();
    // Runs while the engine is closed. The old key has four columns: device, camera, date and
    // hour. The inserted row stands for 5 alarms of type 1 at hour 10 on weekday 1.
    for (const char* sql :
         {"DROP TABLE summary_suspect_hour",
          "CREATE TABLE [summary_suspect_hour] ([device_id] [VARCHAR(40)] NOT NULL, [cam_idx] "
          "INT NOT NULL, [date_time] DATETIME NOT NULL, [dim_hour] INT NOT NULL, [dim_weekday] "
          "INT NOT NULL, [sum_count] INT NOT NULL DEFAULT 0, [dim_alarm_type] INT NOT NULL "
          "DEFAULT 0, CONSTRAINT [] PRIMARY KEY ([device_id], [cam_idx], [date_time], "
          "[dim_hour]))",
          "insert into summary_suspect_hour values('dev-s', 4, '2023-08-14', 10, 1, 5, 1)"}) {
        tlx_test::query_column(db_, sql);
    }
    // Has to exist before the open, because the widening is reported while the database is being
    // opened.
    LogCapture log;
    open();
    EXPECT_TRUE(
        log.contains("widen_suspect_summary_keys: add dim_alarm_type to the key of "
                     "summary_suspect_hour"));
    EXPECT_EQ(one("select pk from pragma_table_info('summary_suspect_hour') where name = "
                  "'dim_alarm_type'"),
              "5");

    // Same device, camera, day and hour as the old row but another type, which the old key would
    // have rejected. It must get its own row while the old count stays at 5.
    SuspectRecordA a = record_a(2, at(2023, 8, 14, 10, 45, 1), "");
    ASSERT_EQ(tlx_suspect_record_updateA(&a), 0);
    ASSERT_TRUE(logged(1));
    EXPECT_EQ(rows(kHourRows), (std::vector<std::string>{"10|1|5", "10|2|1"}));

    // Already widened: a later open leaves the tables alone.
    tlx_close_db();
    // Drops the message of the first open, which would otherwise satisfy the search below.
    log.clear();
    open();
    EXPECT_FALSE(log.contains_prefix("widen_suspect_summary_keys:"));
    EXPECT_EQ(rows(kHourRows), (std::vector<std::string>{"10|1|5", "10|2|1"}));
}

// A call handles up to 1000 rows and then deletes those older than the newest second it reached,
// leaving rows of that second for the next call, since more of them may lie beyond the batch.
TEST_F(Suspect, RecycleWorksInBatchesUpToTheNewestProcessedSecond) {
    std::vector<std::pair<int, std::string>> seeded;
    std::string first = picture("r1.jpg"), thousandth = picture("r1000.jpg"),
                last = picture("r2500.jpg");
    for (int ts = 1; ts <= 2500; ++ts) {
        // Three of the 2500 rows carry a picture: the oldest, the last of the first batch and the
        // newest. The rest have an empty path.
        std::string pic = ts == 1 ? first : ts == 1000 ? thousandth : ts == 2500 ? last : "";
        seeded.emplace_back(ts, pic);
    }
    seed(seeded);
    std::vector<int> left;
    for (int call = 0; call < 4; ++call) {
        ASSERT_EQ(tlx::tlx_suspect_recycle(3000), 0);
        left.push_back(remaining());
        if (call == 0) {
            EXPECT_FALSE(tlx::file_exists(first));
            EXPECT_FALSE(tlx::file_exists(thousandth));  // its row stays for the next call
            EXPECT_TRUE(tlx::file_exists(last));
        }
    }
    // The first call covers seconds 1 to 1000 and deletes 999 rows, leaving 1501. The second
    // covers 1000 to 1999 and deletes another 999, leaving 502. The third reaches 2500 and deletes
    // 501, leaving the newest row. The fourth finds just that row and keeps it, so repeated calls
    // settle at 1 and not 0.
    EXPECT_EQ(left, (std::vector<int>{1501, 502, 1, 1}));
    EXPECT_EQ(one("select UTC_TIMESTAMP from SUSPECT_LOG"), "2500");
    // The remaining row has outlived its picture: files are removed for the whole batch, including
    // rows that are kept.
    EXPECT_FALSE(tlx::file_exists(last));

    // Rows at or above the cut-off are never touched.
    std::string future = picture("future.jpg");
    seed({{5000, future}});
    // The cutoff equals the row's timestamp, so the row is not below it and keeps its picture as
    // well.
    ASSERT_EQ(tlx::tlx_suspect_recycle(5000), 0);
    EXPECT_TRUE(tlx::file_exists(future));
    EXPECT_EQ(one("select count(*) from SUSPECT_LOG where UTC_TIMESTAMP = 5000"), "1");
}

// With 1500 rows in second 100, the first batch of 1000 has no older second to delete. Removing
// only rows below its newest second would then make no progress on any call.
TEST_F(Suspect, RecycleFinishesWhenAFullBatchSharesOneSecond) {
    std::vector<std::pair<int, std::string>> seeded;
    std::vector<std::string> crowded;
    for (int i = 0; i < 1500; ++i) {
        // Gives a picture to rows 0, 300, 600, 900 and 1200, so files are spread across more than
        // one batch.
        std::string pic = i % 300 == 0 ? picture("c" + std::to_string(i) + ".jpg") : "";
        if (!pic.empty()) crowded.push_back(pic);
        seeded.emplace_back(100, pic);
    }
    for (int i = 0; i < 10; ++i) seeded.emplace_back(200, "");
    seed(seeded);

    std::vector<int> left;
    // Stops once the 10 rows of second 200 are left, and gives up after 10 calls so that a cut
    // without progress fails the comparison below and does not hang.
    for (int call = 0; call < 10 && (left.empty() || left.back() > 10); ++call) {
        ASSERT_EQ(tlx::tlx_suspect_recycle(300), 0);
        left.push_back(remaining());
    }
    // The first call removes 1000 of the 1510 rows and leaves 510. The second sees the other 500
    // together with the 10 newer ones, deletes below second 200 and leaves 10.
    EXPECT_EQ(left, (std::vector<int>{510, 10}));
    EXPECT_EQ(one("select count(*) from SUSPECT_LOG where UTC_TIMESTAMP = 100"), "0");
    for (const std::string& pic : crowded) EXPECT_FALSE(tlx::file_exists(pic)) << pic;
}

TEST_F(Suspect, AnAlarmThatIsNotStoredTakesItsPicture) {
    EXPECT_EQ(tlx_suspect_record_updateA(nullptr), 2);
    EXPECT_EQ(tlx_suspect_record_updateW(nullptr), 2);

    // The writer holds a first batch while paused; what follows waits in the queue.
    LogCapture log;
    tlx_pause_resume_db_write(1);
    SuspectRecordA filler = record_a(1, at(2023, 1, 1, 1, 0, 0), "");
    ASSERT_EQ(tlx_suspect_record_updateA(&filler), 0);
    // The pause message shows that the writer has reached its pause, so the alarm submitted next
    // stays in the queue until the close.
    ASSERT_TRUE(
        wait_until([&] { return log.contains("tlx_db_thread_proc: PAUSE Database Write"); }));
    std::string discarded = picture("discarded.jpg");
    SuspectRecordA queued = record_a(1, at(2023, 1, 1, 1, 0, 0), discarded);
    ASSERT_EQ(tlx_suspect_record_updateA(&queued), 0);

    // Queue full: dropped at intake, picture deleted at once.
    for (int i = 0; i < 2000 && !log.contains("tlx_cmd_queue_insert: Over db cmd queue size(500).");
         ++i)
        ASSERT_EQ(tlx_suspect_record_updateA(&filler), 0);
    std::string full = picture("full.jpg");
    SuspectRecordA refused = record_a(1, at(2023, 1, 1, 1, 0, 0), full);
    // The refusal is not visible in the result, which is 0 as for an accepted alarm; the deleted
    // picture shows it.
    EXPECT_EQ(tlx_suspect_record_updateA(&refused), 0);
    EXPECT_FALSE(tlx::file_exists(full));
    auto internal = std::make_unique<tlx::SuspectCommand>();
    internal->snapshot = picture("internal.jpg");
    // The internal entry point does report the full queue, with 9. Ownership of the command moves
    // into the call, so the check below rebuilds the path from its name and does not read it from
    // the command.
    EXPECT_EQ(tlx::suspect_submit(std::move(internal)), 9);
    EXPECT_FALSE(tlx::file_exists(tlx_test::path("internal.jpg")));

    // Discarded at close: the queued alarm's picture goes with it.
    EXPECT_TRUE(tlx::file_exists(discarded));
    tlx_pause_resume_db_write(0);
    tlx_close_db();
    EXPECT_FALSE(tlx::file_exists(discarded));

    // Executed on a closed connection.
    std::string closed_pic = picture("closed.jpg");
    tlx::CppSQLite3DB closed;
    tlx::SuspectCommand at_closed;
    at_closed.snapshot = closed_pic;
    // Returns 7 and also deletes the picture, unlike the queue statistics, where a closed
    // connection leaves the file in place.
    EXPECT_EQ(tlx::tlx_suspect_record_update8(closed, at_closed), 7);
    EXPECT_FALSE(tlx::file_exists(closed_pic));
    // The engine was closed above, so recycling has no open connection to work on.
    EXPECT_EQ(tlx::tlx_suspect_recycle(0), 7);

    // A database error while writing the row.
    open();
    // Removing the table under the running engine makes the next insert fail inside the writer.
    engine_sql("DROP TABLE SUSPECT_LOG");
    log.clear();
    std::string failed = picture("failed.jpg");
    SuspectRecordA lost = record_a(3, at(2023, 1, 1, 1, 0, 0), failed);
    ASSERT_EQ(tlx_suspect_record_updateA(&lost), 0);
    // Waits for the picture to vanish, because no row will ever appear and logged() would query a
    // table that no longer exists.
    ASSERT_TRUE(wait_until([&] { return !tlx::file_exists(failed); }));
    EXPECT_TRUE(log.contains_prefix("tlx_suspect_record_update8: DB Error: "));
}

}  // namespace
