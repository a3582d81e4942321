// Human counts through the exported entry points: hour, day and month sums,
// the change counter, region names, the day-total query for one device, the
// local alias and every device, and the refusals.
#include "records/human_counter/human_counter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/config.h"
#include "core/db/db.h"
#include "core/engine/engine.h"
#include "support/records.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::query_column;
using tlx_test::query_one;
using tlx_test::wait_until;

namespace {

// The id this machine goes by in the fixture: SetUp puts it in the ini file and in the published
// configuration, and the day-total queries must find it under the all-zero alias too.
const char* kLocal = "11111111-2222-3333-4444-555555555555";

// Minutes and seconds are 0, so counts in one hour carry the same time. The weekday is the
// caller's and has to match the expected rows.
TlxTime at(int year, int month, int day, int hour, int wday) {
    return tlx_test::caller_time(year, month, day, hour, 0, 0, wday, -1);
}

// The record is cleared first so that the copy, one byte shorter than the array, is sure to end in
// a zero.
HumanCountRecordA count_a(const char* device, int cam, int region, TlxTime t, int in, int out) {
    HumanCountRecordA r;
    memset(&r, 0, sizeof r);
    strncpy(r.device_id, device, sizeof r.device_id - 1);
    r.cam_idx = cam;
    r.region_idx = region;
    r.in = in;
    r.out = out;
    r.time = t;
    return r;
}

// Wide twin of count_a. Each byte becomes one 16-bit unit, which suits the ASCII ids used here; at
// most 63 are copied, so the cleared last unit ends the string.
HumanCountRecordW count_w(const char* device, int cam, int region, TlxTime t, int in, int out) {
    HumanCountRecordW r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; device[i] != '\0' && i < 63; ++i) r.device_id[i] = device[i];
    r.cam_idx = cam;
    r.region_idx = region;
    r.in = in;
    r.out = out;
    r.time = t;
    return r;
}

// Builds the date in struct tm terms, with years from 1900 and months from 0: 15 March 2024
// becomes 124, 2, 15. The weekday stays 0 whatever the date, so the expected totals hold only
// while the query goes by year, month and day.
struct tm day_of(int year, int month, int day) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 13;  // ignored by the query
    return t;
}

// Opens the engine under a known device id. Counts are queued and stored by the writer thread, so
// a test sends them, flushes, and then reads either the tables or the day-total query, which takes
// no database argument and needs the engine open.
class HumanCounterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Written before the open, so the ini file already holds the id when the engine starts.
        tlx_test::write_file("retail.ini", std::string("[GENERAL]\ndevice_id=") + kLocal + "\n");
        db_ = tlx_test::path("DB/retail.db");
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
        // Works on a copy and publishes it whole: the other settings keep their loaded values, and
        // the configuration object already in use is not changed under its readers.
        auto cfg = std::make_shared<tlx::Config>(*tlx::config());
        cfg->device_id = kLocal;
        tlx::publish_config(cfg);
    }
    void TearDown() override { tlx_close_db(); }

    // Batches apply in order: once a marker count is in, all before it are.
    void flush() {
        // The marker uses its own device id, so sums read by device are not touched. It does count
        // as an executed record and so adds one to the change counter.
        HumanCountRecordA marker = count_a("marker", 0, 0, at(2030, 1, 1, 0, 2), 1, 1);
        tlx_test::flush_with_marker(
            [&] { return tlx_human_count_record_updateA(&marker); }, db_,
            "select count(*) from summary_human_counter_day where device_id = 'marker'");
    }
    // The outputs start at -7, a value no expected total has. A query that reported success
    // without writing them would show up, also on a day whose right answer is 0 and 0.
    std::pair<int32_t, int32_t> totals(const char* device, int32_t cam, const struct tm& day) {
        int32_t in = -7, out = -7;
        EXPECT_EQ(tlx::tlx_query_summary_day_human_counter(device, cam, day, &in, &out), 0);
        return {in, out};
    }
    std::string db_;
};

