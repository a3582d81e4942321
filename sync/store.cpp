// The slave's sync object store: sync.db from its built-in template, the
// operations on table SYNC_OBJ, the identity of an object, the new-object
// signal and the client state the builders consult.
#include <murmurhash.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "core/db/db.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "sync/sync.h"

namespace tlx {

namespace {

constexpr const char* kInsertSql =
    "insert into SYNC_OBJ(obj_idx, obj_type, obj_content, timestamp, localtime, hash_int) "
    "values(?, ?, ?, ?, ?, ?)";

// Values tried after an object's content hash when that value is taken: a
// run this long of taken values means the file is not what it should be.
constexpr uint32_t kMaxProbes = 64;

struct Store {
    std::mutex mu;
    std::unique_ptr<CppSQLite3DB> db;
    std::function<std::string()> template_provider;
    // The clock has its own lock: the writer reads it for the objects it
    // stages while the store may be in the middle of a commit.
    std::mutex clock_mu;
    std::function<time_t()> clock;
    int keep_newest = kSyncKeepNewest;
    int64_t max_age_sec = kSyncMaxAgeSec;
    // Objects in SYNC_OBJ, counted at open and kept by every change under mu;
    // -1 while closed. Read without the lock by sync_store_backlog.
    std::atomic<int64_t> backlog{-1};
    // The number the next object takes (obj_idx). Every insert names it, so
    // numbers the outbox's objects were given before their move are never
    // taken by another object; set at open above every number in use. 0
    // while closed. The writer takes numbers without the lock.
    std::atomic<int64_t> next_idx{0};
    // Opens so far; the outbox puts its numbers under the counter once per
    // open (sync_store_opened).
    std::atomic<uint64_t> opens{0};

    // Objects of batches whose write failed, oldest first, waiting for the
    // next attempt.
    std::deque<PendingSyncObj> unstored;
    size_t unstored_bytes = 0;
    int64_t first_failure_ms = 0;
    int64_t last_attempt_ms = 0;
    int attempts = 0;
    SyncStoreRetryBounds retry;
    SyncStoreCounters counters;

    // Objects the master acknowledged whose delete has not committed yet
    // (obj_idx): no longer fetched nor counted as waiting; deleted together
    // by the next FlushSyncAcks. Cleared when the store closes.
    std::set<int64_t> acked;
    // Every object numbered up to here is acknowledged or gone: a fetch
    // starts after it instead of stepping over the acknowledged ones again.
    // An insert under a number at or below it (an outbox object numbered
    // before objects stored since) lowers it.
    int64_t fetch_floor = 0;
    int ack_failures = 0;  // flushes in a row that did not commit
};

// The object is never destroyed, so threads still running at process exit can keep using the
// mutex. It also means that only CloseSyncObjDB closes an open connection.
Store& store() {
    static auto* s = new Store;
    return *s;
}

// It has its own mutex, so reading the client state never waits for a database operation that
// holds the store lock.
struct ClientState {
    std::mutex mu;
    int value = SYNC_CLIENT_STOPPED;
};

ClientState& client_state() {
    static auto* s = new ClientState;
    return *s;
}

// The provider is copied under the lock but called after its release, so it may take long or call
// back into the store. Because this takes the non-recursive store lock, no caller may already hold
// it.
std::string template_bytes() {
    Store& s = store();
    std::function<std::string()> provider;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        provider = s.template_provider;
    }
    return provider ? provider() : LoadFileInResource(113, "BIN");
}

time_t store_now() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.clock_mu);
    return s.clock ? s.clock() : time(nullptr);
}

