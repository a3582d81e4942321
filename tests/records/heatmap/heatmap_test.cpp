// Heat map reports through the exported entry points: summary rows per hour,
// day and month, the queue-full drop, null records and the plug-in layout.
#include "records/heatmap/heatmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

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

// The weekday is the caller's to give and is not worked out from the date, so a test can pass one
// that does not match; seconds are fixed at 0.
TlxTime at(int year, int month, int day, int hour, int min, int wday) {
    return tlx_test::caller_time(year, month, day, hour, min, 0, wday, -1);
}

// Clearing the record first matters: strncpy stops one byte short of the array, and the zero left
// there ends the string even for an id that fills it. Camera 1 is fixed, so rows differ by device,
// region and time.
HeatmapRecordA report_a(const char* device, int region, TlxTime t, int stops, int stay) {
    HeatmapRecordA r;
    memset(&r, 0, sizeof r);
    strncpy(r.device_id, device, sizeof r.device_id - 1);
    r.cam_idx = 1;
    r.region_idx = region;
    r.time = t;
    r.stops = stops;
    r.stay_sec = stay;
    return r;
}

// Builds the same report with 16-bit text by widening byte by byte, which is right for ASCII ids
// only. The bound of 63 leaves room for the terminator that the memset provides.
HeatmapRecordW report_w(const char* device, int region, TlxTime t, int stops, int stay) {
    HeatmapRecordW r;
    memset(&r, 0, sizeof r);
    for (size_t i = 0; device[i] != '\0' && i < 63; ++i) r.device_id[i] = device[i];
    r.cam_idx = 1;
    r.region_idx = region;
    r.time = t;
    r.stops = stops;
    r.stay_sec = stay;
    return r;
}

// The update calls only put a report in a queue; the writer thread stores it later. A test
// therefore sends its reports, calls flush() and then reads the tables through its own queries on
// the same database path.
class HeatmapTest : public ::testing::Test {
  protected:
    // If the open fails, the ASSERT skips the test body, but gtest still runs TearDown, so the
    // close is also reached without an open database.
    void SetUp() override {
        db_ = tlx_test::path("DB/retail.db");
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    }
    void TearDown() override { tlx_close_db(); }

    // Batches apply in order: once a marker report is in, all before it are.
    void flush() {
        // The marker has a device id of its own, which keeps it out of the sums the tests read by
        // device. Further markers would add to the same day row, so the row count polled below
        // stays at 1 after the first flush.
        HeatmapRecordA marker = report_a("marker", 99, at(2030, 1, 1, 0, 0, 2), 1, 1);
        tlx_test::flush_with_marker([&] { return tlx_heatmap_record_updateA(&marker); }, db_,
                                    "select count(*) from summary_heatmap_day where "
                                    "device_id = 'marker'");
    }
    std::string db_;
};

// Mixes narrow and wide reports for one device, so the sums come out right only if both forms give
// the same device id and land in the same rows.
TEST_F(HeatmapTest, ReportsAddUpPerHourDayAndMonth) {
    // 2024-02-10 is a Saturday (6). Two reports in the 10:00 hour, one at 11:00.
    HeatmapRecordA first = report_a("dev-1", 2, at(2024, 2, 10, 10, 5, 6), 3, 40);
    // Shares the 10:00 row with the first report: 3 + 2 = 5 stops and 40 + 25 = 65 seconds. With
    // the 11:10 report the day reaches 6 stops and 70 seconds.
    HeatmapRecordW second = report_w("dev-1", 2, at(2024, 2, 10, 10, 40, 6), 2, 25);
    HeatmapRecordA later = report_a("dev-1", 2, at(2024, 2, 10, 11, 10, 6), 1, 5);
    // 2024-04-02 is a Tuesday; the caller's weekday 0 is kept as given.
    HeatmapRecordA april = report_a("dev-1", 2, at(2024, 4, 2, 9, 0, 0), 4, 9);
    HeatmapRecordW december = report_w("dev-1", 2, at(2024, 12, 24, 18, 0, 2), 7, 70);
    ASSERT_EQ(tlx_heatmap_record_updateA(&first), 0);
    ASSERT_EQ(tlx_heatmap_record_updateW(&second), 0);
    ASSERT_EQ(tlx_heatmap_record_updateA(&later), 0);
    ASSERT_EQ(tlx_heatmap_record_updateA(&april), 0);
    ASSERT_EQ(tlx_heatmap_record_updateW(&december), 0);
    flush();

    // Leaves out the flush marker's rows, which sit in the same three tables.
    const std::string where = " where device_id = 'dev-1'";
    // Sorting by column 1 compares the joined text, which starts with the date and so follows the
    // calendar here. The expected "2024-04-02 9 0" shows the weekday being stored as the caller
    // gave it.
    EXPECT_EQ(query_column(db_,
                           "select date_time || ' ' || dim_hour || ' ' || dim_weekday || '|' "
                           "|| sum_stops || ',' || sum_stay_sec from summary_heatmap_hour" +
                               where + " and cam_idx = 1 and region_idx = 2 order by 1"),
              (std::vector<std::string>{"2024-02-10 10 6|5,65", "2024-02-10 11 6|1,5",
                                        "2024-04-02 9 0|4,9", "2024-12-24 18 2|7,70"}));
    EXPECT_EQ(
        query_column(db_,
                     "select date_time || ' ' || dim_weekday || '|' || sum_stops || ',' "
                     "|| sum_stay_sec from summary_heatmap_day" +
                         where + " order by 1"),
        (std::vector<std::string>{"2024-02-10 6|6,70", "2024-04-02 0|4,9", "2024-12-24 2|7,70"}));
    // Sorted by the month number and not by the joined text, where "2024-12" would come before
    // "2024-2". February, April and December fall in quarters 1, 2 and 4.
    EXPECT_EQ(query_column(db_,
                           "select dim_year || '-' || dim_month || ' q' || dim_quarter || '|' "
                           "|| sum_stops || ',' || sum_stay_sec from summary_heatmap_month" +
                               where + " order by dim_month"),
              (std::vector<std::string>{"2024-2 q1|6,70", "2024-4 q2|4,9", "2024-12 q4|7,70"}));
    // Heat maps leave the change counter alone.
    EXPECT_EQ(query_one(db_, "select version from last_updated_time"), "0");
}

