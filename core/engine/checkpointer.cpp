// The background checkpointer: copies the write-ahead log back into the
// database on a connection of its own, so the writer's commit never waits
// for a checkpoint. SQLite's automatic checkpoint is turned off on the
// engine connection; a commit hook tells this thread when the log has grown
// past a threshold, and PASSIVE passes let the next commit
// start the log again from its beginning, which keeps it bounded. When the
// thread falls far behind, the writer checkpoints inside its commit as
// SQLite would have, and further behind it waits for the thread's pass to
// end first, so the log stays bounded even then.
#include <cstdint>
#include <mutex>

#include "core/engine/engine.h"
#include "core/util/util.h"

namespace tlx {

namespace {

// The log size, in pages, at which the thread is woken. Four times SQLite's
// own threshold: a pass writes each page once however many frames of it the
// log holds, so fewer, larger passes write the busy pages (summary rows,
// index leaves of frequent faces) back fewer times.
constexpr int kCheckpointPages = 4000;
// Past this (about 64 MiB of log) the writer checkpoints itself instead of
// waiting for the thread, unless a pass is running already.
constexpr int kWriterCheckpointPages = 64000;
// Past this the writer waits for a running pass and then runs its own. The
// log starts over only after a pass that copied every frame, and the
// thread, woken by every commit, can keep taking the lock again with each
// of its passes overlapped by a commit; the writer's own pass, run between
// its commits, copies them all. It then stalls as SQLite's automatic
// checkpoint would, which only a sustained burst far above store rates on
// a slow disk reaches.
constexpr int kWriterWaitPages = 2 * kWriterCheckpointPages;

struct Checkpointer {
    // Serialises the background PASSIVE passes with the writer's own
    // TRUNCATE and its fallback pass: two checkpoints at once would make
    // one fail with SQLITE_BUSY.
    std::mutex pass_lock;
    Event wake{false, false};
    std::atomic<bool> stop{false};
    std::unique_ptr<HalvekThread> thread;
};

Checkpointer& checkpointer() {
    static auto* c = new Checkpointer;
    return *c;
}

// Called by SQLite after each commit on the engine connection, inside the
// commit and so with the database lock held.
int on_commit(void*, sqlite3* db, const char* name, int pages) {
    Checkpointer& c = checkpointer();
    if (pages >= kWriterCheckpointPages) {
        std::unique_lock<std::mutex> lock(c.pass_lock, std::defer_lock);
        // Below the wait bound, a pass already running will do the same work.
        if (pages >= kWriterWaitPages)
            lock.lock();
        else
            lock.try_lock();
        if (lock.owns_lock())
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
        c.wake.set();
    }
    return SQLITE_OK;
}

void run(const std::string& path) {
    Checkpointer& c = checkpointer();
    CppSQLite3DB db;
    try {
        db.open(path.c_str());
        db.execDML("PRAGMA synchronous=NORMAL");
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_wal_checkpointer", e);
        return;
    }
    for (;;) {
        // The event keeps a signal that came before the wait.
        c.wake.wait(INT64_MAX);
        if (c.stop.load()) break;
        std::lock_guard<std::mutex> lock(c.pass_lock);
        // Frames that commits add meanwhile are left for the next signal.
        int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                           nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            log("tlx_wal_checkpointer: checkpoint fail(%d, %s)", rc, sqlite3_errmsg(db.handle()));
    }
}

}  // namespace

void start_checkpointer(CppSQLite3DB& db, const std::string& path) {
    Checkpointer& c = checkpointer();
    stop_checkpointer();
    c.stop = false;
    c.wake.reset();
    c.thread = std::make_unique<HalvekThread>();
    c.thread->start([p = path] { run(p); });
    // Replaces SQLite's own auto-checkpoint hook; a thread that failed to
    // start above leaves that one in place.
    sqlite3_wal_hook(db.handle(), on_commit, nullptr);
}

void stop_checkpointer() {
    Checkpointer& c = checkpointer();
    if (!c.thread) return;
    c.stop = true;
    c.wake.set();
    c.thread->join();
    c.thread.reset();
}

std::mutex& checkpoint_pass_lock() {
    return checkpointer().pass_lock;
}

void checkpoint_truncate(CppSQLite3DB& db) {
    std::lock_guard<std::mutex> lock(checkpointer().pass_lock);
    db.checkpoint();
}

}  // namespace tlx
