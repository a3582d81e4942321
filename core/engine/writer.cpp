// The command queue and the one database writer thread. Producers append
// under the queue lock; the writer takes the whole queue as one batch,
// applies it in one transaction under the database lock, then runs the
// follow-up steps of own records outside the lock and releases the payloads.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "tallyra.h"

namespace tlx {

namespace {

constexpr const char* kTag = "tlx_db_thread_proc";
constexpr time_t kCheckpointSeconds = 180;
constexpr int kCheckpointCommands = 100;

std::mutex& clock_mu() {
    static auto* m = new std::mutex;
    return *m;
}

ClockProvider& clock_provider() {
    static auto* c = new ClockProvider;
    return *c;
}

time_t writer_now() {
    std::lock_guard<std::mutex> lock(clock_mu());
    return clock_provider() ? clock_provider()() : time(nullptr);
}

// Releases one payload as its kind asks; at close the kind may ask for a
// different release (face objects are destroyed instead of recycled).
void release_command(const DbCommand& cmd, bool at_close) {
    if (cmd.payload == nullptr) return;
    try {
        if (cmd.kind >= 0 && cmd.kind < DB_CMD_KIND_COUNT) {
            const CommandKindOps& ops = engine().kinds[cmd.kind];
            const auto& release = at_close && ops.drain_release ? ops.drain_release : ops.release;
            if (release) {
                release(cmd.payload);
                return;
            }
        }
        delete cmd.payload;
    } catch (...) {
        log("tlx_db_thread_proc: release of kind %d command failed", cmd.kind);
    }
}

// Executors catch their own database errors; anything that still escapes
// ends only that command, never the writer or the batch. False when the
// command failed: a database error was logged while it ran (the executors
// log each one they catch) or escaped it.
bool execute_command(CppSQLite3DB& db, DbCommand& cmd) {
    if (cmd.kind < 0 || cmd.kind >= DB_CMD_KIND_COUNT || cmd.payload == nullptr) return true;
    const CommandKindOps& ops = engine().kinds[cmd.kind];
    if (!ops.execute) return true;
    ++cmd.payload->attempts;
    cmd.payload->store_failed = true;  // until it has run through
    const uint64_t errors = db_errors_logged();
    try {
        int rc = ops.execute(db, cmd.payload);
        if (cmd.kind == DB_CMD_FACE_RECORD && rc == 8) cmd.payload->skipped = true;
    } catch (CppSQLite3Exception& ex) {
        log_db_error(kTag, ex);
    } catch (const std::exception& ex) {
        log("tlx_db_thread_proc: executor of kind %d failed(%s)", cmd.kind, ex.what());
        return false;
    } catch (...) {
        log("tlx_db_thread_proc: executor of kind %d failed", cmd.kind);
        return false;
    }
    cmd.payload->store_failed = db_errors_logged() != errors;
    return !cmd.payload->store_failed;
}

// The origin of a handed-over record joins the record's transaction; not
// once a failed statement has ended that transaction, since the row would
// then be committed on its own.
void store_origin(CppSQLite3DB& db, const DbTransaction& txn, const DbCommand& cmd) {
    if (cmd.payload == nullptr || !cmd.payload->origin_hash) return;
    const auto& hook = engine().hooks.store_origin;
    if (!hook || !txn.open()) return;
    try {
        hook(db, *cmd.payload);
    } catch (CppSQLite3Exception& ex) {
        log_db_error(kTag, ex);
    } catch (...) {
        log("tlx_db_thread_proc: origin of kind %d not stored", cmd.kind);
    }
}

// The stage steps of the batch's own records whose statements ran through,
// in its transaction; a database error from the hook that stores what they
// gathered (raised to the caller) ends the attempt.
void stage_batch(CppSQLite3DB& db, std::vector<DbCommand>& batch) {
    EngineState& e = engine();
    if (!e.hooks.stage_end) return;
    std::string own_id;
    bool looked_up = false;
    if (e.hooks.stage_begin) e.hooks.stage_begin();
    for (DbCommand& cmd : batch) {
        if (cmd.payload == nullptr || cmd.kind < 0 || cmd.kind >= DB_CMD_KIND_COUNT) continue;
        const CommandKindOps& ops = e.kinds[cmd.kind];
        if (!ops.stage || cmd.payload->store_failed) continue;
        if (ops.own_record_test) {
            if (!looked_up) {
                own_id = engine_device_id();
                looked_up = true;
            }
            if (cmd.payload->device_id != own_id) continue;
        }
        // A step only builds what stage_end stores; one that fails costs its
        // own object, never the batch.
        try {
            ops.stage(cmd.payload);
        } catch (...) {
            log("tlx_db_thread_proc: stage step of kind %d failed", cmd.kind);
        }
    }
    e.hooks.stage_end(db);
}

// What became of one attempt at a batch.
enum class Attempt {
    kCommitted,  // committed; the commands whose statements failed are counted
    kTransient,  // undone by a fault that may pass: keep the batch, try again
    kFailed,     // the file refuses writes: every command of the batch failed
};

// Only a fault that may pass is worth another attempt: the same batch would
// meet a read-only file or a broken constraint again.
Attempt fault_attempt(const CppSQLite3Exception& ex) {
    return db_fault_class(ex.errorCode()) == DbFault::kTransient ? Attempt::kTransient
                                                                 : Attempt::kFailed;
}

// Applies one batch in one transaction. A failed "begin transaction" or
// "commit", or a transaction SQLite rolled back by itself, gives the batch up
// for this attempt: transient when the fault may pass, otherwise the whole
// batch failed; a file that refuses writes ends the batch at once. The lock is released
// on every path. failed gets the number of commands of a committed batch
// whose own statements failed.
Attempt apply_batch(std::vector<DbCommand>& batch, FaceLogCounts& counts, time_t& last_checkpoint,
                    int& since_checkpoint, int64_t& failed) {
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    failed = 0;
    int count = static_cast<int>(batch.size());
    if (!e.connection) {
        log("tlx_db_thread_proc: database not open, %d commands not applied", count);
        return Attempt::kFailed;
    }
    CppSQLite3DB& db = *e.connection;
    time_t now = writer_now();
    if (std::llabs(static_cast<long long>(now) - static_cast<long long>(last_checkpoint)) >
            kCheckpointSeconds &&
        since_checkpoint >= kCheckpointCommands) {
        log("tlx_db_thread_proc: WAL_CheckPoint");
        checkpoint_truncate(db);
        last_checkpoint = now;
        since_checkpoint = 0;
    }
    // The batch takes the write lock at once: executors read before they
    // write, and a deferred transaction that has read loses every later write
    // (SQLITE_BUSY_SNAPSHOT) when a caller's own connection commits meanwhile.
    std::unique_ptr<DbTransaction> txn;
    try {
        txn = std::make_unique<DbTransaction>(db, "begin immediate transaction");
    } catch (CppSQLite3Exception& ex) {
        log_db_error(kTag, ex);
        log("tlx_db_thread_proc: begin transaction fail, %d commands not applied", count);
        return fault_attempt(ex);
    }
    const uint64_t refusals = db_permanent_failures();
    // The face log rows the batch inserts are counted for the event list
    // as the batch commits.
    FaceLogCountsScope counting(db, counts);
    for (int k = 0; k < count; ++k) {
        if (!execute_command(db, batch[k])) ++failed;
        store_origin(db, *txn, batch[k]);
        ++since_checkpoint;
        // A file that refuses writes fails every later command the same way:
        // the batch ends here, all of it failed.
        if (db_permanent_failures() != refusals) {
            log("tlx_db_thread_proc: the database refuses writes (command %d), "
                "%d commands failed",
                k + 1, count);
            txn->rollback();
            return Attempt::kFailed;
        }
        // A full disk or an I/O error can make SQLite roll the whole batch
        // back inside a command; the rest of the batch must not run on its
        // own outside the transaction.
        if (!txn->open()) {
            log("tlx_db_thread_proc: transaction rolled back by the database at command %d, "
                "%d commands not applied",
                k + 1, count);
            txn->rollback();
            return Attempt::kTransient;
        }
    }
    try {
        stage_batch(db, batch);
    } catch (CppSQLite3Exception& ex) {
        log_db_error(kTag, ex);
        log("tlx_db_thread_proc: staged objects not stored, %d commands rolled back", count);
        txn->rollback();
        return fault_attempt(ex);
    }
    if (!txn->open()) {
        log("tlx_db_thread_proc: transaction rolled back by the database at command %d, "
            "%d commands not applied",
            count, count);
        txn->rollback();
        return Attempt::kTransient;
    }
    counting.flush();
    try {
        txn->commit();
    } catch (CppSQLite3Exception& ex) {
        log_db_error(kTag, ex);
        log("tlx_db_thread_proc: commit fail, %d commands rolled back", count);
        return fault_attempt(ex);
    }
    counting.committed();
    return Attempt::kCommitted;
}

void run_hook(const std::function<void()>& hook) {
    if (!hook) return;
    try {
        hook();
    } catch (...) {
        log("tlx_db_thread_proc: follow-up hook failed");
    }
}

// Lets the kinds read ahead what their follow-ups of this committed batch
// will need, in one read transaction under the database lock. Nothing here
// is required: when the transaction cannot start, the follow-ups read on
// their own.
void prefetch_follow_ups(std::vector<DbCommand>& batch) {
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection) return;
    std::string own_id;
    bool looked_up = false;
    std::unique_ptr<DbTransaction> read;
    for (DbCommand& cmd : batch) {
        if (cmd.payload == nullptr || cmd.kind < 0 || cmd.kind >= DB_CMD_KIND_COUNT) continue;
        const CommandKindOps& ops = e.kinds[cmd.kind];
        if (!ops.prefetch || !ops.prefetch_wanted || !ops.follow_up) continue;
        if (!looked_up) {
            own_id = engine_device_id();
            looked_up = true;
        }
        if (ops.own_record_test && cmd.payload->device_id != own_id) continue;
        try {
            if (!ops.prefetch_wanted(cmd.payload)) continue;
            if (!read) read = std::make_unique<DbTransaction>(*e.connection, "begin transaction");
            ops.prefetch(cmd.payload);
        } catch (CppSQLite3Exception& ex) {
            log_db_error(kTag, ex);
            return;
        } catch (...) {
            log("tlx_db_thread_proc: prefetch of kind %d failed", cmd.kind);
        }
    }
    // Nothing was written: ending the read transaction is a rollback.
}

// Follow-up steps run only for a committed batch; every payload is released.
void follow_up_batch(std::vector<DbCommand>& batch, bool committed) {
    EngineState& e = engine();
    std::string own_id = engine_device_id();
    if (committed) run_hook(e.hooks.follow_ups_begin);
    for (DbCommand& cmd : batch) {
        if (committed && cmd.payload != nullptr && cmd.kind >= 0 && cmd.kind < DB_CMD_KIND_COUNT) {
            const CommandKindOps& ops = e.kinds[cmd.kind];
            if (ops.follow_up && (!ops.own_record_test || cmd.payload->device_id == own_id)) {
                try {
                    ops.follow_up(cmd.payload);
                } catch (...) {
                    log("tlx_db_thread_proc: follow-up of kind %d failed", cmd.kind);
                }
            }
        }
        release_command(cmd, false);
    }
    if (committed) run_hook(e.hooks.follow_ups_end);
    batch.clear();
}

// Failed batches remembered for their waiters; a waiter whose batch failed
// longer ago than this many failures has long timed out.
constexpr size_t kFailedBatchMemory = 256;

thread_local uint64_t t_last_queued_batch = 0;

void finish_batch(uint64_t number, bool committed) {
    EngineState& e = engine();
    {
        std::lock_guard<std::mutex> lock(e.settle_lock);
        if (!committed) {
            e.failed_batches.push_back(number);
            if (e.failed_batches.size() > kFailedBatchMemory) e.failed_batches.pop_front();
        }
        e.batches_done = std::max(e.batches_done, number);
    }
    e.settled.notify_all();
}

// The writer's own counters of a batch it is done with; stored records
// counted by kind add up to the stored counter (a record whose statements
// failed is not stored). took is the committed attempt's time.
void count_batch(const std::vector<DbCommand>& batch, bool committed,
                 std::chrono::steady_clock::duration took) {
    EngineState& e = engine();
    if (!committed) {
        ++e.batches_failed;
        return;
    }
    for (const DbCommand& cmd : batch)
        if (cmd.kind >= 0 && cmd.kind < DB_CMD_KIND_COUNT &&
            !(cmd.payload != nullptr && cmd.payload->store_failed))
            ++e.stored_by_kind[cmd.kind];
    e.commit_time_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    ++e.batches_committed;
    e.writer_progress_ms = tick_ms();
}

// Counts commands the writer or close is done with and wakes the waiters.
void settle(int64_t stored, int64_t failed, int64_t discarded) {
    EngineState& e = engine();
    {
        std::lock_guard<std::mutex> lock(e.settle_lock);
        e.cmds_stored += stored;
        e.cmds_failed += failed;
        e.cmds_discarded += discarded;
    }
    e.settled.notify_all();
}

int32_t give_up_seconds() {
    int32_t sec = config()->write_give_up_sec;
    return sec > 0 ? sec : kDefaultWriteGiveUpSec;
}

// Applies a batch until it is stored, fails for good, or is given up. A
// transient fault keeps the batch and its records: the writer waits
// (kRetryFirstMs doubling to kRetryMaxMs, on the stop event, so close ends
// the wait) and tries the same batch again, while producers keep queuing up
// to the queue limit. The batch is discarded once it has kept failing for the
// give-up time, or when close comes while it still fails (close ends the
// wait and the writer makes one last attempt first). Returns whether it was
// committed.
bool run_batch(std::vector<DbCommand>& batch, FaceLogCounts& counts, time_t& last_checkpoint,
               int& since_checkpoint) {
    EngineState& e = engine();
    const int64_t n = static_cast<int64_t>(batch.size());
    std::chrono::steady_clock::time_point first_fault;
    int wait_ms = kRetryFirstMs;
    for (int attempt = 1;; ++attempt) {
        while (e.pause_flag.load() == 1) {
            log("tlx_db_thread_proc: PAUSE Database Write");
            if (e.stop_event.wait(100)) break;
        }
        int64_t failed = 0;
        const auto began = std::chrono::steady_clock::now();
        Attempt a = apply_batch(batch, counts, last_checkpoint, since_checkpoint, failed);
        const auto took = std::chrono::steady_clock::now() - began;
        if (a == Attempt::kCommitted) {
            if (attempt > 1)
                log("tlx_db_thread_proc: batch of %d commands stored at attempt %d",
                    static_cast<int>(n), attempt);
            count_batch(batch, true, took);
            settle(n - failed, failed, 0);
            return true;
        }
        if (a == Attempt::kFailed) {
            count_batch(batch, false, took);
            settle(0, n, 0);
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        if (attempt == 1) first_fault = now;
        const auto failing_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - first_fault).count();
        if (e.stop_event.is_set()) {
            log("tlx_db_thread_proc: closing while the database still fails, %d commands "
                "discarded",
                static_cast<int>(n));
            count_batch(batch, false, took);
            settle(0, 0, n);
            return false;
        }
        const int32_t give_up = give_up_seconds();
        if (failing_ms >= static_cast<int64_t>(give_up) * 1000) {
            log("tlx_db_thread_proc: the database has failed for %d s (give-up time %d s), "
                "%d commands discarded",
                static_cast<int>(failing_ms / 1000), static_cast<int>(give_up),
                static_cast<int>(n));
            count_batch(batch, false, took);
            settle(0, 0, n);
            return false;
        }
        log("tlx_db_thread_proc: batch of %d commands kept, attempt %d failed, next in %d ms",
            static_cast<int>(n), attempt, wait_ms);
        e.stop_event.wait(wait_ms);
        wait_ms = std::min(wait_ms * 2, kRetryMaxMs);
    }
}

}  // namespace

