// The outbox of the main database: the writer stores a slave's objects there
// in their records' own transaction, and the client thread moves them to the
// sync object store (sync.db) in batches, off the writer's path.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "sync/sync.h"

namespace tlx {

namespace {

// Objects per move: one store commit and two outbox commits each.
constexpr int kMoveBatch = 2000;

struct OutboxRow {
    int64_t id = 0;
    MovedSyncObj obj;
};

// The mover's state after a failed step: one move at a time.
struct Mover {
    std::mutex mu;
    int attempts = 0;  // failed moves in a row
    int64_t first_failure_ms = 0;
    int64_t last_attempt_ms = 0;
};

Mover& mover() {
    static auto* m = new Mover;
    return *m;
}

enum class Step { ok, closed, failed };

// Runs body on the engine's connection under its lock; closed while the
// engine has no connection it may write (closed or read-only), failed (logged
// under tag) when the database raised.
template <typename Body>
Step on_engine(const char* tag, Body body) {
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection || e.read_only) return Step::closed;
    try {
        body(*e.connection);
        return Step::ok;
    } catch (CppSQLite3Exception& ex) {
        log("%s: outbox database error. id: %d, msg: %s", tag, ex.errorCode(), ex.errorMessage());
        return Step::failed;
    }
}

// The open of the store whose counter is above the outbox's numbers. The
// store opens before the engine's connection at an engine open, so its own
// look at the outbox then finds no connection: the first staging or move
// afterwards does it, on the connection, under the database lock.
std::atomic<uint64_t> g_numbers_floored{0};

// The highest number an outbox object holds, 0 when none has one.
int64_t last_outbox_idx(CppSQLite3DB& db) {
    CppSQLite3Query q = db.execQuery("select coalesce(max(OBJ_IDX), 0) from SYNC_OUTBOX");
    return q.eof() ? 0 : q.getInt64Field(0, 0);
}

void floor_numbers(CppSQLite3DB& db) {
    uint64_t opened = sync_store_opened();
    if (opened == 0 || g_numbers_floored.load() == opened) return;
    sync_store_raise_idx(last_outbox_idx(db) + 1);
    g_numbers_floored = opened;
}

Step read_rows(std::vector<OutboxRow>& rows) {
    rows.clear();
    return on_engine("sync_outbox_move", [&](CppSQLite3DB& db) {
        floor_numbers(db);
        CppSQLite3Statement& st = db.cached(
            "select ID, OBJ_TYPE, OBJ_CONTENT, UTC_TIMESTAMP, OBJ_IDX from SYNC_OUTBOX order by ID "
            "limit ?");
        bind_args(st, {kMoveBatch});
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow()) {
            OutboxRow r;
            r.id = q.getInt64Field(0, 0);
            r.obj.obj_type = q.getIntField(1, 0);
            r.obj.content = q.getStringField(2, "");
            r.obj.stored_at = q.getInt64Field(3, 0);
            r.obj.idx = q.getInt64Field(4, 0);
            rows.push_back(std::move(r));
        }
    });
}

// Gives the rows without a number (staged while the store was closed)
// theirs and commits them, before any of them reaches the store: the number
// is what tells a moved object later.
Step number_rows(std::vector<OutboxRow>& rows) {
    int missing = static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [](const OutboxRow& r) { return r.obj.idx <= 0; }));
    if (missing == 0) return Step::ok;
    int64_t next = sync_store_reserve(missing);
    if (next < 0) return Step::closed;
    std::vector<OutboxRow*> numbered;
    for (OutboxRow& r : rows)
        if (r.obj.idx <= 0) numbered.push_back(&r);
    Step st = on_engine("sync_outbox_move", [&](CppSQLite3DB& db) {
        DbTransaction txn(db, "begin immediate transaction");
        for (size_t k = 0; k < numbered.size(); ++k) {
            CppSQLite3Statement& up = db.cached("update SYNC_OUTBOX set OBJ_IDX = ? where ID = ?");
            bind_args(up, {next + static_cast<int64_t>(k), numbered[k]->id});
            up.execDML();
        }
        txn.commit();
    });
    if (st == Step::ok)
        for (size_t k = 0; k < numbered.size(); ++k)
            numbered[k]->obj.idx = next + static_cast<int64_t>(k);
    return st;
}

Step delete_rows(int64_t first_id, int64_t last_id) {
    return on_engine("sync_outbox_move", [&](CppSQLite3DB& db) {
        CppSQLite3Statement& del = db.cached("delete from SYNC_OUTBOX where ID >= ? and ID <= ?");
        bind_args(del, {first_id, last_id});
        del.execDML();
    });
}