// Error codes that mean the file itself is unusable, not that it is busy or
// cannot be reached.
bool file_unusable(int code) {
    // SQLite extended codes keep the primary code in the low eight bits. SQLITE_CORRUPT_VTAB, for
    // example, is 267, and 267 & 0xff gives 11, which is SQLITE_CORRUPT.
    int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The difference decides the fate of the file: after failed it is left alone, after unusable
// InitSyncObjDB deletes it and rebuilds it from the template.
enum class OpenResult { ok, failed, unusable };

// Steps of the open after the file exists: connection, PRAGMAs, probe and
// index. On success the connection is kept as the open store.
OpenResult open_existing(const std::string& path, int64_t idx_floor) {
    auto db = std::make_unique<CppSQLite3DB>();
    try {
        db->open(path.c_str());
        db->execDML("PRAGMA synchronous=FULL");
        db->execDML("PRAGMA journal_mode=WAL");
    } catch (CppSQLite3Exception& ex) {
        log("InitSyncObjDB: open database error. id: %d, msg: %s", ex.errorCode(),
            ex.errorMessage());
        // A file that is not a database fails already here; it is as
        // unusable as one whose table cannot be read.
        return file_unusable(ex.errorCode()) ? OpenResult::unusable : OpenResult::failed;
    }
    try {
        db->execQuery("select 1 from SYNC_OBJ limit 1;");
    } catch (CppSQLite3Exception& ex) {
        log("InitSyncObjDB: probe sync db fail. id: %d, msg: %s", ex.errorCode(),
            ex.errorMessage());
        return OpenResult::unusable;
    }
    try {
        db->execDML("CREATE INDEX [IDX2_SYNC_OBJ] ON [SYNC_OBJ]([timestamp] ASC);");
    } catch (CppSQLite3Exception&) {
        // Normally the index exists already.
    }
    int64_t objects = 0;
    int64_t last_idx = 0;
    try {
        CppSQLite3Query q =
            db->execQuery("select count(*), coalesce(max(obj_idx), 0) from SYNC_OBJ");
        if (!q.eof()) {
            objects = q.getInt64Field(0, 0);
            last_idx = q.getInt64Field(1, 0);
        }
        CppSQLite3Query seq = db->execQuery(
            "select coalesce(max(seq), 0) from sqlite_sequence where name = 'SYNC_OBJ'");
        if (!seq.eof()) last_idx = std::max(last_idx, seq.getInt64Field(0, 0));
    } catch (CppSQLite3Exception&) {
        objects = -1;  // readable a moment ago: unknown rather than unusable
    }
    store().next_idx = std::max(last_idx, idx_floor) + 1;
    ++store().opens;
    store().db = std::move(db);
    store().backlog = objects;
    store().acked.clear();
    store().fetch_floor = 0;
    return OpenResult::ok;
}

// Under the store lock: the change of the object count, unless unknown.
void add_backlog(int64_t change) {
    std::atomic<int64_t>& b = store().backlog;
    if (b.load() >= 0) b = std::max<int64_t>(0, b.load() + change);
}

// Makes the next number at least v, whatever the writer takes meanwhile;
// nothing while the store is closed.
void raise_next_idx(int64_t v) {
    std::atomic<int64_t>& n = store().next_idx;
    int64_t held = n.load();
    while (held > 0 && held < v && !n.compare_exchange_weak(held, v)) {
    }
}

bool is_constraint(const CppSQLite3Exception& ex) {
    return (ex.errorCode() & 0xff) == SQLITE_CONSTRAINT;
}

enum class Put { stored, duplicate };

// Stores one object as number idx under its content hash, or the next value
// after it not yet taken (hash receives the value used). Only an
// announcement whose equal text waits already is not stored (duplicate;
// hash names that one). Throws the database's error, or a constraint error
// after kMaxProbes taken values.
Put insert_one(CppSQLite3DB& db, int64_t idx, int obj_type, const std::string& content,
               int32_t& hash, time_t now) {
    struct tm lt;
    localtime_r(&now, &lt);
    std::string local = format_time(lt);
    uint32_t base = static_cast<uint32_t>(sync_obj_hash(content));
    for (uint32_t k = 0;; ++k) {
        int32_t h = static_cast<int32_t>(base + k);
        try {
            CppSQLite3Statement& st = db.cached(kInsertSql);
            bind_args(st, {idx, obj_type, content, static_cast<int64_t>(now), local, h});
            st.execDML();
            hash = h;
            // An object numbered before others already fetched (moved from
            // the outbox after them) lies below the fetch floor: the floor
            // goes under it, so the next fetch finds it.
            int64_t& floor = store().fetch_floor;
            if (idx <= floor) floor = idx - 1;
            if (k > 0) {
                log("InsertSyncObj: hash %d taken by another object, stored as %d",
                    static_cast<int32_t>(base), h);
            }
            return Put::stored;
        } catch (CppSQLite3Exception& ex) {
            if (!is_constraint(ex)) throw;
            // A number taken behind the store's back (another writer of the
            // file): the next one after every number in the file.
            if (sqlite3_extended_errcode(db.handle()) == SQLITE_CONSTRAINT_PRIMARYKEY) {
                CppSQLite3Query q = db.execQuery("select coalesce(max(obj_idx), 0) from SYNC_OBJ");
                idx = std::max(idx, q.getInt64Field(0, 0)) + 1;
                raise_next_idx(idx + 1);
                --k;
                continue;
            }
            if (k + 1 >= kMaxProbes) throw;
        }
        if (sync_obj_is_announcement(obj_type)) {
            CppSQLite3Statement& q =
                db.cached("select obj_type, obj_content, obj_idx from SYNC_OBJ where hash_int = ?");
            bind_args(q, {h});
            CppSQLite3Query row = q.execQuery();
            // An acknowledged one is delivered already, not waiting.
            if (!row.eof() && row.getIntField(0, -1) == obj_type &&
                content == row.getStringField(1, "") &&
                store().acked.count(row.getInt64Field(2, 0)) == 0) {
                hash = h;
                return Put::duplicate;
            }
        }
    }
}

// Runs body inside one transaction on db and commits it. False (logged under
// tag) when begin or commit fails or SQLite rolled the transaction back on
// its own (a full disk, an I/O error): then nothing of it is stored. The one
// place the store runs several statements as a unit.
bool in_one_transaction(CppSQLite3DB& db, const char* tag, const std::function<void()>& body) {
    std::unique_ptr<DbTransaction> txn;
    try {
        // An immediate transaction takes the write lock at once, so a competing writer shows up
        // here, before body has run, and not halfway through the inserts.
        txn = std::make_unique<DbTransaction>(db, "begin immediate transaction");
    } catch (CppSQLite3Exception& ex) {
        log("%s: begin database error. id: %d, msg: %s", tag, ex.errorCode(), ex.errorMessage());
        return false;
    }
    body();
    // body reports nothing itself, so the transaction's own state tells whether SQLite has already
    // ended it. Committing then would have nothing to commit.
    if (!txn->open()) {
        log("%s: transaction rolled back by the database", tag);
        txn->rollback();
        return false;
    }
    try {
        txn->commit();
        return true;
    } catch (CppSQLite3Exception& ex) {
        log("%s: commit database error. id: %d, msg: %s", tag, ex.errorCode(), ex.errorMessage());
        return false;
    }
}

bool delete_acked_locked(Store& s, const char* tag);

}  // namespace