uint64_t last_queued_batch() {
    return t_last_queued_batch;
}

int wait_batch_committed(uint64_t batch, int timeout_ms) {
    EngineState& e = engine();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(e.settle_lock);
    if (!e.settled.wait_until(lock, deadline, [&] { return e.batches_done >= batch; })) return -1;
    return std::find(e.failed_batches.begin(), e.failed_batches.end(), batch) ==
                   e.failed_batches.end()
               ? 1
               : 0;
}

void set_writer_clock(ClockProvider clock) {
    std::lock_guard<std::mutex> lock(clock_mu());
    clock_provider() = std::move(clock);
}

int32_t tlx_cmd_queue_insert(const DbCommand& cmd) {
    EngineState& e = engine();
    std::lock_guard<std::mutex> lock(e.queue_lock);
    if (e.read_only) {
        ++e.cmds_refused;
        log("tlx_cmd_queue_insert: engine open for reading only, record refused");
        return 9;
    }
    if (e.queue.size() <= kQueueLimit) {
        e.queue.push_back(cmd);
        ++e.cmds_queued;
        // Records waiting, the writer's batch in hand included, as tlx_stats
        // reports the depth.
        int64_t depth = e.cmds_queued.load() - e.cmds_stored.load() - e.cmds_failed.load() -
                        e.cmds_discarded.load();
        if (depth > e.queue_depth_max.load()) e.queue_depth_max = depth;
        e.queue_event.set();
        t_last_queued_batch = e.batches_taken + 1;
        return 0;
    }
    ++e.cmds_refused;
    log("tlx_cmd_queue_insert: Over db cmd queue size(%d).", static_cast<int>(kQueueLimit));
    return 9;
}