// After a failed step: counted, and past the bounds the oldest objects go.
void move_failed(Mover& m, const std::vector<OutboxRow>& rows) {
    int64_t now = tick_ms();
    if (m.attempts == 0) m.first_failure_ms = now;
    ++m.attempts;
    SyncStoreRetryBounds bounds = sync_store_retry_bounds();
    int64_t waiting = 0, lost = 0;
    on_engine("sync_outbox_move", [&](CppSQLite3DB& db) {
        CppSQLite3Query q = db.execQuery("select count(*) from SYNC_OUTBOX");
        waiting = q.eof() ? 0 : q.getInt64Field(0, 0);
    });
    if (m.attempts == 1) {
        log("sync_outbox_move: %lld objects not moved, kept in the outbox to be moved again",
            static_cast<long long>(waiting));
    }
    int64_t over = waiting - static_cast<int64_t>(bounds.max_objects);
    bool expired = now - m.first_failure_ms > bounds.give_up_ms;
    if ((over > 0 || expired) && !rows.empty()) {
        // The oldest rows: the batch read, or as many as pass the bound.
        int64_t last = rows.back().id;
        if (!expired) last = rows[static_cast<size_t>(std::min<int64_t>(over, rows.size()) - 1)].id;
        int64_t gone = 0;
        Step st = on_engine("sync_outbox_move", [&](CppSQLite3DB& db) {
            CppSQLite3Statement& del = db.cached("delete from SYNC_OUTBOX where ID <= ?");
            bind_args(del, {last});
            gone = del.execDML();
        });
        if (st == Step::ok && gone > 0) {
            lost = gone;
            waiting -= gone;
            log("sync_outbox_move: gave up on %lld objects after %d failed moves in %lld ms; they "
                "are lost",
                static_cast<long long>(gone), m.attempts,
                static_cast<long long>(now - m.first_failure_ms));
        }
    }
    sync_store_note_outbox(std::max<int64_t>(waiting, 0), m.attempts > 1 ? 1 : 0, lost);
}

}  // namespace

void stage_outbox_objects(CppSQLite3DB& db, const std::vector<PendingSyncObj>& objs) {
    if (objs.empty()) return;
    int64_t now = static_cast<int64_t>(sync_store_time());
    floor_numbers(db);
    // Numbered at once while the store is open (a batch undone later only
    // leaves unused numbers); otherwise by the move.
    int64_t first = sync_store_reserve(static_cast<int>(objs.size()));
    CppSQLite3Statement& st = db.cached(
        "insert into SYNC_OUTBOX(OBJ_TYPE, OBJ_CONTENT, UTC_TIMESTAMP, OBJ_IDX) values(?, ?, ?, "
        "?)");
    for (size_t k = 0; k < objs.size(); ++k) {
        int64_t idx = first > 0 ? first + static_cast<int64_t>(k) : 0;
        bind_args(st, {objs[k].obj_type, objs[k].content, now, idx});
        st.execDML();
    }
}

int64_t sync_outbox_last_idx() {
    int64_t last = 0;
    on_engine("sync_outbox_last_idx", [&](CppSQLite3DB& db) { last = last_outbox_idx(db); });
    return last;
}

int sync_outbox_move() {
    Mover& m = mover();
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.attempts > 0 && tick_ms() - m.last_attempt_ms < sync_store_retry_bounds().interval_ms)
        return SYNC_ERR_DB;
    std::vector<OutboxRow> rows;
    bool moved = false;
    int rc = SYNC_OK;
    for (;;) {
        m.last_attempt_ms = tick_ms();
        Step st = read_rows(rows);
        if (st == Step::ok && rows.empty()) break;
        if (st == Step::ok) st = number_rows(rows);
        if (st == Step::ok) {
            std::vector<MovedSyncObj> objs;
            objs.reserve(rows.size());
            for (const OutboxRow& r : rows) objs.push_back(r.obj);
            int put = sync_store_put_moved(objs);
            st = put == SYNC_OK ? Step::ok : put == SYNC_ERR_NOT_OPEN ? Step::closed : Step::failed;
        }
        // Once in the store the objects count as moved: a failed delete
        // leaves rows the next move finds there by their numbers.
        bool left = false;
        if (st == Step::ok) {
            moved = true;
            left = delete_rows(rows.front().id, rows.back().id) != Step::ok;
            if (left) {
                log("sync_outbox_move: moved objects left in the outbox, skipped at the next "
                    "move");
            }
        }
        if (st == Step::closed) {
            rc = SYNC_ERR_NOT_OPEN;
            break;
        }
        if (st == Step::failed) {
            move_failed(m, rows);
            rc = SYNC_ERR_DB;
            break;
        }
        if (m.attempts > 0) {
            log("sync_outbox_move: objects moved again after %d failed moves", m.attempts);
            m.attempts = 0;
            sync_store_note_outbox(0, 1, 0);
        }
        if (left || static_cast<int>(rows.size()) < kMoveBatch) break;
    }
    if (moved) sync_new_object_event().set();
    return rc;
}

}  // namespace tlx
