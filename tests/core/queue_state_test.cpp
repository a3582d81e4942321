// The library's account of its queue: the wait for queued records to be
// committed, the counters of queued, stored, refused and discarded records,
// and the version and status texts beside them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/records.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::query_one;

namespace {

HeatmapRecordA report(int region, int stops) {
    HeatmapRecordA r;
    memset(&r, 0, sizeof r);
    strcpy(r.device_id, "dev-1");
    r.cam_idx = 1;
    r.region_idx = region;
    r.time = tlx_test::caller_time(2024, 2, 10, 10, 5, 0, 6, -1);
    r.stops = stops;
    r.stay_sec = 1;
    return r;
}

TlxQueueCounters counters() {
    TlxQueueCounters c;
    EXPECT_EQ(tlx_queue_counters(&c), TLX_OK);
    return c;
}

class QueueStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tlx_test::path("DB/retail.db");
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), TLX_OK);
    }
    void TearDown() override {
        tlx_pause_resume_db_write(0);
        tlx_close_db();
    }
    std::string db_;
};

// No polling: the records are readable as soon as the wait returns.
TEST_F(QueueStateTest, WaitReturnsOnceTheLastQueuedRecordIsReadable) {
    const int n = 400;
    for (int i = 0; i < n; ++i) {
        HeatmapRecordA r = report(i % 3, 1);
        ASSERT_EQ(tlx_heatmap_record_updateA(&r), TLX_OK);
    }
    ASSERT_EQ(tlx_wait_stored(30000), TLX_OK);
    EXPECT_EQ(query_one(db_, "select sum(sum_stops) from summary_heatmap_day"), std::to_string(n));
    TlxQueueCounters c = counters();
    EXPECT_EQ(c.queued, n);
    EXPECT_EQ(c.stored, n);
    EXPECT_EQ(c.refused, 0);
    EXPECT_EQ(c.discarded, 0);
    // Nothing pending: the wait answers at once, even with no time to wait.
    EXPECT_EQ(tlx_wait_stored(0), TLX_OK);
}

TEST_F(QueueStateTest, APausedWriterTimesTheWaitOut) {
    ASSERT_EQ(tlx_pause_resume_db_write(1), TLX_OK);
    HeatmapRecordA r = report(0, 5);
    ASSERT_EQ(tlx_heatmap_record_updateA(&r), TLX_OK);
    EXPECT_EQ(tlx_wait_stored(50), TLX_ERR_TIMEOUT);
    EXPECT_EQ(tlx_wait_stored(0), TLX_ERR_TIMEOUT);
    EXPECT_EQ(query_one(db_, "select count(*) from summary_heatmap_day"), "0");
    ASSERT_EQ(tlx_pause_resume_db_write(0), TLX_OK);
    ASSERT_EQ(tlx_wait_stored(30000), TLX_OK);
    EXPECT_EQ(query_one(db_, "select sum(sum_stops) from summary_heatmap_day"), "5");
}

// The record entry points answer 0 for a record the full queue refuses; the
// counters are how a caller learns of it, and of the records close discards.
TEST_F(QueueStateTest, RefusedAndDiscardedRecordsAreCounted) {
    ASSERT_EQ(tlx_pause_resume_db_write(1), TLX_OK);
    HeatmapRecordA r = report(0, 1);
    ASSERT_EQ(tlx_heatmap_record_updateA(&r), TLX_OK);
    // The writer holds that one, paused; the queue then takes 501 more.
    ASSERT_TRUE(tlx_test::writer_took_queue());
    for (int i = 0; i < 503; ++i) ASSERT_EQ(tlx_heatmap_record_updateA(&r), TLX_OK);
    TlxQueueCounters c = counters();
    EXPECT_EQ(c.queued, 502);
    EXPECT_EQ(c.refused, 2);
    EXPECT_EQ(c.stored, 0);
    // Close lets the writer finish the batch it holds and discards the rest.
    ASSERT_EQ(tlx_close_db(), TLX_OK);
    c = counters();
    EXPECT_EQ(c.stored, 1);
    EXPECT_EQ(c.discarded, 501);
    EXPECT_EQ(c.queued, c.stored + c.discarded);
    EXPECT_EQ(tlx_wait_stored(10), TLX_ERR_NOT_OPEN);
    // A new open starts the counters again.
    tlx_pause_resume_db_write(0);
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), TLX_OK);
    c = counters();
    EXPECT_EQ(c.queued + c.stored + c.refused + c.discarded, 0);
}

