// The slave's sync object store: sync.db from its built-in template, the
// operations on table SYNC_OBJ, the identity of an object, the new-object
// signal and the client state the builders consult.
#include <murmurhash.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/db/db.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "sync/sync.h"

namespace tlx {

namespace {

constexpr const char* kInsertSql =
    "insert into SYNC_OBJ(obj_type, obj_content, timestamp, localtime, hash_int) values(?, ?, ?, "
    "?, ?)";

struct Store {
    std::mutex mu;
    std::unique_ptr<CppSQLite3DB> db;
    // Objects in SYNC_OBJ, counted at open and kept by every change under mu;
    // -1 while closed. Read without the lock by sync_store_backlog.
    std::atomic<int64_t> backlog{-1};
    std::function<std::string()> template_provider;
    std::function<time_t()> clock;
};

Store& store() {
    static auto* s = new Store;
    return *s;
}

struct ClientState {
    std::mutex mu;
    int value = SYNC_CLIENT_STOPPED;
};

ClientState& client_state() {
    static auto* s = new ClientState;
    return *s;
}

std::string template_bytes() {
    Store& s = store();
    std::function<std::string()> provider;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        provider = s.template_provider;
    }
    return provider ? provider() : LoadFileInResource(113, "BIN");
}

// Called with the store lock held.
time_t store_now() {
    Store& s = store();
    return s.clock ? s.clock() : time(nullptr);
}

// Error codes that mean the file itself is unusable, not that it is busy or
// cannot be reached.
bool file_unusable(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

enum class OpenResult { ok, failed, unusable };

// Steps of the open after the file exists: connection, PRAGMAs, probe and
// index. On success the connection is kept as the open store.
OpenResult open_existing(const std::string& path) {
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
    try {
        CppSQLite3Query q = db->execQuery("select count(*) from SYNC_OBJ");
        if (!q.eof()) objects = q.getInt64Field(0, 0);
    } catch (CppSQLite3Exception&) {
        objects = -1;  // readable a moment ago: unknown rather than unusable
    }
    store().db = std::move(db);
    store().backlog = objects;
    return OpenResult::ok;
}

void insert_one(CppSQLite3DB& db, int obj_type, const std::string& content, int32_t hash,
                time_t now) {
    struct tm lt;
    localtime_r(&now, &lt);
    CppSQLite3Statement& st = db.cached(kInsertSql);
    bind_args(st, {obj_type, content, static_cast<int64_t>(now), format_time(lt), hash});
    st.execDML();
}

// Under the store lock: the change of the object count, unless unknown.
void add_backlog(int64_t change) {
    std::atomic<int64_t>& b = store().backlog;
    if (b.load() >= 0) b = std::max<int64_t>(0, b.load() + change);
}

// Runs body inside one transaction on db and commits it. False (logged under
// tag) when begin or commit fails or SQLite rolled the transaction back on
// its own (a full disk, an I/O error): then nothing of it is stored. The one
// place the store runs several statements as a unit.
bool in_one_transaction(CppSQLite3DB& db, const char* tag, const std::function<void()>& body) {
    std::unique_ptr<DbTransaction> txn;
    try {
        txn = std::make_unique<DbTransaction>(db, "begin immediate transaction");
    } catch (CppSQLite3Exception& ex) {
        log("%s: begin database error. id: %d, msg: %s", tag, ex.errorCode(), ex.errorMessage());
        return false;
    }
    body();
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

}  // namespace

int32_t sync_obj_hash(const std::string& content) {
    uint32_t out[1] = {0};
    lmmh_x86_32(content.data(), static_cast<unsigned int>(content.size()), kSyncHashSeed, out);
    return static_cast<int32_t>(out[0]);
}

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
            r = open_existing(path);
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
        s.db.reset();
        s.backlog = -1;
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
        insert_one(*s.db, obj_type, content, hash, store_now());
        add_backlog(1);
    } catch (CppSQLite3Exception& ex) {
        log("InsertSyncObj: insert database error. id: %d, msg: %s", ex.errorCode(),
            ex.errorMessage());
        return SYNC_ERR_DB;
    }
    log("InsertSyncObj: end...");
    return SYNC_OK;
}