// The unsigned hash is reinterpreted as signed, so 0xFFFFFFFF becomes -1 and negative values are
// normal. The same signed value is stored in hash_int and matched by DelSyncObj.
int32_t sync_obj_hash(const std::string& content) {
    uint32_t out[1] = {0};
    lmmh_x86_32(content.data(), static_cast<unsigned int>(content.size()), kSyncHashSeed, out);
    return static_cast<int32_t>(out[0]);
}

// The old files go first, so with an empty template no database is left at path. Nothing is
// returned; InitSyncObjDB learns the outcome by looking for the file again. Call it without the
// store lock, which template_bytes takes.
void restoreSyncDB(const std::string& path) {
    log("restoreSyncDB: start restoreSyncDB");
    delete_database_files(path);
    std::string bytes = template_bytes();
    if (bytes.empty()) {
        log("restoreSyncDB: Restore database fail");
        return;
    }
    install_database_template(path, bytes, "restoreSyncDB");
}

int InitSyncObjDB(const std::string& path) {
    Store& s = store();
    // Numbers the outbox's objects hold already stay theirs.
    const int64_t idx_floor = sync_outbox_last_idx();
    // One rebuild from the template at most: a file that is still unusable
    // afterwards (a bad template, a file that cannot be replaced) is
    // reported instead of rebuilt again and again.
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (s.db) {
                log("InitSyncObjDB: sync db already opened");
                return SYNC_OK;
            }
        }
        log("InitSyncObjDB: Start...");
        if (path.empty()) {
            log("InitSyncObjDB: sync db path is empty");
            return SYNC_ERR_INVALID;
        }
        log("InitSyncObjDB: sync db path: %s", path.c_str());
        if (database_file_missing(path)) restoreSyncDB(path);
        if (database_file_missing(path)) {
            log("InitSyncObjDB: sync db path(%s) not exist after restore", path.c_str());
            return SYNC_ERR_OPEN;
        }
        OpenResult r;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (s.db) {
                log("InitSyncObjDB: sync db already opened");
                return SYNC_OK;
            }
            r = open_existing(path, idx_floor);
        }
        if (r == OpenResult::ok) {
            log("InitSyncObjDB: open sync db(%s) success", path.c_str());
            return SYNC_OK;
        }
        if (r == OpenResult::failed) return SYNC_ERR_OPEN;
        if (attempt > 0) {
            log("InitSyncObjDB: sync db(%s) unusable after restore", path.c_str());
            return SYNC_ERR_OPEN;
        }
        // The pending objects in an unreadable file are lost.
        delete_database_files(path);
    }
}