void tlx_db_thread_proc() {
    EngineState& e = engine();
    log("tlx_db_thread_proc: Start...");
    // The command count starts at the threshold and the time at 0, so the
    // first batch after start always checkpoints.
    time_t last_checkpoint = 0;
    int since_checkpoint = kCheckpointCommands;
    std::vector<DbCommand> batch;
    FaceLogCounts counts;
    // Whether the last batch failed: an empty queue then is no progress,
    // only the next commit is.
    bool failing = false;
    for (;;) {
        if (e.stop_event.is_set()) break;
        if (!e.queue_event.wait(100)) {
            // Nothing queued: the writer is up to date.
            if (!failing) e.writer_progress_ms = tick_ms();
            continue;
        }
        uint64_t number = 0;
        {
            std::lock_guard<std::mutex> lock(e.queue_lock);
            batch.assign(e.queue.begin(), e.queue.end());
            e.queue.clear();
            e.queue_event.reset();
            number = ++e.batches_taken;
        }
        bool committed = run_batch(batch, counts, last_checkpoint, since_checkpoint);
        failing = !committed;
        finish_batch(number, committed);
        if (committed) prefetch_follow_ups(batch);
        follow_up_batch(batch, committed);
    }
}

void drain_command_queue() {
    EngineState& e = engine();
    std::deque<DbCommand> discarded;
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(e.queue_lock);
        discarded.swap(e.queue);
        e.queue_event.reset();
        if (!discarded.empty()) number = ++e.batches_taken;
    }
    if (number != 0) finish_batch(number, false);
    // Release ops take the locks of their own subsystems; the queue lock is
    // held only for the take.
    for (const DbCommand& cmd : discarded) release_command(cmd, true);
    settle(0, 0, static_cast<int64_t>(discarded.size()));
}

