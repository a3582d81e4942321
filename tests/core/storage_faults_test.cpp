// The writer's all-or-nothing batch under injected I/O faults: each fault
// point of the table is armed while records of every kind stream in, the
// engine is reopened and retention passes run meanwhile, then the fault is
// cleared. Whatever failed, every batch is either fully present or fully
// absent (the cross-table invariants hold), the file is sound and writing
// resumes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "core/engine/engine.h"
#include "core/retention/retention.h"
#include "core/util/util.h"
#include "support/fault_vfs.h"
#include "support/records.h"
#include "support/stream.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::FaultOp;
using tlx_test::FaultPlan;
using tlx_test::StreamCounts;

namespace {

struct FaultCase {
    const char* name;
    FaultPlan plan;
};

FaultPlan after(FaultOp op, int code, int n) {
    FaultPlan p;
    p.op = op;
    p.code = code;
    p.after = n;
    return p;
}

// A fault that passes: times calls fail, then the disk recovers by itself.
FaultPlan transient(FaultOp op, int code, int n, int times) {
    FaultPlan p = after(op, code, n);
    p.times = times;
    return p;
}

FaultPlan chance(FaultOp op, int code, double probability, uint32_t seed) {
    FaultPlan p;
    p.op = op;
    p.code = code;
    p.probability = probability;
    p.seed = seed;
    return p;
}

const FaultCase kCases[] = {
    {"WriteFullAtOnce", after(FaultOp::kWrite, SQLITE_FULL, 0)},
    {"WriteFullAfter40", after(FaultOp::kWrite, SQLITE_FULL, 40)},
    {"WriteFullOnceAfter40", transient(FaultOp::kWrite, SQLITE_FULL, 40, 1)},
    {"WriteIoErrTwiceAfter300", transient(FaultOp::kWrite, SQLITE_IOERR_WRITE, 300, 2)},
    {"WriteIoErrAfter200", after(FaultOp::kWrite, SQLITE_IOERR_WRITE, 200)},
    {"WriteFullRandom", chance(FaultOp::kWrite, SQLITE_FULL, 0.05, 7)},
    {"SyncIoErrAtOnce", after(FaultOp::kSync, SQLITE_IOERR_FSYNC, 0)},
    {"ReadIoErrAfter100", after(FaultOp::kRead, SQLITE_IOERR_READ, 100)},
    {"ReadIoErrRandom", chance(FaultOp::kRead, SQLITE_IOERR_READ, 0.02, 11)},
    {"OpenIoErrAtOnce", after(FaultOp::kOpen, SQLITE_IOERR, 0)},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class StorageFaults : public ::testing::TestWithParam<FaultCase> {
  protected:
    void SetUp() override {
        tlx_test::install_fault_vfs();
        // A fault that stays is given up after a second, so each settle ends.
        tlx_test::write_file("retail.ini",
                             "[GENERAL]\r\ndevice_id=dev-stream\r\nwrite_give_up_sec=1\r\n");
        // Plenty of space whatever the machine has: a low disk would make
        // retention remove every row older than now.
        tlx::set_free_space_provider([](const std::string&) { return int64_t{1} << 20; });
        tlx::RetentionSettings rs;
        rs.idle_wait_ms = 50;
        rs.backlog_wait_ms = 50;
        rs.low_space_wait_ms = 50;
        rs.on_pass = [this](const tlx::RetentionPass& p) {
            if (p.outcome == tlx::RetentionOutcome::kDone) ++passes_done_;
            if (p.outcome == tlx::RetentionOutcome::kFailed) ++passes_failed_;
        };
        tlx::set_retention_settings(rs);
        ASSERT_EQ(open(), 0);
    }
    void TearDown() override {
        tlx_test::clear_fault();
        tlx_close_db();
    }

    // Opens with a small page cache, so a batch spills pages to the log
    // before its commit and faults hit it in the middle.
    int open() {
        int rc = tlx_open_dbU8(db_.c_str());
        if (rc != 0) return rc;
        tlx_set_recycle(30);
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        try {
            tlx::engine().connection->execDML("PRAGMA cache_size=16");
        } catch (tlx::CppSQLite3Exception&) {
        }
        return 0;
    }

    void stream(int first, int steps) {
        for (int k = first; k < first + steps; ++k) {
            tlx_test::queue_stream_step(k);
            if (k % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits until every queued step is committed or discarded: the writer
    // empties the queue before it takes the database lock for the batch, so
    // an empty queue alone says nothing about the batch.
    void settle() { ASSERT_EQ(tlx_wait_stored(60000), 0); }

    StreamCounts counts() {
        StreamCounts c;
        EXPECT_TRUE(tlx_test::read_stream_counts(db_, &c));
        return c;
    }

    std::string db_ = tlx_test::path("DB/retail.db");
    std::atomic<int> passes_done_{0};
    std::atomic<int> passes_failed_{0};
};

TEST_P(StorageFaults, EveryBatchIsWholeOrAbsentAndWritingResumes) {
    stream(0, 40);
    settle();
    StreamCounts before = counts();
    ASSERT_EQ(tlx_test::broken_invariants(before), "");
    ASSERT_GT(before.faces, 0);

    tlx_test::LogCapture log;
    tlx_test::arm_fault(GetParam().plan);
    stream(40, 120);
    settle();
    // Host queries and a reopen under the fault return, whatever they say.
    tlx_query_last_face_log2A("dev-stream", "stream-3");
    void* side = tlx2_open_db(db_.c_str());
    if (side != nullptr) tlx2_close_db(side);
    tlx_close_db();
    int reopened = open();
    stream(160, 40);
    if (reopened == 0) settle();
    int injected = tlx_test::faults_injected();
    tlx_test::clear_fault();
    EXPECT_GT(injected, 0);

    if (reopened != 0) {
        ASSERT_EQ(open(), 0);
    }
    int done_before = passes_done_.load();
    stream(200, 40);
    settle();
    EXPECT_TRUE(tlx_test::wait_until([&] { return passes_done_.load() > done_before; }, 10000));
    StreamCounts after = counts();
    EXPECT_EQ(tlx_test::broken_invariants(after), "");
    EXPECT_EQ(tlx_test::lost_since(before, after), "");
    // The last steps, streamed after the fault was cleared, are stored.
    EXPECT_GE(after.faces, before.faces + 40);
    ASSERT_EQ(tlx_close_db(), 0);
    EXPECT_EQ(tlx_test::integrity_of(db_), "ok");
    EXPECT_EQ(tlx_test::broken_invariants(counts()), "");
    // A batch that SQLite rolled back is never committed, nor reported as a
    // failed commit of a transaction that no longer exists.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("no transaction is active"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Points, StorageFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

class StorageFaultsOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        tlx_test::install_fault_vfs();
        tlx_test::write_file("retail.ini", "[GENERAL]\r\ndevice_id=dev-stream\r\n");
        tlx::set_free_space_provider([](const std::string&) { return int64_t{1} << 20; });
    }
    void TearDown() override {
        tlx_test::clear_fault();
        tlx_close_db();
    }
    StreamCounts counts() {
        StreamCounts c;
        EXPECT_TRUE(tlx_test::read_stream_counts(db_, &c));
        return c;
    }
    void stream(int first, int steps) {
        for (int k = first; k < first + steps; ++k) tlx_test::queue_stream_step(k);
        ASSERT_TRUE(tlx_test::writer_took_queue());
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
    }
    std::string db_ = tlx_test::path("DB/retail.db");
};

TEST_F(StorageFaultsOpen, ReadOnlyFileIsLoggedAndWritingResumesAtTheNextOpen) {
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    stream(0, 20);
    ASSERT_EQ(tlx_close_db(), 0);
    StreamCounts before = counts();
    ASSERT_EQ(before.faces, 20);

    FaultPlan plan;
    plan.op = FaultOp::kOpenReadOnly;
    tlx_test::arm_fault(plan);
    tlx_test::LogCapture log;
    // A write-protected file opens (SQLite falls back to reading) and the
    // host's queries answer; every batch fails and is logged.
    int rc = tlx_open_dbU8(db_.c_str());
    if (rc == 0) {
        stream(20, 20);
        ASSERT_EQ(tlx_wait_stored(20000), 0);
        bool logged = false;
        for (const std::string& line : log.lines())
            logged = logged || line.find("DB Error: SQLITE_READONLY") != std::string::npos;
        EXPECT_TRUE(logged);
        // Not transient: each batch fails at once, none is held or retried,
        // and every record counts as failed.
        TlxQueueCounters c{};
        ASSERT_EQ(tlx_queue_counters_sized(&c, sizeof c), 0);
        EXPECT_GT(c.queued, 20);
        EXPECT_EQ(c.failed, c.queued);
        EXPECT_EQ(c.stored, 0);
        EXPECT_EQ(log.count_containing("next in"), 0u);
        EXPECT_EQ(std::string(tlx_query_last_face_log2A("dev-stream", "stream-3").face_uuid),
                  "stream-3");
        ASSERT_EQ(tlx_close_db(), 0);
    } else {
        EXPECT_EQ(rc, 6);
    }
    tlx_test::clear_fault();
    EXPECT_EQ(counts().faces, 20);

    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    stream(40, 20);
    ASSERT_EQ(tlx_close_db(), 0);
    StreamCounts after = counts();
    EXPECT_EQ(after.faces, 40);
    EXPECT_EQ(tlx_test::broken_invariants(after), "");
    EXPECT_EQ(tlx_test::integrity_of(db_), "ok");
}

TEST_F(StorageFaultsOpen, LockHeldPastTheBusyTimeOutLosesNoBatchOnceReleased) {
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    {
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        tlx::engine().connection->setBusyTimeout(50);
    }
    stream(0, 10);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    tlx_test::LogCapture log;
    // Retention passes and synchronous readings meet the same lock.
    tlx_set_recycle(30);
    void* side = tlx2_open_db(db_.c_str());
    ASSERT_NE(side, nullptr);
    static_cast<tlx::CppSQLite3DB*>(side)->setBusyTimeout(50);
    PeopleCountRecordA p;
    std::memset(&p, 0, sizeof p);
    std::strcpy(p.counter_device_id, "counter-sync");
    p.count_in = 5;
    tlx2_people_count_record_update(side, &p);
    for (int k = 10; k < 20; ++k) tlx_test::queue_stream_step(k);
    // The writer keeps the batch and tries it again while the lock is held.
    ASSERT_TRUE(tlx_test::wait_until([&] { return log.count_containing("attempt 2 failed") > 0; }));
    EXPECT_TRUE(log.contains_prefix("tlx_db_thread_proc: DB Error: SQLITE_BUSY"));
    EXPECT_TRUE(log.contains_prefix("tlx2_people_count_record_update: DB Error: SQLITE_BUSY"));
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    tlx2_people_count_record_update(side, &p);
    tlx2_close_db(side);
    ASSERT_EQ(tlx_wait_stored(30000), 0);
    stream(20, 10);
    ASSERT_EQ(tlx_wait_stored(30000), 0);
    TlxQueueCounters c{};
    ASSERT_EQ(tlx_queue_counters_sized(&c, sizeof c), 0);
    EXPECT_EQ(c.stored, c.queued);
    EXPECT_EQ(c.failed + c.discarded + c.refused, 0);
    ASSERT_EQ(tlx_close_db(), 0);
    StreamCounts after = counts();
    // Nothing of the locked time is lost.
    EXPECT_EQ(after.faces, 30);
    EXPECT_EQ(tlx_test::broken_invariants(after), "");
    EXPECT_EQ(tlx_test::integrity_of(db_), "ok");
}

}  // namespace

namespace {

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TlxQueueCounters counters_now() {
    TlxQueueCounters c{};
    EXPECT_EQ(tlx_queue_counters_sized(&c, sizeof c), 0);
    return c;
}

// A disk that fills for a while: the writer holds the batch, backs off and
// stores it once space is back; nothing is lost and it does not spin.
TEST_F(StorageFaultsOpen, DiskFullForTwoSecondsLosesNothingAndTheWriterWaits) {
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    stream(0, 10);
    ASSERT_EQ(tlx_wait_stored(20000), 0);
    tlx_test::LogCapture log;
    tlx_test::arm_fault(after(FaultOp::kWrite, SQLITE_FULL, 0));
    const double cpu_before = process_cpu_seconds();
    for (int k = 10; k < 30; ++k) tlx_test::queue_stream_step(k);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu_used = process_cpu_seconds() - cpu_before;
    const size_t retries = log.count_containing("next in");
    EXPECT_EQ(tlx_wait_stored(0), TLX_ERR_TIMEOUT);
    EXPECT_GT(tlx_test::faults_injected(), 0);
    tlx_test::clear_fault();
    ASSERT_EQ(tlx_wait_stored(30000), 0);

    // Back-off from 0.1 s doubling: about five attempts in two seconds, and
    // the process sleeps between them.
    EXPECT_GE(retries, 2u);
    EXPECT_LE(retries, 8u);
    EXPECT_LT(cpu_used, 1.0);
    TlxQueueCounters c = counters_now();
    EXPECT_EQ(c.stored, c.queued);
    EXPECT_EQ(c.failed + c.discarded + c.refused, 0);
    ASSERT_EQ(tlx_close_db(), 0);
    StreamCounts after = counts();
    EXPECT_EQ(after.faces, 30);
    EXPECT_EQ(tlx_test::broken_invariants(after), "");
    EXPECT_EQ(tlx_test::integrity_of(db_), "ok");
}

// A disk that stays full: after the give-up time the held records are
// discarded, counted and logged; the database holds exactly what the
// counters call stored.
TEST_F(StorageFaultsOpen, DiskFullPastTheGiveUpTimeDiscardsWhatTheCountersSay) {
    tlx_test::write_file("retail.ini",
                         "[GENERAL]\r\ndevice_id=dev-stream\r\nwrite_give_up_sec=1\r\n");
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    stream(0, 10);
    ASSERT_EQ(tlx_wait_stored(20000), 0);
    const TlxQueueCounters before = counters_now();
    tlx_test::LogCapture log;
    tlx_test::arm_fault(after(FaultOp::kWrite, SQLITE_FULL, 0));
    for (int k = 10; k < 30; ++k) tlx_test::queue_stream_step(k);
    ASSERT_EQ(tlx_wait_stored(30000), 0);
    tlx_test::clear_fault();

    const TlxQueueCounters c = counters_now();
    EXPECT_EQ(c.stored, before.stored);
    EXPECT_EQ(c.failed, 0);
    EXPECT_EQ(c.discarded, c.queued - before.queued);
    EXPECT_GT(c.discarded, 0);
    EXPECT_GE(log.count_containing("(give-up time 1 s)"), 1u);
    ASSERT_EQ(tlx_close_db(), 0);
    StreamCounts after = counts();
    EXPECT_EQ(after.faces, 10);
    EXPECT_EQ(tlx_test::broken_invariants(after), "");
    EXPECT_EQ(tlx_test::integrity_of(db_), "ok");
}

// Close while the disk is still full: the held batch gets one last attempt,
// then its records are discarded and counted; close does not wait out the
// back-off.
TEST_F(StorageFaultsOpen, CloseDiscardsTheHeldBatchAndCountsIt) {
    ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    tlx_test::LogCapture log;
    tlx_test::arm_fault(after(FaultOp::kWrite, SQLITE_FULL, 0));
    for (int k = 0; k < 10; ++k) tlx_test::queue_stream_step(k);
    ASSERT_TRUE(tlx_test::wait_until([&] { return log.count_containing("next in") > 0; }));
    ASSERT_EQ(tlx_close_db(), 0);
    tlx_test::clear_fault();
    const TlxQueueCounters c = counters_now();
    EXPECT_EQ(c.stored, 0);
    EXPECT_EQ(c.discarded, c.queued);
    EXPECT_GE(log.count_containing("closing while the database still fails"), 1u);
    EXPECT_EQ(counts().faces, 0);
}

}  // namespace