int CloseSyncObjDB() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.db) {
        // Marks that cannot be deleted now leave their objects to be sent
        // again after the next open.
        if (!delete_acked_locked(s, "CloseSyncObjDB")) {
            log("CloseSyncObjDB: %d acknowledged objects left in the store, sent again later",
                static_cast<int>(s.acked.size()));
        }
        s.acked.clear();
        s.ack_failures = 0;
        s.fetch_floor = 0;
        s.db.reset();
        s.backlog = -1;
        s.next_idx = 0;
    } else {
        log("CloseSyncObjDB: sync db already closed");
    }
    return SYNC_OK;
}

int InsertSyncObj(int obj_type, const std::string& content, int32_t* hash_out) {
    int32_t hash = sync_obj_hash(content);
    if (hash_out != nullptr) *hash_out = hash;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    log("InsertSyncObj: start...");
    if (!s.db) {
        log("InsertSyncObj: sync db not open");
        return SYNC_ERR_NOT_OPEN;
    }
    try {
        if (insert_one(*s.db, s.next_idx.fetch_add(1), obj_type, content, hash, store_now()) ==
            Put::duplicate) {
            if (hash_out != nullptr) *hash_out = hash;
            log("InsertSyncObj: an equal object(%d) of type %d is still waiting, not stored "
                "again",
                hash, obj_type);
            return SYNC_ERR_DB;
        }
    } catch (CppSQLite3Exception& ex) {
        log("InsertSyncObj: insert database error. id: %d, msg: %s", ex.errorCode(),
            ex.errorMessage());
        return SYNC_ERR_DB;
    }
    if (hash_out != nullptr) *hash_out = hash;
    add_backlog(1);
    log("InsertSyncObj: end...");
    return SYNC_OK;
}

// The insert's result is not passed on: the event is set and the hash returned whether or not a
// row was added.
int32_t QueueSyncObj(int obj_type, const std::string& content) {
    int32_t hash = 0;
    InsertSyncObj(obj_type, content, &hash);
    sync_new_object_event().set();
    return hash;
}