// Fills the queue while the writer is paused, then proves by the sums that the one report too many
// was left out. The log capture has to exist before the pause, because the test waits for a line
// the writer logs when it stops.
TEST_F(HeatmapTest, QueueFullDropsTheReport) {
    LogCapture logs;
    tlx_pause_resume_db_write(1);
    HeatmapRecordA one = report_a("dev-q", 0, at(2024, 5, 6, 8, 0, 1), 1, 2);
    ASSERT_EQ(tlx_heatmap_record_updateA(&one), 0);
    // The writer takes the first report and holds it; 501 more fit the queue.
    ASSERT_TRUE(
        wait_until([&] { return logs.contains("tlx_db_thread_proc: PAUSE Database Write"); }));
    // This must come after the wait above. If the first report were still in the queue, it would
    // take one of the 501 places and the last filler would be dropped. The message names 500, yet
    // 501 go in without it; the next insert is the first to log it.
    for (int i = 0; i < 501; ++i) ASSERT_EQ(tlx_heatmap_record_updateA(&one), 0);
    EXPECT_FALSE(logs.contains("tlx_cmd_queue_insert: Over db cmd queue size(500)."));
    // The values are large so that a stored report could not be missed: the sums would be 1502 and
    // 2004 instead of 502 and 1004.
    HeatmapRecordW refused = report_w("dev-q", 0, at(2024, 5, 6, 8, 0, 1), 1000, 1000);
    // A full queue still returns 0, so the caller learns of the drop from the log alone.
    EXPECT_EQ(tlx_heatmap_record_updateW(&refused), 0);
    EXPECT_TRUE(logs.contains("tlx_cmd_queue_insert: Over db cmd queue size(500)."));
    // Resume before flushing, since the marker can be stored only once the writer runs again.
    tlx_pause_resume_db_write(0);
    flush();
    // One held report plus 501 queued ones, each with 1 stop and 2 seconds: 502 and 1004.
    EXPECT_EQ(query_one(db_,
                        "select sum_stops || ',' || sum_stay_sec from summary_heatmap_day "
                        "where device_id = 'dev-q'"),
              "502,1004");
}

// Both forms return 2 for a null record, unlike a full queue, which returns 0.
TEST_F(HeatmapTest, NullRecordsAreRefused) {
    EXPECT_EQ(tlx_heatmap_record_updateA(nullptr), 2);
    EXPECT_EQ(tlx_heatmap_record_updateW(nullptr), 2);
}

TEST(Heatmap, ClosedEngineRefusesAndClosedDatabaseSkipsEverySummary) {
    // With the engine closed intake refuses the report, as every record call does.
    HeatmapRecordA r = report_a("dev-1", 0, at(2024, 1, 1, 0, 0, 1), 1, 1);
    EXPECT_EQ(tlx_heatmap_record_updateA(&r), TLX_ERR_NOT_OPEN);
    LogCapture logs;
    tlx::CppSQLite3DB closed;
    tlx::HeatmapCommand cmd;
    cmd.device_id = "dev-1";
    EXPECT_EQ(tlx::tlx_heatmap_record_update8(&closed, &cmd), 0);
    EXPECT_EQ(tlx::tlx_heatmap_record_update8(&closed, nullptr), 2);
    EXPECT_TRUE(logs.contains("tlx_update_summary_hour_heatmap: database not open"));
    EXPECT_TRUE(logs.contains("tlx_update_summary_day_heatmap: database not open"));
    EXPECT_TRUE(logs.contains("tlx_update_summary_month_heatmap: database not open"));
}

// Checks that a device id too long for the plug-in record is cut at a whole UTF-8 character and
// still ends with a zero.
TEST(Heatmap, PluginRecordCutsLongDeviceIds) {
    tlx::HeatmapCommand cmd;
    // The id has 62 plain bytes and then a two-byte character in bytes 63 and 64. Room for 63
    // bytes would take half of it, so the cut moves back to 62.
    cmd.device_id = std::string(62, 'a') + "\xC3\xA9" + "tail";  // 'é' straddles byte 63
    cmd.stops = 4;
    HeatmapRecordA rec = tlx::heatmap_plugin_record(cmd);
    EXPECT_EQ(std::string(rec.device_id), std::string(62, 'a'));
    EXPECT_EQ(rec.stops, 4);
    // With plain ASCII no character is split, so the full 63 bytes are kept from 70.
    cmd.device_id = std::string(70, 'b');
    rec = tlx::heatmap_plugin_record(cmd);
    EXPECT_EQ(std::string(rec.device_id), std::string(63, 'b'));
}

}  // namespace