void reset_command_counters() {
    EngineState& e = engine();
    std::lock_guard<std::mutex> queue_lock(e.queue_lock);
    std::lock_guard<std::mutex> lock(e.settle_lock);
    e.cmds_queued = static_cast<int64_t>(e.queue.size());
    e.cmds_refused = 0;
    e.cmds_stored = 0;
    e.cmds_discarded = 0;
    e.cmds_failed = 0;
    for (auto& n : e.stored_by_kind) n = 0;
    e.batches_committed = 0;
    e.batches_failed = 0;
    e.commit_time_ns = 0;
    e.queue_depth_max = static_cast<int64_t>(e.queue.size());
    e.writer_progress_ms = tick_ms();
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_queue_counters(TlxQueueCounters* out) {
    return tlx_queue_counters_sized(out, static_cast<int32_t>(offsetof(TlxQueueCounters, failed)));
}

TLX_API int32_t tlx_queue_counters_sized(TlxQueueCounters* out, int32_t out_size) {
    constexpr int32_t kFirstLayout = static_cast<int32_t>(offsetof(TlxQueueCounters, failed));
    if (out == nullptr || out_size < kFirstLayout) return TLX_ERR_INVALID_ARG;
    EngineState& e = engine();
    out->queued = e.cmds_queued.load();
    out->stored = e.cmds_stored.load();
    out->refused = e.cmds_refused.load();
    out->discarded = e.cmds_discarded.load();
    if (out_size >= static_cast<int32_t>(sizeof(TlxQueueCounters)))
        out->failed = e.cmds_failed.load();
    return TLX_OK;
}

TLX_API int32_t tlx_wait_stored(int32_t timeout_ms) {
    if (timeout_ms < 0) return TLX_ERR_INVALID_ARG;
    EngineState& e = engine();
    if (!engine_is_open()) return TLX_ERR_NOT_OPEN;
    const int64_t target = e.cmds_queued.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(e.settle_lock);
    for (;;) {
        if (e.cmds_stored.load() + e.cmds_failed.load() + e.cmds_discarded.load() >= target)
            return TLX_OK;
        if (!engine_is_open()) return TLX_ERR_NOT_OPEN;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return TLX_ERR_TIMEOUT;
        // Close sets the stop event without this lock: look again at least
        // every 100 ms.
        e.settled.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

}  // extern "C"