namespace {

void prune_locked(Store& s, int64_t cutoff);

// The bound holds while the master is away too: a store past it by a
// twentieth is pruned at once, so the file stays bounded. Store lock held.
void prune_if_past_bound(Store& s, time_t now) {
    if (s.backlog.load() <= s.keep_newest + std::max(s.keep_newest / 20, 1)) return;
    try {
        prune_locked(s, static_cast<int64_t>(now) - s.max_age_sec);
    } catch (CppSQLite3Exception& ex) {
        log("RecycleSyncObj: recycle database error. id: %d, msg: %s", ex.errorCode(),
            ex.errorMessage());
    }
}

// Writes the kept objects and then objs in one transaction; called with the
// store lock held and the store open. On failure objs join the kept ones
// (within the bounds). SYNC_OK or SYNC_ERR_DB.
int write_batch_locked(Store& s, const std::vector<PendingSyncObj>& objs, const char* tag) {
    CppSQLite3DB& db = *s.db;
    time_t now = store_now();
    size_t kept = s.unstored.size();
    int64_t stored = 0;
    auto put = [&](const PendingSyncObj& o) {
        int32_t hash = 0;
        try {
            if (insert_one(db, s.next_idx.fetch_add(1), o.obj_type, o.content, hash, now) ==
                Put::duplicate) {
                log("%s: an equal object(%d) of type %d is still waiting, not stored again", tag,
                    hash, o.obj_type);
            } else {
                ++stored;
            }
        } catch (CppSQLite3Exception& ex) {
            // A failed statement undoes only itself unless the database
            // rolled the whole transaction back (then the commit fails).
            log("%s: insert database error. id: %d, msg: %s", tag, ex.errorCode(),
                ex.errorMessage());
            if (sqlite3_get_autocommit(db.handle()) != 0) return false;
        }
        return true;
    };
    bool committed = in_one_transaction(db, tag, [&] {
        for (const PendingSyncObj& o : s.unstored)
            if (!put(o)) return;
        for (const PendingSyncObj& o : objs)
            if (!put(o)) return;
    });
    int64_t now_ms = tick_ms();
    s.last_attempt_ms = now_ms;
    if (committed) {
        if (kept > 0) {
            log("%s: %d objects kept after a failed write stored after %d attempts", tag,
                static_cast<int>(kept), s.attempts);
        }
        s.unstored.clear();
        s.unstored_bytes = 0;
        s.attempts = 0;
        s.counters.kept = 0;
        add_backlog(stored);
        prune_if_past_bound(s, now);
        return SYNC_OK;
    }
    if (kept > 0) ++s.counters.write_retries;
    if (s.attempts == 0) s.first_failure_ms = now_ms;
    ++s.attempts;
    for (const PendingSyncObj& o : objs) {
        s.unstored.push_back(o);
        s.unstored_bytes += o.content.size();
    }
    if (kept == 0 || s.attempts == 1) {
        log("%s: %d objects not stored, kept to be written again", tag,
            static_cast<int>(s.unstored.size()));
    }
    // Past a bound the oldest go, each counted as lost.
    int64_t lost = 0;
    bool expired = now_ms - s.first_failure_ms > s.retry.give_up_ms;
    while (!s.unstored.empty() && (expired || s.unstored.size() > s.retry.max_objects ||
                                   s.unstored_bytes > s.retry.max_bytes)) {
        s.unstored_bytes -= s.unstored.front().content.size();
        s.unstored.pop_front();
        ++lost;
    }
    if (lost > 0) {
        s.counters.lost += lost;
        log("%s: gave up on %lld objects after %d failed writes in %lld ms; they are lost", tag,
            static_cast<long long>(lost), s.attempts,
            static_cast<long long>(now_ms - s.first_failure_ms));
        if (s.unstored.empty()) s.attempts = 0;
    }
    s.counters.kept = static_cast<int64_t>(s.unstored.size());
    return SYNC_ERR_DB;
}

}  // namespace

int QueueSyncObjBatch(const std::vector<PendingSyncObj>& objs, std::vector<int32_t>* hashes_out) {
    std::vector<int32_t> hashes;
    hashes.reserve(objs.size());
    for (const PendingSyncObj& o : objs) hashes.push_back(sync_obj_hash(o.content));
    if (hashes_out != nullptr) *hashes_out = hashes;
    if (objs.empty()) return SYNC_OK;
    int rc = SYNC_OK;
    {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.mu);
        log("QueueSyncObjBatch: start... (%d objects)", static_cast<int>(objs.size()));
        if (!s.db) {
            log("QueueSyncObjBatch: sync db not open");
            rc = SYNC_ERR_NOT_OPEN;
        } else {
            rc = write_batch_locked(s, objs, "QueueSyncObjBatch");
            if (rc == SYNC_OK) log("QueueSyncObjBatch: end...");
        }
    }
    sync_new_object_event().set();
    return rc;
}

int sync_store_retry() {
    Store& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.unstored.empty()) return SYNC_OK;
        if (!s.db) return SYNC_ERR_NOT_OPEN;
        if (tick_ms() - s.last_attempt_ms < s.retry.interval_ms) return SYNC_ERR_DB;
        if (write_batch_locked(s, {}, "sync_store_retry") != SYNC_OK) return SYNC_ERR_DB;
    }
    sync_new_object_event().set();
    return SYNC_OK;
}

int64_t sync_store_reserve(int n) {
    std::atomic<int64_t>& next = store().next_idx;
    if (n < 0) return -1;
    int64_t held = next.load();
    // 0 while closed; a close between the load and the exchange fails it.
    while (held > 0 && !next.compare_exchange_weak(held, held + n)) {
    }
    return held > 0 ? held : -1;
}

uint64_t sync_store_opened() {
    Store& s = store();
    return s.next_idx.load() > 0 ? s.opens.load() : 0;
}

void sync_store_raise_idx(int64_t next) {
    raise_next_idx(next);
}

