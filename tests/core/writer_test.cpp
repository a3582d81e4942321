// The command queue and the writer thread, driven through command kinds that
// the test registers: one that writes a scratch table, one that throws a
// database error and one that breaks a deferred foreign key at commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "support/support.h"
#include "tallyra.h"

using tlx::CommandObject;
using tlx::CppSQLite3DB;
using tlx::DbCommand;
using tlx::engine;
using tlx_test::LogCapture;

namespace {

// Commands go through the engine's own insert call to its writer thread, which runs them against a
// database file; the registered callbacks record what happened in process-wide counters and a
// list. Most of the tests that need a known batch pause the writer, queue commands behind a
// marker, resume, wait for a total of released commands and then check the log, the scratch table
// and the follow-ups. SetUp does not reset the counters, while the tests compare totals counted
// from zero, so each test needs a process of its own.
const char kOwnId[] = "dev-own";
// The tests wait on and count these log lines to learn what the writer has done, so the texts must
// follow the writer's wording.
const char kPause[] = "tlx_db_thread_proc: PAUSE Database Write";
const char kCheckpoint[] = "tlx_db_thread_proc: WAL_CheckPoint";

enum class Mode { Noop, Insert, Throw, BrokenForeignKey, ReadOtherCommitsThenWrite };

struct TestCommand : CommandObject {
    Mode mode = Mode::Insert;
    // Written to scratch by Insert and ReadOtherCommitsThenWrite; the other modes ignore it.
    int value = 0;
};

// The executor is a plain function with no access to the fixture, so the path reaches it here; it
// must be set before a ReadOtherCommitsThenWrite command is queued.
std::string g_db_path;
std::atomic<int> g_executed{0};
std::atomic<int> g_released{0};
std::atomic<int> g_drained{0};
// Stands in for the wall clock in the writer's checkpoint decision. It is atomic because a test
// moves it while the writer thread may be reading it.
std::atomic<time_t> g_now{1000000};
std::mutex g_follow_mu;
std::vector<std::string> g_followed;  // device ids, in follow-up order

int test_execute(CppSQLite3DB& db, CommandObject* obj) {
    // The downcast relies on insert() queueing TestCommand objects under the kinds registered
    // here.
    auto* cmd = static_cast<TestCommand*>(obj);
    // Counted before the mode is looked at, so a command that throws is in the total too.
    ++g_executed;
    switch (cmd->mode) {
        case Mode::Noop:
            break;
        case Mode::Insert: {
            auto st = db.compileStatement("insert into scratch(v) values(?)");
            st.bind(1, cmd->value);
            st.execDML();
            break;
        }
        case Mode::Throw:
            throw tlx::CppSQLite3Exception(tlx::CPPSQLITE_ERROR, "test executor failure", false);
        case Mode::ReadOtherCommitsThenWrite: {
            // Reads first, as the face executor does; then a caller's own
            // connection tries to commit before this batch writes.
            db.execQuery("select count(*) from scratch").finalize();
            sqlite3* other = nullptr;
            sqlite3_open(g_db_path.c_str(), &other);
            // The second connection gives up after about 100 ms, since this thread cannot finish
            // the batch while it waits here. The result of its insert is ignored: had it
            // committed, a -1 would show up in scratch.
            sqlite3_busy_timeout(other, 100);
            sqlite3_exec(other, "insert into scratch(v) values(-1)", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            auto st = db.compileStatement("insert into scratch(v) values(?)");
            st.bind(1, cmd->value);
            st.execDML();
            break;
        }
        case Mode::BrokenForeignKey: {
            auto st = db.compileStatement("insert into child(pid) values(?)");
            // No parent row has this id. The constraint is deferred, so the insert itself succeeds
            // and the violation surfaces only when the batch commits.
            st.bind(1, 424242);
            st.execDML();
            break;
        }
    }
    return 0;
}

tlx::CommandKindOps test_kind(bool own_record_test) {
    tlx::CommandKindOps ops;
    ops.execute = test_execute;
    ops.own_record_test = own_record_test;
    ops.follow_up = [](CommandObject* cmd) {
        std::lock_guard<std::mutex> lock(g_follow_mu);
        g_followed.push_back(cmd->device_id);
    };
    // Also runs for commands whose batch was never applied or was rolled back, which is why
    // waiting on g_released works in the failure tests.
    ops.release = [](CommandObject* cmd) {
        ++g_released;
        delete cmd;
    };
    // Counted apart from release, so a test can tell commands dropped from the queue at close from
    // those the writer had taken.
    ops.drain_release = [](CommandObject* cmd) {
        ++g_drained;
        delete cmd;
    };
    return ops;
}

std::vector<std::string> followed() {
    std::lock_guard<std::mutex> lock(g_follow_mu);
    return g_followed;
}

class Writer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The file and the published configuration carry the same id, so the own-record test
        // compares with kOwnId whichever of them is in force.
        tlx_test::write_file("retail.ini",
                             std::string("[GENERAL]\r\ndevice_id=") + kOwnId + "\r\n");
        auto cfg = std::make_shared<tlx::Config>();
        cfg->device_id = kOwnId;
        tlx::publish_config(cfg);
        // Kinds and clock are in place before the open, so no batch can run without them. The two
        // kinds differ only in whether a follow-up requires the command's device id to be the
        // configured one.
        engine().kinds[tlx::DB_CMD_SYS_LOG] = test_kind(true);
        engine().kinds[tlx::DB_CMD_POS_TRANS_END] = test_kind(false);
        tlx::set_writer_clock([] { return g_now.load(); });

        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
        // The writer thread uses this same connection, so direct access to it needs the lock.
        std::lock_guard<std::recursive_mutex> lock(engine().db_lock);
        CppSQLite3DB& db = *engine().connection;
        db.execDML("create table scratch(v integer)");
        db.execDML("create table parent(id integer primary key)");
        db.execDML(
            "create table child(pid integer references parent(id) deferrable initially deferred)");
        // SQLite keeps this setting per connection and ignores it inside a transaction, so it is
        // set on the engine's connection with none open. Without it the BrokenForeignKey commit
        // would succeed.
        db.execDML("PRAGMA foreign_keys=ON");
    }