QueueStatRecordA sample(int length) {
    QueueStatRecordA r;
    memset(&r, 0, sizeof r);
    strcpy(r.device_id, "dev-1");
    r.cam_idx = 1;
    r.queue_length = length;
    r.max_queue_length = 10;
    r.max_checkout_sec = 180;
    r.time = tlx_test::caller_time(2024, 2, 10, 10, 5, 0, 6, -1);
    return r;
}

TlxStats stats() {
    TlxStats s;
    memset(&s, 0x55, sizeof s);  // tlx_stats sets every field
    EXPECT_EQ(tlx_stats(&s), TLX_OK);
    return s;
}

// The writer's counters agree with the queue counters and with the rows:
// stored records by kind add up to stored, each committed batch is timed,
// and a new open starts them all again.
TEST_F(QueueStateTest, StatsAccountForEveryStoredRecordByKindAndBatch) {
    ASSERT_EQ(tlx_pause_resume_db_write(1), TLX_OK);
    for (int i = 0; i < 120; ++i) {
        HeatmapRecordA h = report(i % 3, 1);
        ASSERT_EQ(tlx_heatmap_record_updateA(&h), TLX_OK);
        if (i % 4 == 0) {
            QueueStatRecordA q = sample(i % 7);
            ASSERT_EQ(tlx_queue_stat_updateA(&q), TLX_OK);
        }
    }
    TlxStats s = stats();
    EXPECT_EQ(s.queue_depth, 150);
    EXPECT_EQ(s.queue_depth_max, 150);
    ASSERT_EQ(tlx_pause_resume_db_write(0), TLX_OK);
    ASSERT_EQ(tlx_wait_stored(30000), TLX_OK);
    for (int i = 0; i < 30; ++i) {
        HeatmapRecordA h = report(0, 1);
        ASSERT_EQ(tlx_heatmap_record_updateA(&h), TLX_OK);
        ASSERT_EQ(tlx_wait_stored(30000), TLX_OK);
    }

    s = stats();
    TlxQueueCounters c = counters();
    EXPECT_EQ(s.engine_open, 1);
    EXPECT_EQ(s.queued, c.queued);
    EXPECT_EQ(s.stored, 180);
    EXPECT_EQ(s.refused + s.discarded + s.failed, 0);
    EXPECT_EQ(s.queue_depth, 0);
    EXPECT_EQ(s.queue_depth_max, 150);
    EXPECT_EQ(s.stored_by_kind[TLX_KIND_HEATMAP], 150);
    EXPECT_EQ(s.stored_by_kind[TLX_KIND_QUEUE], 30);
    int64_t by_kind = 0;
    for (int64_t n : s.stored_by_kind) by_kind += n;
    EXPECT_EQ(by_kind, s.stored);
    EXPECT_EQ(query_one(db_, "select sum(sum_stops) from summary_heatmap_day"), "150");
    // Thirty one-record batches after the paused one (which the writer may
    // have split in two).
    EXPECT_GE(s.batches_committed, 31);
    EXPECT_LE(s.batches_committed, 32);
    EXPECT_EQ(s.batches_failed, 0);
    EXPECT_GT(s.commit_time_ns, 0);
    EXPECT_GE(s.writer_idle_ms, 0);

    ASSERT_EQ(tlx_close_db(), TLX_OK);
    s = stats();
    EXPECT_EQ(s.engine_open, 0);
    EXPECT_EQ(s.writer_idle_ms, -1);
    EXPECT_EQ(s.stored, 180);  // kept until the next open
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), TLX_OK);
    s = stats();
    EXPECT_EQ(s.stored + s.queue_depth_max + s.batches_committed + s.commit_time_ns, 0);
    EXPECT_EQ(s.stored_by_kind[TLX_KIND_HEATMAP], 0);
}