int sync_store_put_moved(const std::vector<MovedSyncObj>& objs) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.db) return SYNC_ERR_NOT_OPEN;
    CppSQLite3DB& db = *s.db;
    int64_t stored = 0;
    bool committed = in_one_transaction(db, "sync_outbox_move", [&] {
        for (const MovedSyncObj& o : objs) {
            int64_t idx = o.idx;
            try {
                bool taken = false, same = false;
                {
                    CppSQLite3Statement& q =
                        db.cached("select obj_type, obj_content from SYNC_OBJ where obj_idx = ?");
                    bind_args(q, {idx});
                    CppSQLite3Query row = q.execQuery();
                    taken = !row.eof();
                    same = taken && row.getIntField(0, -1) == o.obj_type &&
                           o.content == row.getStringField(1, "");
                }
                // Moved before, but its outbox row outlived the move (a crash
                // or a failed delete): not stored twice.
                if (same) continue;
                if (taken) {
                    idx = s.next_idx.fetch_add(1);
                    log("sync_outbox_move: number %lld taken by another object, stored as %lld",
                        static_cast<long long>(o.idx), static_cast<long long>(idx));
                }
                int32_t hash = 0;
                if (insert_one(db, idx, o.obj_type, o.content, hash,
                               static_cast<time_t>(o.stored_at)) == Put::stored)
                    ++stored;
            } catch (CppSQLite3Exception& ex) {
                log("sync_outbox_move: insert database error. id: %d, msg: %s", ex.errorCode(),
                    ex.errorMessage());
                if (sqlite3_get_autocommit(db.handle()) != 0) return;
            }
        }
    });
    if (!committed) return SYNC_ERR_DB;
    add_backlog(stored);
    prune_if_past_bound(s, store_now());
    return SYNC_OK;
}

void sync_store_note_outbox(int64_t kept, int64_t retries, int64_t lost) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    s.counters.kept = kept;
    s.counters.write_retries += retries;
    s.counters.lost += lost;
}

time_t sync_store_time() {
    return store_now();
}

void set_sync_store_retry_bounds(const SyncStoreRetryBounds& b) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    s.retry = b;
}

SyncStoreRetryBounds sync_store_retry_bounds() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.retry;
}

SyncStoreCounters sync_store_counters() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.counters;
}

bool sync_obj_is_announcement(int obj_type) {
    return obj_type == SYNC_OBJ_DEVICE_INFO || obj_type == SYNC_OBJ_CAMERA_INFO;
}

void set_sync_store_bound(int keep_newest, int64_t max_age_sec) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    s.keep_newest = keep_newest > 0 ? keep_newest : kSyncKeepNewest;
    s.max_age_sec = max_age_sec > 0 ? max_age_sec : kSyncMaxAgeSec;
}

int sync_store_keep_newest() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.keep_newest;
}

int64_t sync_store_backlog() {
    return store().backlog.load();
}

int GetSyncObj(int max_cnt, std::vector<SyncObjEntry>& list_out) {
    if (max_cnt < 0) {
        log("GetSyncObj: max_cnt(%d) invalid", max_cnt);
        return SYNC_ERR_INVALID;
    }
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    log("GetSyncObj: start...");
    if (!s.db) {
        log("GetSyncObj: sync db not open");
        return SYNC_ERR_NOT_OPEN;
    }
    list_out.clear();
    try {
        // Acknowledged objects waiting for their grouped delete are passed
        // over: the rows from the floor on hold at most max_cnt others.
        CppSQLite3Statement& st = s.db->cached(
            "select obj_idx, obj_content, hash_int, timestamp from SYNC_OBJ where obj_idx > ? "
            "order by obj_idx asc limit ?");
        bind_args(st, {s.fetch_floor,
                       static_cast<int64_t>(max_cnt) + static_cast<int64_t>(s.acked.size())});
        CppSQLite3Query q = st.execQuery();
        bool leading = true;  // only acknowledged rows so far
        for (; !q.eof() && static_cast<int>(list_out.size()) < max_cnt; q.nextRow()) {
            int64_t idx = q.getInt64Field(0, 0);
            if (s.acked.count(idx) != 0) {
                if (leading) s.fetch_floor = idx;
                continue;
            }
            leading = false;
            SyncObjEntry e;
            e.content = q.getStringField(1, "");
            e.hash = static_cast<int32_t>(q.getInt64Field(2, 0));
            e.idx = idx;
            e.stored_at = q.getInt64Field(3, 0);
            list_out.push_back(std::move(e));
        }
    } catch (CppSQLite3Exception& ex) {
        log("GetSyncObj: insert database error. id: %d, msg: %s", ex.errorCode(),
            ex.errorMessage());
        return SYNC_ERR_DB;
    }
    log("GetSyncObj: end...");
    return SYNC_OK;
}

