// The background checkpointer of the engine connection: the write-ahead log
// is copied back and starts over without SQLite's automatic checkpoint, and
// close joins the thread so the last connection removes the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "support/support.h"
#include "tallyra.h"

using tlx::CppSQLite3DB;
using tlx::engine;

namespace {

// With the database's 1 KiB pages a commit of this size writes some 4200
// log pages; the log of two of them is well past the threshold that wakes
// the checkpointer.
constexpr int kRowsPerCommit = 1200;
constexpr int kBlobBytes = 3500;
// The journal size limit the engine sets: a log started over is cut to it.
constexpr long long kJournalLimit = 5242880;
// A log of this many pages makes the writer wait for a running pass: the
// file then holds its 32-byte header and a 24-byte header per page frame.
constexpr long long kWriterWaitPages = 128000;
constexpr long long kFrameBytes = 1024 + 24;
constexpr long long kWriterWaitBytes = 32 + kWriterWaitPages * kFrameBytes;
// At most this many pages per commit of kRowsPerCommit rows.
constexpr long long kPagesPerCommit = 4300;

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class Checkpointer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto cfg = std::make_shared<tlx::Config>();
        cfg->device_id = "dev-own";
        tlx::publish_config(cfg);
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
        std::lock_guard<std::recursive_mutex> lock(engine().db_lock);
        engine().connection->execDML("create table scratch(v blob)");
    }

    void TearDown() override { tlx_close_db(); }

    // One transaction on the engine connection, as the writer commits.
    static void commit_rows(int rows, int bytes) {
        std::lock_guard<std::recursive_mutex> lock(engine().db_lock);
        CppSQLite3DB& db = *engine().connection;
        db.execDML("begin transaction");
        auto st = db.compileStatement("insert into scratch(v) values(randomblob(?))");
        for (int i = 0; i < rows; ++i) {
            st.bind(1, bytes);
            st.execDML();
            st.reset();
        }
        db.execDML("commit");
    }

    // Once a pass has copied the log back, the next commit writes from the
    // start of the log and cuts the file to the limit; the rows committed
    // before are all there.
    void expect_log_starts_over(int rows_before) {
        EXPECT_TRUE(tlx_test::wait_until(
            [&] {
                commit_rows(1, 16);
                return file_size(wal_) <= kJournalLimit;
            },
            20000));
        EXPECT_EQ(tlx_test::query_one(db_, "pragma integrity_check"), "ok");
        EXPECT_GE(std::stoi(tlx_test::query_one(db_, "select count(*) from scratch")),
                  rows_before + 1);
    }

    std::string db_ = tlx_test::path("retail.db");
    std::string wal_ = db_ + "-wal";
};

TEST_F(Checkpointer, LogGrownPastTheLimitIsCopiedBackAndStartsOver) {
    // Two large commits leave the log well past the journal size limit; no
    // commit on the engine connection checkpoints by itself any more.
    commit_rows(kRowsPerCommit, kBlobBytes);
    commit_rows(kRowsPerCommit, kBlobBytes);
    ASSERT_GT(file_size(wal_), kJournalLimit);

    expect_log_starts_over(2 * kRowsPerCommit);
}

TEST_F(Checkpointer, WriterWaitsForARunningPassOnceTheLogIsFarPastItsBound) {
    // The test holds the pass lock, as a background pass that keeps running
    // would; the writer's commits go on until the log is past the wait
    // bound, and the commit that crosses it does not return until the pass
    // has ended and the writer has copied the log back itself.
    std::unique_lock<std::mutex> pass(tlx::checkpoint_pass_lock());
    std::atomic<int> commits{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 80 && !stop.load(); ++i) {
            commit_rows(kRowsPerCommit, kBlobBytes);
            ++commits;
        }
    });
    bool grew = tlx_test::wait_until([&] { return file_size(wal_) >= kWriterWaitBytes; }, 120000);
    EXPECT_TRUE(grew);
    if (grew) {
        // Without the wait each further commit takes a fraction of this.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int held = commits.load();
        long long size = file_size(wal_);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(commits.load(), held);
        EXPECT_EQ(file_size(wal_), size);
        EXPECT_LT(size, kWriterWaitBytes + 2 * kPagesPerCommit * kFrameBytes);
    }

    stop = true;
    pass.unlock();
    writer.join();
    expect_log_starts_over(commits.load() * kRowsPerCommit);
}

TEST_F(Checkpointer, CloseJoinsTheThreadSoTheLastConnectionRemovesTheLog) {
    for (int round = 0; round < 3; ++round) {
        commit_rows(kRowsPerCommit, kBlobBytes);
        ASSERT_EQ(tlx_close_db(), 0);
        EXPECT_EQ(file_size(wal_), -1) << round;
        EXPECT_EQ(tlx_test::query_one(db_, "select count(*) from scratch"),
                  std::to_string((round + 1) * kRowsPerCommit));
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    }
}

}  // namespace
