// The command queue and the one database writer thread. Producers append
// under the queue lock; the writer takes the whole queue as one batch,
// applies it in one transaction under the database lock, then runs the
// follow-up steps of own records outside the lock and releases the payloads.
#include <cstdlib>
#include <ctime>
#include <exception>
#include <vector>

#include "core/engine/engine.h"
#include "core/util/util.h"

namespace tlx {

int32_t tlx_cmd_queue_insert(const DbCommand& cmd) {
    EngineState& e = engine();
    std::lock_guard<std::mutex> lock(e.queue_lock);
    if (e.queue.size() <= kQueueLimit) {
        e.queue.push_back(cmd);
        e.queue_event.set();
        return 0;
    }
    log("tlx_cmd_queue_insert: Over db cmd queue size(%d).", static_cast<int>(kQueueLimit));
    return 9;
}

namespace {

void release_command(const DbCommand& cmd, bool at_close) {
    if (cmd.payload == nullptr) return;
    if (cmd.kind >= 0 && cmd.kind < DB_CMD_KIND_COUNT) {
        const CommandKindOps& ops = engine().kinds[cmd.kind];
        const auto& release = at_close && ops.drain_release ? ops.drain_release : ops.release;
        if (release) {
            release(cmd.payload);
            return;
        }
    }
    delete cmd.payload;
}

bool run_sql(CppSQLite3DB& db, const char* sql) {
    try {
        db.execDML(sql);
        return true;
    } catch (CppSQLite3Exception& ex) {
        log_db_error("tlx_db_thread_proc", ex);
        return false;
    }
}

// Applies one batch in one transaction. A failing "begin transaction" or
// "commit" is logged and rolled back; the writer goes on with the next batch.
bool apply_batch(std::vector<DbCommand>& batch, time_t& last_checkpoint, int& since_checkpoint) {
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection) return false;
    CppSQLite3DB& db = *e.connection;
    time_t now = time(nullptr);
    if (std::llabs(static_cast<long long>(now - last_checkpoint)) > 180 &&
        since_checkpoint >= 100) {
        log("tlx_db_thread_proc: WAL_CheckPoint");
        db.checkpoint();
        last_checkpoint = now;
        since_checkpoint = 0;
    }
    if (!run_sql(db, "begin transaction")) {
        log("tlx_db_thread_proc: batch of %d commands not applied", static_cast<int>(batch.size()));
        return false;
    }
    for (DbCommand& cmd : batch) {
        if (cmd.kind >= 0 && cmd.kind < DB_CMD_KIND_COUNT && cmd.payload != nullptr) {
            const CommandKindOps& ops = e.kinds[cmd.kind];
            if (ops.execute) {
                try {
                    int rc = ops.execute(db, cmd.payload);
                    if (cmd.kind == DB_CMD_FACE_RECORD && rc == 8) cmd.payload->skipped = true;
                } catch (const std::exception& ex) {
                    log("tlx_db_thread_proc: executor of kind %d failed(%s)", cmd.kind, ex.what());
                }
            }
        }
        ++since_checkpoint;
    }
    if (!run_sql(db, "commit")) {
        if (!sqlite3_get_autocommit(db.handle())) run_sql(db, "rollback");
        log("tlx_db_thread_proc: batch of %d commands rolled back", static_cast<int>(batch.size()));
        return false;
    }
    return true;
}

// Follow-up steps run only for a committed batch; every payload is released.
void follow_up_batch(std::vector<DbCommand>& batch, bool committed) {
    EngineState& e = engine();
    std::string own_id = engine_device_id();
    for (DbCommand& cmd : batch) {
        if (cmd.payload != nullptr && cmd.kind >= 0 && cmd.kind < DB_CMD_KIND_COUNT) {
            const CommandKindOps& ops = e.kinds[cmd.kind];
            if (committed && ops.follow_up &&
                (!ops.own_record_test || cmd.payload->device_id == own_id)) {
                ops.follow_up(cmd.payload);
            }
        }
        release_command(cmd, false);
    }
    batch.clear();
}

}  // namespace

void tlx_db_thread_proc() {
    EngineState& e = engine();
    log("tlx_db_thread_proc: Start...");
    time_t last_checkpoint = 0;
    int since_checkpoint = 100;
    std::vector<DbCommand> batch;
    for (;;) {
        if (e.stop_event.is_set()) break;
        if (!e.queue_event.wait(100)) continue;
        {
            std::lock_guard<std::mutex> lock(e.queue_lock);
            batch.assign(e.queue.begin(), e.queue.end());
            e.queue.clear();
            e.queue_event.reset();
        }
        while (e.pause_flag.load() == 1) {
            log("tlx_db_thread_proc: PAUSE Database Write");
            if (e.stop_event.wait(100)) break;
        }
        bool committed = apply_batch(batch, last_checkpoint, since_checkpoint);
        follow_up_batch(batch, committed);
    }
}

void drain_command_queue() {
    EngineState& e = engine();
    std::lock_guard<std::mutex> lock(e.queue_lock);
    for (const DbCommand& cmd : e.queue) release_command(cmd, true);
    e.queue.clear();
    e.queue_event.reset();
}

}  // namespace tlx