int DelSyncObj(int32_t hash) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    log("DelSyncObj: start...");
    if (!s.db) {
        log("DelSyncObj: sync db not open");
        return SYNC_ERR_NOT_OPEN;
    }
    try {
        int64_t idx = 0;
        if (!s.acked.empty()) {
            CppSQLite3Statement& q =
                s.db->cached("select obj_idx from SYNC_OBJ where hash_int = ?");
            bind_args(q, {hash});
            CppSQLite3Query row = q.execQuery();
            if (!row.eof()) idx = row.getInt64Field(0, 0);
        }
        CppSQLite3Statement& st = s.db->cached("delete from SYNC_OBJ where hash_int = ?");
        bind_args(st, {hash});
        int removed = st.execDML();
        // An acknowledged one no longer counts as waiting already.
        if (idx != 0 && s.acked.erase(idx) != 0) removed = 0;
        add_backlog(-removed);
    } catch (CppSQLite3Exception& ex) {
        log("DelSyncObj: del database error. id: %d, msg: %s", ex.errorCode(), ex.errorMessage());
        return SYNC_ERR_DB;
    }
    log("DelSyncObj: end...");
    return SYNC_OK;
}

int AckSyncObj(int64_t idx) {
    if (idx <= 0) return SYNC_ERR_INVALID;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.db) {
        log("AckSyncObj: sync db not open");
        return SYNC_ERR_NOT_OPEN;
    }
    if (s.acked.count(idx) != 0) return static_cast<int>(s.acked.size());
    try {
        // Pruned since it was fetched: nothing waits any more.
        CppSQLite3Statement& q = s.db->cached("select 1 from SYNC_OBJ where obj_idx = ?");
        bind_args(q, {idx});
        if (q.execQuery().eof()) return static_cast<int>(s.acked.size());
    } catch (CppSQLite3Exception& ex) {
        log("AckSyncObj: database error. id: %d, msg: %s", ex.errorCode(), ex.errorMessage());
        return SYNC_ERR_DB;
    }
    s.acked.insert(idx);
    add_backlog(-1);
    return static_cast<int>(s.acked.size());
}

namespace {

// Deletes the acknowledged objects in one transaction, with the store lock
// held and the store open; true when it committed (or none were marked),
// the marks are then dropped. On failure they stay for the next attempt.
// The delete runs with synchronous=NORMAL: one lost to a crash or a power
// cut only sends its objects again, which the master acknowledges without
// storing them twice; the inserts keep their full synchronous commits.
bool delete_acked_locked(Store& s, const char* tag) {
    if (s.acked.empty()) return true;
    CppSQLite3DB& db = *s.db;
    bool committed = false;
    try {
        db.execDML("PRAGMA synchronous=NORMAL");
        committed = in_one_transaction(db, tag, [&] {
            CppSQLite3Statement& st = db.cached("delete from SYNC_OBJ where obj_idx = ?");
            for (int64_t idx : s.acked) {
                bind_args(st, {idx});
                st.execDML();
            }
        });
    } catch (CppSQLite3Exception& ex) {
        log("%s: delete database error. id: %d, msg: %s", tag, ex.errorCode(), ex.errorMessage());
    }
    try {
        db.execDML("PRAGMA synchronous=FULL");
    } catch (CppSQLite3Exception& ex) {
        log("%s: can not restore full synchronous commits. id: %d, msg: %s", tag, ex.errorCode(),
            ex.errorMessage());
    }
    if (!committed) {
        if (s.ack_failures++ == 0) {
            log("%s: %d acknowledged objects not deleted, kept to be deleted again", tag,
                static_cast<int>(s.acked.size()));
        }
        return false;
    }
    if (s.ack_failures > 0) {
        log("%s: %d acknowledged objects deleted after %d failed attempts", tag,
            static_cast<int>(s.acked.size()), s.ack_failures);
    }
    s.ack_failures = 0;
    s.acked.clear();
    return true;
}

}  // namespace