// Stores counts that differ in camera, hour, day and device, then checks the three summary tables
// before asking the query for totals. Each group has its own size (units, tens, hundreds,
// thousands), so a wrong total hints at which records slipped in or fell out.
TEST_F(HumanCounterTest, CountsAddUpAndDayTotalsSelectDevicesAndCameras) {
    // 2024-03-15 is a Friday (5).
    TlxTime ten = at(2024, 3, 15, 10, 5);
    TlxTime eleven = at(2024, 3, 15, 11, 5);
    HumanCountRecordA a1 = count_a(kLocal, 0, 1, ten, 5, 2);
    HumanCountRecordW a2 = count_w(kLocal, 0, 1, ten, 3, 4);
    HumanCountRecordA a3 = count_a(kLocal, 0, 1, eleven, 1, 1);
    HumanCountRecordA b1 = count_a(kLocal, 2, 0, ten, 10, 20);
    // A count of 0 and 0 is still a record: it creates a row for camera 3 in the hour, day and
    // month tables.
    HumanCountRecordW zero = count_w(kLocal, 3, 0, ten, 0, 0);
    HumanCountRecordA other = count_a("dev-other", 0, 1, ten, 100, 200);
    // Accepted and executed like the others, so it moves the change counter, but its 1000s must
    // not appear in a total over all cameras.
    HumanCountRecordA bad_cam = count_a("dev-other", -1, 0, ten, 1000, 1000);
    // A day later but in the same month: camera 0 keeps 9 and 7 on the 15th, while the month adds
    // up to 9 + 50 = 59 and 7 + 60 = 67.
    HumanCountRecordA next_day = count_a(kLocal, 0, 1, at(2024, 3, 16, 9, 6), 50, 60);
    for (const HumanCountRecordA* r : {&a1, &a3, &b1, &other, &bad_cam, &next_day})
        ASSERT_EQ(tlx_human_count_record_updateA(r), 0);
    // The wide records go in after the narrow ones. Order does not matter for the sums: 5 + 3 = 8
    // in and 2 + 4 = 6 out at 10:00.
    ASSERT_EQ(tlx_human_count_record_updateW(&a2), 0);
    ASSERT_EQ(tlx_human_count_record_updateW(&zero), 0);
    flush();

    const std::string local = std::string("device_id = '") + kLocal + "'";
    EXPECT_EQ(query_column(db_,
                           "select cam_idx || ' ' || date_time || ' ' || dim_hour || ' ' || "
                           "dim_weekday || '|' || sum_in || ',' || sum_out from "
                           "summary_human_counter_hour where " +
                               local + " order by 1"),
              (std::vector<std::string>{"0 2024-03-15 10 5|8,6", "0 2024-03-15 11 5|1,1",
                                        "0 2024-03-16 9 6|50,60", "2 2024-03-15 10 5|10,20",
                                        "3 2024-03-15 10 5|0,0"}));
    EXPECT_EQ(query_column(db_,
                           "select cam_idx || ' ' || date_time || '|' || sum_in || ',' || "
                           "sum_out from summary_human_counter_day where " +
                               local + " order by 1"),
              (std::vector<std::string>{"0 2024-03-15|9,7", "0 2024-03-16|50,60",
                                        "2 2024-03-15|10,20", "3 2024-03-15|0,0"}));
    EXPECT_EQ(
        query_column(db_,
                     "select cam_idx || ' ' || dim_year || '-' || dim_month || ' q' || "
                     "dim_quarter || '|' || sum_in || ',' || sum_out from "
                     "summary_human_counter_month where " +
                         local + " order by 1"),
        (std::vector<std::string>{"0 2024-3 q1|59,67", "2 2024-3 q1|10,20", "3 2024-3 q1|0,0"}));
    // One increment per executed count, the marker included.
    EXPECT_EQ(query_one(db_, "select version from last_updated_time"), "9");

    struct tm day = day_of(2024, 3, 15);
    using Totals = std::pair<int32_t, int32_t>;
    // Camera 65535 selects all cameras of the device: 9 + 10 + 0 = 19 in and 7 + 20 + 0 = 27 out.
    EXPECT_EQ(totals(kLocal, 65535, day), Totals(19, 27));
    EXPECT_EQ(totals(kLocal, 2, day), Totals(10, 20));
    // The all-zero id stands for the local device, so it must give the same totals as kLocal.
    EXPECT_EQ(totals("00000000-0000-0000-0000-000000000000", 65535, day), Totals(19, 27));
    EXPECT_EQ(totals("00000000-0000-0000-0000-000000000000", 0, day), Totals(9, 7));
    // Every device: the row with a negative camera index never counts.
    EXPECT_EQ(totals("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", 65535, day), Totals(119, 227));
    // One camera index across devices: 9 + 100 in and 7 + 200 out.
    EXPECT_EQ(totals("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", 0, day), Totals(109, 207));
    EXPECT_EQ(totals("dev-other", 65535, day), Totals(100, 200));
    // A day without rows is a success with 0 and 0, not an error.
    EXPECT_EQ(totals(kLocal, 65535, day_of(2024, 3, 17)), Totals(0, 0));
    EXPECT_EQ(totals(kLocal, 65535, day_of(2024, 3, 16)), Totals(50, 60));
}

