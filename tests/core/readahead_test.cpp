// Read-ahead for the writer: probes run on read-only connections of their
// own while the engine is open, a failing probe stops nothing, and when they
// pile up the newest ones are kept.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "support/support.h"
#include "tallyra.h"

using tlx::CppSQLite3DB;

namespace {

// Each test opens a real engine on a database file and hands lambdas to read_ahead. These run on
// the engine's own threads, so their results come back through atomics or under a mutex. The tests
// wait for a flag or a count, not for a fixed time. TearDown closes the engine again, even after a
// test that has closed it itself.
class ReadAhead : public ::testing::Test {
  protected:
    void SetUp() override {
        auto cfg = std::make_shared<tlx::Config>();
        cfg->device_id = "dev-own";
        tlx::publish_config(cfg);
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    }

    void TearDown() override { tlx_close_db(); }

    std::string db_ = tlx_test::path("retail.db");
};

TEST_F(ReadAhead, ProbesOnlyReadAndAFailingProbeStopsNothing) {
    std::atomic<bool> write_refused{false}, read{false};
    tlx::read_ahead([&](CppSQLite3DB& db) {
        try {
            db.execDML("create table probe_wrote(v)");
        } catch (tlx::CppSQLite3Exception&) {
            write_refused = true;
            // Rethrown so that the probe really fails; the next one then shows that later probes
            // still run.
            throw;
        }
    });
    tlx::read_ahead([&](CppSQLite3DB& db) {
        db.execQuery("select count(*) from FACE_RECOGNITION_LOG");
        read = true;
    });
    ASSERT_TRUE(tlx_test::wait_until([&] { return write_refused && read; }));
    EXPECT_EQ(
        tlx_test::query_one(db_, "select count(*) from sqlite_master where name = 'probe_wrote'"),
        "0");
}

TEST_F(ReadAhead, NothingIsQueuedWhileTheEngineIsClosed) {
    ASSERT_EQ(tlx_close_db(), 0);
    std::atomic<bool> ran{false};
    tlx::read_ahead([&](CppSQLite3DB&) { ran = true; });
    // Reopening starts the threads with nothing left over from before.
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    std::atomic<bool> marker{false};
    // Queued after the reopen, the marker proves that the threads are at work, so a leftover probe
    // would have had its chance to set ran.
    tlx::read_ahead([&](CppSQLite3DB&) { marker = true; });
    ASSERT_TRUE(tlx_test::wait_until([&] { return marker.load(); }));
    EXPECT_FALSE(ran);
}

TEST_F(ReadAhead, PiledUpProbesKeepTheNewestAndCloseJoinsTheThreads) {
    // Every thread waits inside a probe until released.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int blocked = 0;
    // With each thread held in a probe, the later ones can only pile up. A free thread would drain
    // them, and which ones got dropped would depend on timing.
    for (int i = 0; i < tlx::kReadAheadThreads; ++i)
        tlx::read_ahead([&](CppSQLite3DB&) {
            std::unique_lock<std::mutex> lock(mu);
            ++blocked;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        });
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                                [&] { return blocked == tlx::kReadAheadThreads; }));
    }
    const int extra = 100;
    const int total = static_cast<int>(tlx::kReadAheadBacklog) + extra;
    std::set<int> ran;
    for (int i = 0; i < total; ++i)
        tlx::read_ahead([&, i](CppSQLite3DB&) {
            std::lock_guard<std::mutex> lock(mu);
            ran.insert(i);
        });
    {
        std::lock_guard<std::mutex> lock(mu);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(tlx_test::wait_until([&] {
        std::lock_guard<std::mutex> lock(mu);
        return ran.size() == tlx::kReadAheadBacklog;
    }));
    {
        std::lock_guard<std::mutex> lock(mu);
        // Numbers run from 0 to kReadAheadBacklog + 99. Dropping the oldest 100 leaves 100 as the
        // smallest and total - 1 as the largest.
        EXPECT_EQ(*ran.begin(), extra);
        EXPECT_EQ(*ran.rbegin(), total - 1);
    }
    // Probes still queued at close are dropped, not run against a closed engine.
    for (int i = 0; i < 50; ++i)
        tlx::read_ahead([](CppSQLite3DB& db) { db.execQuery("select 1"); });
    EXPECT_EQ(tlx_close_db(), 0);
}

}  // namespace