int FlushSyncAcks() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.db) return s.acked.empty() ? SYNC_OK : SYNC_ERR_NOT_OPEN;
    return delete_acked_locked(s, "FlushSyncAcks") ? SYNC_OK : SYNC_ERR_DB;
}

int sync_store_acked() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    return static_cast<int>(s.acked.size());
}

namespace {

// The prune with the store lock held; throws the database's error.
void prune_locked(Store& s, int64_t cutoff) {
    CppSQLite3DB& db = *s.db;
    // Acknowledged objects go first: they are delivered, so they neither
    // count towards the bound nor as pruned.
    if (!delete_acked_locked(s, "RecycleSyncObj"))
        throw CppSQLite3Exception(SQLITE_IOERR, "acknowledged objects not deleted", false);
    {
        CppSQLite3Statement st = db.compileStatement(
            "select timestamp from SYNC_OBJ order by timestamp desc limit ?, 1");
        bind_args(st, {s.keep_newest});
        CppSQLite3Query q = st.execQuery();
        if (!q.eof()) {
            int64_t newest_kept = q.getInt64Field(0, 0);
            if (newest_kept != 0 && newest_kept > cutoff) cutoff = newest_kept;
        }
    }
    // What goes, per object type, for the log: an operator sees which
    // records the bound cost and from when.
    struct Gone {
        int obj_type;
        int64_t count, from, to;
    };
    std::vector<Gone> gone;
    {
        CppSQLite3Statement st = db.compileStatement(
            "select obj_type, count(*), min(timestamp), max(timestamp) from SYNC_OBJ where "
            "timestamp < ? group by obj_type order by obj_type");
        bind_args(st, {cutoff});
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow()) {
            gone.push_back(Gone{q.getIntField(0, 0), q.getInt64Field(1, 0), q.getInt64Field(2, 0),
                                q.getInt64Field(3, 0)});
        }
    }
    CppSQLite3Statement st = db.compileStatement("delete from SYNC_OBJ where timestamp < ?");
    bind_args(st, {cutoff});
    int removed = st.execDML();
    log("RecycleSyncObj: recycle %d items", removed);
    if (removed <= 0) return;
    add_backlog(-removed);
    for (const Gone& g : gone) {
        time_t from = static_cast<time_t>(g.from), to = static_cast<time_t>(g.to);
        struct tm a, b;
        localtime_r(&from, &a);
        localtime_r(&to, &b);
        log("RecycleSyncObj: removed %lld objects of type %d stored %s to %s (backlog bound %d "
            "objects, %lld days)",
            static_cast<long long>(g.count), g.obj_type, format_time(a).c_str(),
            format_time(b).c_str(), s.keep_newest, static_cast<long long>(s.max_age_sec / 86400));
    }
    s.counters.pruned += removed;
    ++s.counters.prunes;
}

}  // namespace

int RecycleSyncObj(int64_t cutoff) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    log("RecycleSyncObj: start...");
    if (!s.db) {
        log("RecycleSyncObj: sync db not open");
        return SYNC_ERR_NOT_OPEN;
    }
    try {
        prune_locked(s, cutoff);
    } catch (CppSQLite3Exception& ex) {
        log("RecycleSyncObj: recycle database error. id: %d, msg: %s", ex.errorCode(),
            ex.errorMessage());
        return SYNC_ERR_DB;
    }
    log("RecycleSyncObj: end...");
    return SYNC_OK;
}

// QueueSyncObj and QueueSyncObjBatch set this event; a direct InsertSyncObj does not.
Event& sync_new_object_event() {
    static auto* e = new Event(true, false);
    return *e;
}

int sync_client_state() {
    ClientState& c = client_state();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.value;
}

// Returns the state after the call, not the previous one: next if the swap happened, otherwise the
// unchanged value. A result equal to next can also mean that the state was already there.
int sync_client_state_cas(int expected, int next) {
    ClientState& c = client_state();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.value == expected) c.value = next;
    return c.value;
}

// Takes effect at the next restore and leaves an open database alone. An empty function brings
// back the built-in resource.
void set_sync_template_provider(std::function<std::string()> provider) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    s.template_provider = std::move(provider);
}

void set_sync_store_clock(std::function<time_t()> clock) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.clock_mu);
    s.clock = std::move(clock);
}

}  // namespace tlx