    void TearDown() override {
        // The close test never resumes the writer, so the pause is lifted here. That test has also
        // closed the database already, which makes the next call a second close.
        tlx_pause_resume_db_write(0);
        tlx_close_db();
    }

    static int insert(Mode mode, int value = 0, const std::string& device = kOwnId,
                      int32_t kind = tlx::DB_CMD_SYS_LOG) {
        auto* cmd = new TestCommand;
        cmd->mode = mode;
        cmd->value = value;
        cmd->device_id = device;
        int rc = tlx::tlx_cmd_queue_insert(DbCommand{cmd, kind});
        if (rc != 0) delete cmd;  // a refused command stays with its producer
        return rc;
    }

    // Pauses and lets the writer take a marker command (not an own record)
    // and hold it: what the test queues next is one batch after the resume.
    void hold_marker() {
        tlx_pause_resume_db_write(1);
        // Read before the insert: a quick writer could log the pause before a later reading, and
        // the wait would then never see the count rise. The marker forms a batch of its own and
        // adds one to the executed and released totals, but its device id keeps it out of the
        // follow-ups.
        size_t before = log_.count(kPause);
        ASSERT_EQ(insert(Mode::Noop, 0, "marker"), 0);
        ASSERT_TRUE(tlx_test::wait_until([&] { return log_.count(kPause) > before; }));
    }

    // Waits until the writer has followed up and released `n` commands in all.
    static bool wait_released(int n) {
        return tlx_test::wait_until([n] { return g_released.load() >= n; });
    }

    // The database lock is free and no transaction is left open on the
    // engine's connection.
    static bool connection_clean() {
        bool clean = false;
        // The writer may still hold the lock just after releasing a command, so the attempt is
        // repeated. Once the lock is taken the wait ends whatever the state, and an open
        // transaction is reported as false at once. The query shows that the connection still
        // works.
        bool locked = tlx_test::wait_until([&] {
            if (!engine().db_lock.try_lock()) return false;
            clean = sqlite3_get_autocommit(engine().connection->handle()) != 0;
            engine().connection->execQuery("select count(*) from scratch");
            engine().db_lock.unlock();
            return true;
        });
        return locked && clean;
    }

    std::string scratch() {
        // Goes by path rather than through the engine's connection, so it also works after a
        // close. Sorting makes the text independent of insertion order; an empty table reads as
        // "<null>".
        return tlx_test::query_one(
            db_, "select group_concat(v) from (select v from scratch order by v)");
    }

    std::string db_ = tlx_test::path("retail.db");
    LogCapture log_;
};

