// Queue statistics through the exported entry points: classification at,
// below and above each threshold, the alarm rows and summary figures per
// alarm type, the picture of a sample without alarm, the retention cut and
// the refusals.
#include "records/queue/queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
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

// Shifts the calendar values into the struct tm convention: 2023 is stored as 123 and May as 4.
// Seconds and tm_isdst stay 0 from the memset. The weekday is taken as passed and never checked
// against the date, which lets a test supply one that disagrees with it.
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

// Computes the expected timestamp with mktime, which reads the fields as local time, so the
// expectations follow the time zone of the machine running the tests. mktime ignores tm_wday on
// input, so leaving that field out changes nothing.
long long utc_of(const TlxTime& t) {
    struct tm c;
    std::memset(&c, 0, sizeof c);
    c.tm_year = t.tm_year;
    c.tm_mon = t.tm_mon;
    c.tm_mday = t.tm_mday;
    c.tm_hour = t.tm_hour;
    c.tm_min = t.tm_min;
    c.tm_sec = t.tm_sec;
    c.tm_isdst = t.tm_isdst;
    return static_cast<long long>(mktime(&c));
}

// The tests fill this by position, each measured value directly before its threshold: {5, 5, 10,
// 20, 7} is a length of 5 against 5, a checkout of 10 against 20, and a wait of 7, which has no
// threshold.
struct Sample {
    int queue_length, max_queue_length, checkout_sec, max_checkout_sec, waiting_sec;
};

// The record keeps the snapshot pointer itself, not a copy of the text, so the caller's string has
// to outlive the update call. A null pointer is passed through unchanged.
QueueStatRecordA record_a(const Sample& s, const TlxTime& t, const char* snapshot) {
    QueueStatRecordA r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.device_id, "dev-q", sizeof r.device_id);
    r.cam_idx = 2;
    r.queue_idx = 1;
    r.queue_length = s.queue_length;
    r.max_queue_length = s.max_queue_length;
    r.checkout_sec = s.checkout_sec;
    r.max_checkout_sec = s.max_checkout_sec;
    r.waiting_sec = s.waiting_sec;
    r.time = t;
    r.snapshot = snapshot;
    return r;
}

class QueueStat : public ::testing::Test {
  protected:
    // The configuration is published before the database is opened, with the same device id as the
    // records carry. If the open fails, the fatal assertion makes gtest skip the test body, though
    // TearDown still runs.
    void SetUp() override {
        auto cfg = std::make_shared<tlx::Config>();
        cfg->device_id = "dev-q";
        tlx::publish_config(cfg);
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    }
    void TearDown() override {
        // Writing is resumed before the close because a test that pauses it may stop at a failed
        // assertion before its own resume.
        tlx_pause_resume_db_write(0);
        tlx_close_db();
    }
    std::vector<std::string> rows(const std::string& sql) { return query_column(db_, sql); }
    std::string one(const std::string& sql) { return query_one(db_, sql); }
    std::string picture(const std::string& name) {
        tlx_test::write_file(name, "jpeg");
        return tlx_test::path(name);
    }
    // Waits until the type-0 hour rows have counted this many samples.
    bool counted(int samples) {
        // Type 0 counts a sample whether or not it raised an alarm, so its sum equals the number
        // of samples processed, while types 1 and 2 would miss or double some. The coalesce turns
        // the NULL that sum gives over no rows into 0.
        return wait_until([&] {
            return one("select coalesce(sum(sum_count), 0) from summary_queue_hour where "
                       "dim_alarm_type = 0") == std::to_string(samples);
        });
    }

    std::string db_ = tlx_test::path("retail.db");
};

// A fragment that starts with the concatenation operator: the caller puts a select and its key
// columns in front and the from clause behind. In "10|2|0|4|16|61|26" the part from the third
// field on comes from here: type 0, 4 samples, length 16, checkout 61, waiting 26.
const char kSummary[] =
    "|| '|' || dim_alarm_type || '|' || sum_count || '|' || sum_queue_length || '|' || "
    "sum_checkout_time || '|' || sum_waiting_time";