// Sends two names for the same device, camera and region; the second must take the place of the
// first instead of adding a row.
TEST_F(HumanCounterTest, RegionNameIsReplacedPerRegion) {
    for (const char* name : {"Entrance", "Main door"}) {
        // Allocated with new and not deleted here: once the insert succeeds, the command belongs
        // to the queue.
        auto* cmd = new tlx::HumanRegionInfoCommand;
        cmd->device_id = "dev-slave";
        cmd->cam_idx = 1;
        cmd->region_idx = 2;
        cmd->region_name = name;
        ASSERT_EQ(tlx::tlx_cmd_queue_insert({cmd, tlx::DB_CMD_HUMAN_COUNT_INFO}), 0);
    }
    flush();
    // Reads the whole table without a filter, so a leftover row for "Entrance" would fail the
    // test. The order of the two inserts decides which name stays.
    EXPECT_EQ(query_column(db_,
                           "select DEVICE_ID || ' ' || CAM_IDX || ' ' || REGION_IDX || ' ' || "
                           "REGION_NAME from HUMAN_COUNTER_REGION_INFO"),
              (std::vector<std::string>{"dev-slave 1 2 Main door"}));
}

// As the writer is paused, the queue fills to a known size and the refused count can be told from
// the stored ones by its 1000s.
TEST_F(HumanCounterTest, QueueFullDropsTheCount) {
    LogCapture logs;
    tlx_pause_resume_db_write(1);
    HumanCountRecordW one = count_w("dev-q", 0, 0, at(2024, 5, 6, 8, 1), 1, 2);
    ASSERT_EQ(tlx_human_count_record_updateW(&one), 0);
    // Until this line is logged the first count may still be in the queue, and then the 501 below
    // would not all fit.
    ASSERT_TRUE(
        wait_until([&] { return logs.contains("tlx_db_thread_proc: PAUSE Database Write"); }));
    for (int i = 0; i < 501; ++i) ASSERT_EQ(tlx_human_count_record_updateW(&one), 0);
    HumanCountRecordA refused = count_a("dev-q", 0, 0, at(2024, 5, 6, 8, 1), 1000, 1000);
    // Returns 0 although the count is dropped; the log line checked next is the sign of it.
    EXPECT_EQ(tlx_human_count_record_updateA(&refused), 0);
    EXPECT_TRUE(logs.contains("tlx_cmd_queue_insert: Over db cmd queue size(500)."));
    tlx_pause_resume_db_write(0);
    flush();
    // 1 held and 501 queued counts of 1 in and 2 out give 502 and 1004.
    EXPECT_EQ(query_one(db_,
                        "select sum_in || ',' || sum_out from summary_human_counter_day "
                        "where device_id = 'dev-q'"),
              "502,1004");
}

// A missing record and a missing output pointer are both refused with 2. The second case has a
// valid first output, so one null pointer is enough.
TEST_F(HumanCounterTest, NullRecordsAndOutputsAreRefused) {
    EXPECT_EQ(tlx_human_count_record_updateA(nullptr), 2);
    EXPECT_EQ(tlx_human_count_record_updateW(nullptr), 2);
    int32_t in = 0;
    EXPECT_EQ(tlx::tlx_query_summary_day_human_counter(kLocal, 0, day_of(2024, 1, 1), &in, nullptr),
              2);
}

// Runs without the fixture, so no engine is open: the query returns 7 and must leave both outputs
// at their starting -7.
TEST(HumanCounter, ClosedEngineAndDatabase) {
    int32_t in = -7, out = -7;
    EXPECT_EQ(
        tlx::tlx_query_summary_day_human_counter(kLocal, 65535, day_of(2024, 1, 1), &in, &out), 7);
    EXPECT_EQ(in, -7);
    EXPECT_EQ(out, -7);

    tlx::CppSQLite3DB closed;
    tlx::HumanCountCommand count;
    tlx::HumanRegionInfoCommand info;
    // Unlike the heat map update, which returns 0 on a closed database, both human counter updates
    // return 7. A null database pointer gives the same result as a closed one.
    EXPECT_EQ(tlx::tlx_human_count_record_update8(&closed, &count), 7);
    EXPECT_EQ(tlx::tlx_human_count_info_update8(&closed, &info), 7);
    EXPECT_EQ(tlx::tlx_human_count_record_update8(nullptr, &count), 7);
}

}  // namespace