TEST_F(Writer, PausedQueueFillsToLimitAndCloseAppliesOnlyTheHeldBatch) {
    tlx_pause_resume_db_write(1);
    ASSERT_EQ(insert(Mode::Insert, 1), 0);
    // The first command must have left the queue before the filling starts, or the counts below
    // would be off by one.
    ASSERT_TRUE(tlx_test::wait_until([&] { return log_.count(kPause) > 0; }));

    // The insert that finds 500 waiting is still accepted; the next one finds 501, more than the
    // limit, and is refused with 9.
    for (int i = 0; i < 501; ++i) ASSERT_EQ(insert(Mode::Insert, 100 + i), 0) << i;
    EXPECT_FALSE(log_.contains("tlx_cmd_queue_insert: Over db cmd queue size(500)."));
    EXPECT_EQ(insert(Mode::Insert, 9999), 9);
    EXPECT_TRUE(log_.contains("tlx_cmd_queue_insert: Over db cmd queue size(500)."));
    EXPECT_EQ(g_executed.load(), 0);

    EXPECT_EQ(tlx_close_db(), 0);
    // Close applies the one held command even though the writer is paused, and drains the 501
    // still queued without running them.
    EXPECT_EQ(g_executed.load(), 1);
    EXPECT_EQ(g_released.load(), 1);
    EXPECT_EQ(g_drained.load(), 501);
    EXPECT_EQ(followed(), std::vector<std::string>{kOwnId});
    EXPECT_EQ(scratch(), "1");
    EXPECT_TRUE(engine().queue.empty());
}

TEST_F(Writer, FailingExecutorStillCommitsTheRestOfItsBatch) {
    hold_marker();
    ASSERT_EQ(insert(Mode::Insert, 1), 0);
    ASSERT_EQ(insert(Mode::Throw), 0);
    ASSERT_EQ(insert(Mode::Insert, 2), 0);
    tlx_pause_resume_db_write(0);
    ASSERT_TRUE(wait_released(4));
    EXPECT_EQ(g_executed.load(), 4);
    EXPECT_EQ(scratch(), "1,2");
    EXPECT_TRUE(log_.contains_prefix("tlx_db_thread_proc: DB Error: CPPSQLITE_ERROR, "));
    EXPECT_TRUE(connection_clean());
    // The command whose statement failed counts as failed, not as stored.
    TlxQueueCounters c{};
    ASSERT_EQ(tlx_queue_counters_sized(&c, sizeof c), 0);
    EXPECT_EQ(c.queued, 4);
    EXPECT_EQ(c.stored, 3);
    EXPECT_EQ(c.failed, 1);
    EXPECT_EQ(c.discarded, 0);
    TlxStats s{};
    ASSERT_EQ(tlx_stats(&s), 0);
    EXPECT_EQ(s.failed, 1);
    int64_t by_kind = 0;
    for (int64_t n : s.stored_by_kind) by_kind += n;
    EXPECT_EQ(by_kind, 3);
    EXPECT_EQ(s.queue_depth, 0);
}

TEST_F(Writer, CheckpointsFirstBatchThenNeedsBothIntervalAndCount) {
    const time_t t0 = g_now.load();
    ASSERT_EQ(insert(Mode::Insert, 1), 0);
    ASSERT_TRUE(wait_released(1));
    // The log is read right after the release, so the checks in this test rely on the writer
    // logging a checkpoint before it releases the batch.
    EXPECT_EQ(log_.count(kCheckpoint), 1u);  // commands applied since: 1

    // 100 commands applied, but only 100 s after the checkpoint.
    g_now = t0 + 100;
    hold_marker();
    for (int i = 0; i < 98; ++i) ASSERT_EQ(insert(Mode::Noop), 0);
    tlx_pause_resume_db_write(0);
    ASSERT_TRUE(wait_released(100));
    // The running total was 1 + 1 marker + 98 = 100; this command makes it 101. With the count
    // past its limit, the step at t0 + 181 differs only in the time elapsed.
    ASSERT_EQ(insert(Mode::Noop), 0);
    ASSERT_TRUE(wait_released(101));
    EXPECT_EQ(log_.count(kCheckpoint), 1u);

    // Past 180 s with more than 100 commands: the next batch checkpoints.
    g_now = t0 + 181;
    ASSERT_EQ(insert(Mode::Noop), 0);
    ASSERT_TRUE(wait_released(102));
    EXPECT_EQ(log_.count(kCheckpoint), 2u);

    // Long after, but only one command since.
    g_now = t0 + 100000;
    ASSERT_EQ(insert(Mode::Noop), 0);
    ASSERT_TRUE(wait_released(103));
    EXPECT_EQ(log_.count(kCheckpoint), 2u);
}

TEST_F(Writer, FailedBeginRollsBackLeftoverTransactionAndWriterGoesOn) {
    {
        // Someone left a transaction open on the engine's connection.
        std::lock_guard<std::recursive_mutex> lock(engine().db_lock);
        // The writer's own begin now fails, because SQLite does not nest transactions. The block
        // ends before the insert below so that the writer can get the lock.
        engine().connection->execDML("begin");
        engine().connection->execDML("insert into scratch(v) values(77)");
    }
    ASSERT_EQ(insert(Mode::Insert, 1), 0);
    ASSERT_TRUE(wait_released(1));
    EXPECT_TRUE(log_.contains_prefix("tlx_db_thread_proc: DB Error: SQLITE_ERROR, "));
    EXPECT_TRUE(
        log_.contains("tlx_db_thread_proc: begin transaction fail, 1 commands not applied"));
    EXPECT_EQ(g_executed.load(), 0);
    EXPECT_TRUE(followed().empty());
    EXPECT_TRUE(connection_clean());

    ASSERT_EQ(insert(Mode::Insert, 2), 0);
    ASSERT_TRUE(wait_released(2));
    // The lone 2 shows that the leftover 77 was rolled back and that command 1 was dropped, not
    // retried.
    EXPECT_EQ(scratch(), "2");
}

