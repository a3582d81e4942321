// The command queue and the one database writer thread. Producers append
// under the queue lock; the writer takes the whole queue as one batch,
// applies it in one transaction under the database lock, then runs the
// follow-up steps of own records outside the lock and releases the payloads.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>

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
// ends only that command, never the writer or the batch.
void execute_command(CppSQLite3DB& db, DbCommand& cmd) {
    if (cmd.kind < 0 || cmd.kind >= DB_CMD_KIND_COUNT || cmd.payload == nullptr) return;
    const CommandKindOps& ops = engine().kinds[cmd.kind];
    if (!ops.execute) return;
    try {
        int rc = ops.execute(db, cmd.payload);
        if (cmd.kind == DB_CMD_FACE_RECORD && rc == 8) cmd.payload->skipped = true;
    } catch (CppSQLite3Exception& ex) {
        log_db_error(kTag, ex);
    } catch (const std::exception& ex) {
        log("tlx_db_thread_proc: executor of kind %d failed(%s)", cmd.kind, ex.what());
    } catch (...) {
        log("tlx_db_thread_proc: executor of kind %d failed", cmd.kind);
    }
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

// Applies one batch in one transaction; true when it was committed. A failed
// "begin transaction" or "commit", or a transaction SQLite rolled back by
// itself, logs and gives up the batch; the lock is released on every path.
bool apply_batch(std::vector<DbCommand>& batch, FaceLogCounts& counts, time_t& last_checkpoint,
                 int& since_checkpoint) {
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    int count = static_cast<int>(batch.size());
    if (!e.connection) {
        log("tlx_db_thread_proc: database not open, %d commands not applied", count);
        return false;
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
        return false;
    }
    // The face log rows the batch inserts are counted for the event list
    // as the batch commits.
    FaceLogCountsScope counting(db, counts);
    for (int k = 0; k < count; ++k) {
        execute_command(db, batch[k]);
        store_origin(db, *txn, batch[k]);
        ++since_checkpoint;
        // A full disk or an I/O error can make SQLite roll the whole batch
        // back inside a command; the rest of the batch must not run on its
        // own outside the transaction.
        if (!txn->open()) {
            log("tlx_db_thread_proc: transaction rolled back by the database at command %d, "
                "%d commands not applied",
                k + 1, count);
            txn->rollback();
            return false;
        }
    }
    counting.flush();
    try {
        txn->commit();
    } catch (CppSQLite3Exception& ex) {
        log_db_error(kTag, ex);
        log("tlx_db_thread_proc: commit fail, %d commands rolled back", count);
        return false;
    }
    counting.committed();
    return true;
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

// The writer's own counters of a batch it applied; stored records counted
// by kind add up to the stored counter.
void count_batch(const std::vector<DbCommand>& batch, bool committed,
                 std::chrono::steady_clock::duration took) {
    EngineState& e = engine();
    if (!committed) {
        ++e.batches_failed;
        return;
    }
    for (const DbCommand& cmd : batch)
        if (cmd.kind >= 0 && cmd.kind < DB_CMD_KIND_COUNT) ++e.stored_by_kind[cmd.kind];
    e.commit_time_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    ++e.batches_committed;
    e.writer_progress_ms = tick_ms();
}

// Counts commands the writer or close is done with and wakes the waiters.
void settle(int64_t stored, int64_t discarded) {
    EngineState& e = engine();
    {
        std::lock_guard<std::mutex> lock(e.settle_lock);
        e.cmds_stored += stored;
        e.cmds_discarded += discarded;
    }
    e.settled.notify_all();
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
    if (e.queue.size() <= kQueueLimit) {
        e.queue.push_back(cmd);
        ++e.cmds_queued;
        // Records waiting, the writer's batch in hand included, as tlx_stats
        // reports the depth.
        int64_t depth = e.cmds_queued.load() - e.cmds_stored.load() - e.cmds_discarded.load();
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
        while (e.pause_flag.load() == 1) {
            log("tlx_db_thread_proc: PAUSE Database Write");
            if (e.stop_event.wait(100)) break;
        }
        auto began = std::chrono::steady_clock::now();
        bool committed = apply_batch(batch, counts, last_checkpoint, since_checkpoint);
        count_batch(batch, committed, std::chrono::steady_clock::now() - began);
        failing = !committed;
        finish_batch(number, committed);
        int64_t n = static_cast<int64_t>(batch.size());
        settle(committed ? n : 0, committed ? 0 : n);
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
    settle(0, static_cast<int64_t>(discarded.size()));
}

void reset_command_counters() {
    EngineState& e = engine();
    std::lock_guard<std::mutex> queue_lock(e.queue_lock);
    std::lock_guard<std::mutex> lock(e.settle_lock);
    e.cmds_queued = static_cast<int64_t>(e.queue.size());
    e.cmds_refused = 0;
    e.cmds_stored = 0;
    e.cmds_discarded = 0;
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
    if (out == nullptr) return TLX_ERR_INVALID_ARG;
    EngineState& e = engine();
    out->queued = e.cmds_queued.load();
    out->stored = e.cmds_stored.load();
    out->refused = e.cmds_refused.load();
    out->discarded = e.cmds_discarded.load();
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
        if (e.cmds_stored.load() + e.cmds_discarded.load() >= target) return TLX_OK;
        if (!engine_is_open()) return TLX_ERR_NOT_OPEN;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return TLX_ERR_TIMEOUT;
        // Close sets the stop event without this lock: look again at least
        // every 100 ms.
        e.settled.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

}  // extern "C"