TEST_F(QueueStat, SamplesAreClassifiedAgainstBothThresholdsInclusively) {
    // The figures expected below follow from the four samples. Type 0 adds them all: lengths
    // 5+4+6+1 = 16, checkouts 10+20+30+1 = 61, waits 7+8+9+2 = 26. Type 1 takes the first and
    // third: 5+6 = 11, 10+30 = 40, 7+9 = 16. Type 2 takes the second and third: 4+6 = 10, 20+30 =
    // 50, 8+9 = 17.
    std::string at_length = picture("q1.jpg"), at_checkout = picture("q2.jpg"),
                over_both = picture("q3.jpg"), under = picture("q4.jpg");
    TlxTime t1 = at(2023, 5, 9, 10, 5, 2);
    // The hour rows are still expected to show weekday 2, so a differing weekday must neither open
    // a second row nor replace the stored value.
    TlxTime t4 = at(2023, 5, 9, 10, 40, 6);  // same hour, another weekday in the tm
    // length at its threshold; checkout at its threshold; over both; under both.
    QueueStatRecordA a1 = record_a({5, 5, 10, 20, 7}, t1, at_length.c_str());
    QueueStatRecordA a2 =
        record_a({4, 5, 20, 20, 8}, at(2023, 5, 9, 10, 10, 2), at_checkout.c_str());
    QueueStatRecordA a4 = record_a({1, 5, 1, 20, 2}, t4, under.c_str());
    ASSERT_EQ(tlx_queue_stat_updateA(&a1), 0);
    ASSERT_EQ(tlx_queue_stat_updateA(&a2), 0);

    // The wide variant carries the same sample layout with UTF-16 texts.
    QueueStatRecordW w3;
    std::memset(&w3, 0, sizeof w3);
    std::u16string id = u"dev-q";
    // Copies two bytes per UTF-16 unit without the terminator, which the memset above has already
    // supplied.
    std::memcpy(w3.device_id, id.data(), id.size() * 2);
    // Held in a named variable because w3.snapshot points into its buffer until the update call is
    // made.
    std::u16string pic3 = tlx::utf8_to_utf16(over_both);
    w3.cam_idx = 2;
    w3.queue_idx = 1;
    w3.queue_length = 6;
    w3.max_queue_length = 5;
    w3.checkout_sec = 30;
    w3.max_checkout_sec = 20;
    w3.waiting_sec = 9;
    w3.time = at(2023, 5, 9, 10, 20, 2);
    w3.snapshot = reinterpret_cast<const tlx_wchar*>(pic3.c_str());
    ASSERT_EQ(tlx_queue_stat_updateW(&w3), 0);
    ASSERT_EQ(tlx_queue_stat_updateA(&a4), 0);
    // The rows are written by another thread after the update calls return, so reading the tables
    // without this wait would race with it.
    ASSERT_TRUE(counted(4));

    // The third sample is over both thresholds and yields two rows with the same figures and
    // picture, type 1 first. The fourth is under both and yields none.
    EXPECT_EQ(rows("select ALARM_TYPE || '|' || QUEUE_LENGTH || '|' || CHECKOUT_TIME || '|' || "
                   "WAITING_TIME || '|' || SNAPSHOT_PATH from QUEUE_LOG order by rowid"),
              (std::vector<std::string>{"1|5|10|7|" + at_length, "2|4|20|8|" + at_checkout,
                                        "1|6|30|9|" + over_both, "2|6|30|9|" + over_both}));
    EXPECT_EQ(one("select DEVICE_ID || '|' || CAM_IDX || '|' || QUEUE_IDX || '|' || "
                  "UTC_TIMESTAMP || '|' || LOCAL_TIME from QUEUE_LOG order by rowid limit 1"),
              "dev-q|2|1|" + std::to_string(utc_of(t1)) + "|2023-05-09 10:05:00");

    // Every table holds one row per alarm type with the same figures.
    EXPECT_EQ(
        rows(std::string("select dim_hour || '|' || dim_weekday ") + kSummary +
             " from summary_queue_hour order by dim_alarm_type"),
        (std::vector<std::string>{"10|2|0|4|16|61|26", "10|2|1|2|11|40|16", "10|2|2|2|10|50|17"}));
    EXPECT_EQ(rows(std::string("select date_time ") + kSummary +
                   " from summary_queue_day order by dim_alarm_type"),
              (std::vector<std::string>{"2023-05-09|0|4|16|61|26", "2023-05-09|1|2|11|40|16",
                                        "2023-05-09|2|2|10|50|17"}));
    EXPECT_EQ(rows(std::string("select dim_year || '-' || dim_month || '-' || dim_quarter ") +
                   kSummary + " from summary_queue_month order by dim_alarm_type"),
              (std::vector<std::string>{"2023-5-2|0|4|16|61|26", "2023-5-2|1|2|11|40|16",
                                        "2023-5-2|2|2|10|50|17"}));
    EXPECT_EQ(one("select device_id || '|' || cam_idx || '|' || queue_idx from "
                  "summary_queue_month limit 1"),
              "dev-q|2|1");

    // Only the sample without alarm lost its picture.
    EXPECT_TRUE(tlx::file_exists(at_length));
    EXPECT_TRUE(tlx::file_exists(at_checkout));
    EXPECT_TRUE(tlx::file_exists(over_both));
    EXPECT_FALSE(tlx::file_exists(under));
    EXPECT_EQ(one("select version from last_updated_time"), "4");
}

// The comparison is "at or above", so 0 against a threshold of 0 counts as reached for length and
// checkout alike.
TEST_F(QueueStat, ZeroThresholdsMakeEverySampleAnAlarmOfBothTypes) {
    QueueStatRecordA a = record_a({0, 0, 0, 0, 0}, at(2023, 1, 2, 8, 0, 1), nullptr);
    ASSERT_EQ(tlx_queue_stat_updateA(&a), 0);
    ASSERT_TRUE(counted(1));
    // A null snapshot must be stored as empty text: in SQLite, concatenating a NULL column would
    // make the whole result NULL instead of "1|".
    EXPECT_EQ(rows("select ALARM_TYPE || '|' || SNAPSHOT_PATH from QUEUE_LOG order by 1"),
              (std::vector<std::string>{"1|", "2|"}));
    // One sample gives three day rows, for types 0, 1 and 2.
    EXPECT_EQ(one("select count(*) from summary_queue_day"), "3");
}