TEST_F(Writer, FailedCommitRollsBackTheBatchAndWriterGoesOn) {
    hold_marker();
    ASSERT_EQ(insert(Mode::Insert, 1), 0);
    ASSERT_EQ(insert(Mode::BrokenForeignKey), 0);
    tlx_pause_resume_db_write(0);
    ASSERT_TRUE(wait_released(3));
    EXPECT_TRUE(log_.contains("tlx_db_thread_proc: commit fail, 2 commands rolled back"));
    EXPECT_TRUE(followed().empty());
    EXPECT_TRUE(connection_clean());
    EXPECT_EQ(scratch(), "<null>");
    // A constraint broken at the commit would break it again: not retried,
    // both commands failed.
    EXPECT_EQ(g_executed.load(), 3);
    TlxQueueCounters c{};
    ASSERT_EQ(tlx_queue_counters_sized(&c, sizeof c), 0);
    EXPECT_EQ(c.failed, 2);
    EXPECT_EQ(c.stored, 1);

    ASSERT_EQ(insert(Mode::Insert, 2), 0);
    ASSERT_TRUE(wait_released(4));
    EXPECT_EQ(scratch(), "2");
}

TEST_F(Writer, DatabaseLockedByAnotherConnectionHoldsTheBatchUntilReleased) {
    {
        std::lock_guard<std::recursive_mutex> lock(engine().db_lock);
        engine().connection->setBusyTimeout(50);
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    ASSERT_EQ(insert(Mode::Insert, 1), 0);
    // The lock outlasts the busy time-out: the batch is kept and tried again.
    ASSERT_TRUE(
        tlx_test::wait_until([&] { return log_.count_containing("attempt 2 failed") > 0; }));
    EXPECT_TRUE(log_.contains_prefix("tlx_db_thread_proc: DB Error: SQLITE_BUSY, "));
    EXPECT_EQ(g_released.load(), 0);
    EXPECT_EQ(tlx_wait_stored(0), TLX_ERR_TIMEOUT);
    // Intake goes on meanwhile.
    ASSERT_EQ(insert(Mode::Insert, 2), 0);

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_EQ(tlx_wait_stored(20000), 0);
    ASSERT_TRUE(wait_released(2));
    EXPECT_EQ(scratch(), "1,2");
    EXPECT_TRUE(connection_clean());
    TlxQueueCounters c{};
    ASSERT_EQ(tlx_queue_counters_sized(&c, sizeof c), 0);
    EXPECT_EQ(c.stored, 2);
    EXPECT_EQ(c.failed + c.discarded, 0);
}

TEST_F(Writer, BatchThatReadsFirstKeepsItsWritesWhenAnotherConnectionCommits) {
    // A deferred transaction that has read would lose every later write to
    // SQLITE_BUSY_SNAPSHOT once another connection commits; the writer holds
    // the write lock from the start of its batch instead.
    g_db_path = db_;
    ASSERT_EQ(insert(Mode::ReadOtherCommitsThenWrite, 7), 0);
    ASSERT_TRUE(wait_released(1));
    // Both checks matter: no error means the batch kept its write lock after reading, and a lone 7
    // means the other connection's -1 was turned away.
    EXPECT_FALSE(log_.contains_prefix("tlx_db_thread_proc: DB Error"));
    EXPECT_EQ(scratch(), "7");
}

TEST_F(Writer, FollowUpOnlyForOwnRecordsUnlessTheKindSkipsTheTest) {
    hold_marker();
    ASSERT_EQ(insert(Mode::Insert, 1, "dev-other"), 0);
    ASSERT_EQ(insert(Mode::Insert, 2, kOwnId), 0);
    ASSERT_EQ(insert(Mode::Insert, 3, "", tlx::DB_CMD_POS_TRANS_END), 0);
    tlx_pause_resume_db_write(0);
    ASSERT_TRUE(wait_released(4));
    EXPECT_EQ(scratch(), "1,2,3");
    // All three rows are written, but "dev-other" gets no follow-up. The empty id gets one because
    // its kind skips the test, and the list keeps the queue's order.
    EXPECT_EQ(followed(), (std::vector<std::string>{kOwnId, ""}));
}

}  // namespace