// A paused writer with records waiting makes no progress, and the idle time
// shows it; once the records are committed it starts again.
TEST_F(QueueStateTest, StatsShowAWriterThatMakesNoProgress) {
    ASSERT_EQ(tlx_pause_resume_db_write(1), TLX_OK);
    HeatmapRecordA r = report(0, 1);
    ASSERT_EQ(tlx_heatmap_record_updateA(&r), TLX_OK);
    ASSERT_TRUE(tlx_test::writer_took_queue());
    int64_t before = stats().writer_idle_ms;
    ASSERT_TRUE(
        tlx_test::wait_until([&] { return stats().writer_idle_ms >= before + 300; }, 10000));
    TlxStats paused = stats();
    EXPECT_EQ(paused.queue_depth, 1);
    ASSERT_EQ(tlx_pause_resume_db_write(0), TLX_OK);
    ASSERT_EQ(tlx_wait_stored(30000), TLX_OK);
    EXPECT_LT(stats().writer_idle_ms, paused.writer_idle_ms);
}

TEST(QueueStateArgs, BadArgumentsAndAClosedEngine) {
    EXPECT_EQ(tlx_queue_counters(nullptr), TLX_ERR_INVALID_ARG);
    EXPECT_EQ(tlx_stats(nullptr), TLX_ERR_INVALID_ARG);
    EXPECT_EQ(tlx_wait_stored(-1), TLX_ERR_INVALID_ARG);
    EXPECT_EQ(tlx_wait_stored(100), TLX_ERR_NOT_OPEN);
}

// Every status code the header defines has a text of its own.
TEST(StatusTexts, EveryStatusCodeOfTheHeaderHasAText) {
    std::ifstream in(TLX_PUBLIC_HEADER);
    ASSERT_TRUE(in) << TLX_PUBLIC_HEADER;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string header = ss.str();
    // Lines "#define TLX_OK 0" and "#define TLX_ERR_NAME (-1)", comment after.
    int found = 0;
    std::istringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string define, name, value;
        words >> define >> name >> value;
        if (define != "#define" || (name != "TLX_OK" && name.rfind("TLX_ERR_", 0) != 0)) continue;
        if (value.size() > 2 && value.front() == '(') value = value.substr(1, value.size() - 2);
        int32_t code = std::stoi(value);
        std::string text = tlx_status_text(code);
        EXPECT_NE(text, "unknown status") << name;
        EXPECT_FALSE(text.empty()) << name;
        ++found;
    }
    EXPECT_GE(found, 12);
    EXPECT_STREQ(tlx_status_text(TLX_ERR_NOT_OPEN), "engine not open");
    EXPECT_STREQ(tlx_status_text(12345), "unknown status");
    EXPECT_STREQ(tlx_status_text(1), "unknown status");
}

TEST(Version, TheLibraryReportsTheHeadersVersion) {
    EXPECT_STREQ(tlx_version(), TLX_VERSION_TEXT);
    EXPECT_EQ(tlx_version_number(), TLX_VERSION_NUMBER);
    EXPECT_EQ(TLX_VERSION_NUMBER,
              TLX_VERSION_MAJOR * 10000 + TLX_VERSION_MINOR * 100 + TLX_VERSION_PATCH);
    std::string text = std::to_string(TLX_VERSION_MAJOR) + "." + std::to_string(TLX_VERSION_MINOR) +
                       "." + std::to_string(TLX_VERSION_PATCH);
    EXPECT_EQ(text, TLX_VERSION_TEXT);
}

TEST(StructSizes, TheLibraryReportsItsRecordSizes) {
    EXPECT_EQ(tlx_struct_size("FaceRecordA"), static_cast<int32_t>(sizeof(FaceRecordA)));
    EXPECT_EQ(tlx_struct_size("FaceEventList"), static_cast<int32_t>(sizeof(FaceEventList)));
    EXPECT_EQ(tlx_struct_size("TlxTime"), 36);
    EXPECT_EQ(tlx_struct_size("TlxStats"), static_cast<int32_t>(sizeof(TlxStats)));
    EXPECT_EQ(tlx_struct_size("TlxDeviceStats"), static_cast<int32_t>(sizeof(TlxDeviceStats)));
    EXPECT_EQ(tlx_struct_size("NoSuchRecord"), 0);
    EXPECT_EQ(tlx_struct_size(nullptr), 0);
}

}  // namespace