TEST_F(QueueStat, RecycleRemovesOnlyRowsBelowTheCutoffWithTheirPictures) {
    std::string old_pic = picture("old.jpg"), edge_pic = picture("edge.jpg"),
                new_pic = picture("new.jpg");
    TlxTime old_t = at(2020, 1, 1, 9, 0, 3), edge_t = at(2021, 6, 1, 9, 0, 2),
            new_t = at(2022, 6, 1, 9, 0, 3);
    // Length 9 is over 5 and checkout 1 is under 20, so every sample is a type 1 alarm with one
    // log row and keeps its picture. The three fall in different hours, and each adds a type 0 and
    // a type 1 hour row, which makes the 6 counted at the end.
    for (auto [t, pic] : {std::pair{old_t, &old_pic}, {edge_t, &edge_pic}, {new_t, &new_pic}}) {
        QueueStatRecordA a = record_a({9, 5, 1, 20, 0}, t, pic->c_str());
        ASSERT_EQ(tlx_queue_stat_updateA(&a), 0);
    }
    ASSERT_TRUE(counted(3));

    LogCapture log;
    // The cutoff equals the timestamp of the middle row. That row and its picture must survive,
    // which pins the comparison to strictly below.
    EXPECT_EQ(tlx::tlx_queue_recycle(utc_of(edge_t)), 0);
    EXPECT_EQ(
        rows("select UTC_TIMESTAMP from QUEUE_LOG order by 1"),
        (std::vector<std::string>{std::to_string(utc_of(edge_t)), std::to_string(utc_of(new_t))}));
    EXPECT_FALSE(tlx::file_exists(old_pic));
    EXPECT_TRUE(tlx::file_exists(edge_pic));
    EXPECT_TRUE(tlx::file_exists(new_pic));
    EXPECT_TRUE(log.contains("tlx_queue_recycle: unlink " + old_pic));
    EXPECT_TRUE(log.contains("tlx_queue_recycle: Recycle data old than utc_timestamp(" +
                             std::to_string(utc_of(edge_t)) + ") success"));
    // Summaries are not part of the cut.
    EXPECT_EQ(one("select count(*) from summary_queue_hour"), "6");
}

TEST_F(QueueStat, RefusalsAndAClosedDatabase) {
    EXPECT_EQ(tlx_queue_stat_updateA(nullptr), 2);
    EXPECT_EQ(tlx_queue_stat_updateW(nullptr), 2);

    // A full queue drops the sample and leaves its picture with the caller.
    LogCapture log;
    // With the writer paused, the commands pile up until the queue reaches its limit.
    tlx_pause_resume_db_write(1);
    // Below both thresholds and without a picture, so the fillers that are written later add no
    // alarm rows and touch no files.
    QueueStatRecordA filler = record_a({0, 5, 0, 20, 0}, at(2023, 1, 1, 1, 0, 0), nullptr);
    // Runs until the log reports a full queue instead of counting to 500, since the writer may
    // already have taken some commands out. The cap of 2000 turns a missing message into a failed
    // assertion, not an endless loop.
    for (int i = 0; i < 2000 && !log.contains("tlx_cmd_queue_insert: Over db cmd queue size(500).");
         ++i)
        ASSERT_EQ(tlx_queue_stat_updateA(&filler), 0);
    ASSERT_TRUE(log.contains("tlx_cmd_queue_insert: Over db cmd queue size(500)."));
    std::string kept = picture("kept.jpg");
    QueueStatRecordA dropped = record_a({1, 5, 1, 20, 0}, at(2023, 1, 1, 1, 0, 0), kept.c_str());
    // A dropped sample also returns 0, so the caller cannot tell it from an accepted one by the
    // result. The sample is under both thresholds, so executing it would have removed the picture;
    // the file staying in place fits a drop.
    EXPECT_EQ(tlx_queue_stat_updateA(&dropped), 0);
    EXPECT_TRUE(tlx::file_exists(kept));
    tlx_pause_resume_db_write(0);

    // Execution on a closed connection stores nothing and keeps the picture.
    tlx::CppSQLite3DB closed;
    tlx::QueueStatCommand cmd;
    cmd.device_id = "dev-q";
    cmd.snapshot = kept;
    // Calls the execution step directly on a connection that was never opened, bypassing the
    // queue, and expects 7.
    EXPECT_EQ(tlx::tlx_queue_stat_update8(closed, cmd), 7);
    EXPECT_TRUE(tlx::file_exists(kept));

    tlx_close_db();
    // Recycling uses the engine's own connection, which was closed just above, and gives the same
    // 7. TearDown then closes a second time.
    EXPECT_EQ(tlx::tlx_queue_recycle(0), 7);
}

}  // namespace
