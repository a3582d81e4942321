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
#include <mutex>
#include <string>
#include <thread>

#include "core/engine/engine.h"
#include "core/retention/retention.h"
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
        tlx_test::write_file("retail.ini", "[GENERAL]\r\ndevice_id=dev-stream\r\n");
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

    // Waits until the writer has taken the queue and finished the batch.
    void settle() {
        ASSERT_TRUE(tlx_test::writer_took_queue());
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
    }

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
}

INSTANTIATE_TEST_SUITE_P(Points, StorageFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