int32_t QueueSyncObj(int obj_type, const std::string& content) {
    int32_t hash = 0;
    InsertSyncObj(obj_type, content, &hash);
    sync_new_object_event().set();
    return hash;
}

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
            CppSQLite3DB& db = *s.db;
            time_t now = store_now();
            int64_t inserted = 0;
            bool committed = in_one_transaction(db, "QueueSyncObjBatch", [&] {
                for (size_t i = 0; i < objs.size(); ++i) {
                    try {
                        // A refused insert (an identical text still pending)
                        // undoes only its own statement.
                        insert_one(db, objs[i].obj_type, objs[i].content, hashes[i], now);
                        ++inserted;
                    } catch (CppSQLite3Exception& ex) {
                        log("QueueSyncObjBatch: insert database error. id: %d, msg: %s",
                            ex.errorCode(), ex.errorMessage());
                        if (sqlite3_get_autocommit(db.handle()) != 0) return;
                    }
                }
            });
            if (committed) {
                add_backlog(inserted);
                log("QueueSyncObjBatch: end...");
            } else {
                log("QueueSyncObjBatch: %d objects not stored", static_cast<int>(objs.size()));
                rc = SYNC_ERR_DB;
            }
        }
    }
    sync_new_object_event().set();
    return rc;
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
        CppSQLite3Statement& st =
            s.db->cached("select * from SYNC_OBJ order by obj_idx asc limit ?");
        bind_args(st, {max_cnt});
        CppSQLite3Query q = st.execQuery();
        for (; !q.eof(); q.nextRow()) {
            SyncObjEntry e;
            e.content = q.getStringField("obj_content", "");
            e.hash = static_cast<int32_t>(q.getInt64Field("hash_int", 0));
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
        CppSQLite3Statement& st = s.db->cached("delete from SYNC_OBJ where hash_int = ?");
        bind_args(st, {hash});
        add_backlog(-st.execDML());
    } catch (CppSQLite3Exception& ex) {
        log("DelSyncObj: del database error. id: %d, msg: %s", ex.errorCode(), ex.errorMessage());
        return SYNC_ERR_DB;
    }
    log("DelSyncObj: end...");
    return SYNC_OK;
}

int RecycleSyncObj(int64_t cutoff) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    log("RecycleSyncObj: start...");
    if (!s.db) {
        log("RecycleSyncObj: sync db not open");
        return SYNC_ERR_NOT_OPEN;
    }
    try {
        CppSQLite3DB& db = *s.db;
        {
            CppSQLite3Query q = db.execQuery(
                "select timestamp from SYNC_OBJ order by timestamp desc limit 10000, 1");
            if (!q.eof()) {
                int64_t newest_kept = q.getInt64Field(0, 0);
                if (newest_kept != 0 && newest_kept > cutoff) cutoff = newest_kept;
            }
        }
        CppSQLite3Statement st = db.compileStatement("delete from SYNC_OBJ where timestamp < ?");
        bind_args(st, {cutoff});
        int removed = st.execDML();
        add_backlog(-removed);
        log("RecycleSyncObj: recycle %d items", removed);
    } catch (CppSQLite3Exception& ex) {
        log("RecycleSyncObj: recycle database error. id: %d, msg: %s", ex.errorCode(),
            ex.errorMessage());
        return SYNC_ERR_DB;
    }
    log("RecycleSyncObj: end...");
    return SYNC_OK;
}

int64_t sync_store_backlog() {
    return store().backlog.load();
}

Event& sync_new_object_event() {
    static auto* e = new Event(true, false);
    return *e;
}

int sync_client_state() {
    ClientState& c = client_state();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.value;
}

int sync_client_state_cas(int expected, int next) {
    ClientState& c = client_state();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.value == expected) c.value = next;
    return c.value;
}

void set_sync_template_provider(std::function<std::string()> provider) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    s.template_provider = std::move(provider);
}

void set_sync_store_clock(std::function<time_t()> clock) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    s.clock = std::move(clock);
}

}  // namespace tlx
