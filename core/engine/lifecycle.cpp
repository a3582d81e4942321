// Engine state and the exported lifecycle functions: open (three encodings),
// close, the separate connection pair, pause and retention days.
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "tallyra.h"

namespace tlx {

EngineState& engine() {
    static EngineState* state = new EngineState;
    return *state;
}

bool engine_is_open() {
    return !engine().stop_event.is_set();
}

std::string engine_device_id() {
    return config()->device_id;
}

// Each character is drawn uniformly from the 79: a random byte of 237 or
// more (3 × 79) is drawn again, so no character comes up more often than
// another.
std::string fresh_viewing_password(const RandomSource& source) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#~%^&*()-_=+|{}";
    constexpr unsigned kSize = sizeof kAlphabet - 1;
    static_assert(kSize == 79, "79 characters");
    constexpr unsigned kLimit = 256 / kSize * kSize;
    std::string pw;
    unsigned char raw[32];
    // A working source rejects 19 of 256 bytes; eight blocks without eight
    // good bytes mean it is broken.
    for (int block = 0; pw.size() < kViewingPasswordLength; ++block) {
        if (block == 8 || !source(raw, sizeof raw)) {
            log("fresh_viewing_password: random source fail");
            return "";
        }
        for (unsigned char c : raw) {
            if (c >= kLimit) continue;
            pw += kAlphabet[c % kSize];
            if (pw.size() == kViewingPasswordLength) break;
        }
    }
    return pw;
}

namespace {

void stop_and_join(std::unique_ptr<HalvekThread>& t) {
    if (t) {
        t->join();
        t.reset();
    }
}

// The exported open variants end here: nothing may leave the library as an
// exception, so an unexpected one is logged and reported as an open failure.
// The steps of open keep the engine consistent while unwinding.
int32_t open_at_boundary(const std::string& path) {
    try {
        return tlx_open_db8(path);
    } catch (const std::exception& ex) {
        log("tlx_open_db8: open fail(%s)", ex.what());
    } catch (...) {
        log("tlx_open_db8: open fail(unknown error)");
    }
    return TLX_ERR_OPEN_FAILED;
}

// Takes the lock "<path>.lock" beside the database for the engine's life:
// 0, or 12 with a log line naming the holder's pid when another engine has
// it. The folder is made first, as the template restore would; a lock file
// that still cannot be made (a folder the host may not write, where nothing
// can be stored anyway) is logged and the open goes on without it, so
// reading still works.
int32_t take_engine_lock(const std::string& path) {
    EngineState& e = engine();
    if (path.empty()) return TLX_OK;  // no database to lock; the open fails later
    const std::string lock_path = path + ".lock";
    long holder = 0;
    ExclusiveFileLock::Result r = e.engine_lock.take(lock_path, &holder);
    if (r == ExclusiveFileLock::kError && errno == ENOENT && !dir_part(path).empty() &&
        make_folders(dir_part(path)) == 0)
        r = e.engine_lock.take(lock_path, &holder);
    switch (r) {
        case ExclusiveFileLock::kTaken:
            return TLX_OK;
        case ExclusiveFileLock::kHeld:
            if (holder > 0)
                log("tlx_open_db8: database(%s) is open in another engine, pid %ld (lock %s)",
                    path.c_str(), holder, lock_path.c_str());
            else
                log("tlx_open_db8: database(%s) is open in another engine (lock %s)", path.c_str(),
                    lock_path.c_str());
            return TLX_ERR_IN_USE;
        case ExclusiveFileLock::kError:
            log("tlx_open_db8: cannot lock %s (%s), opening without the engine lock",
                lock_path.c_str(), strerror(errno));
            return TLX_OK;
    }
    return TLX_OK;
}

}  // namespace

int32_t tlx_open_db8(const std::string& path) {
    EngineState& e = engine();
    // Before anything below can start SQLite.
    apply_sqlite_memstatus_setting();
    if (e.hooks.network_init) e.hooks.network_init();
    bool central = file_exists(path_join(app_dir(), "mas_host"));
    e.central_server = central;
    log("tlx_open_db8: mas_host(%d)", central ? 1 : 0);

    {
        // Held across the switch so no other open can start using the files
        // while they are being moved.
        std::lock_guard<std::recursive_mutex> lock(e.db_lock);
        // One engine per database, before anything acts on it (the switch,
        // the services the configuration starts): two would both write
        // every record.
        if (!e.connection && !e.engine_lock.held()) {
            int32_t rc = take_engine_lock(path);
            if (rc != TLX_OK) return rc;
        }
        handle_db_switch(path, e.connection != nullptr);
    }
    if (e.hooks.load_plugins) e.hooks.load_plugins();
    if (e.hooks.account_setup) e.hooks.account_setup(fresh_viewing_password());
    tlx_load_config_ini();

    std::unique_lock<std::recursive_mutex> lock(e.db_lock);
    log("tlx_open_db8: try to open database(%s)", path.c_str());
    if (e.connection && e.db_path == path && !e.read_only) {
        log("tlx_open_db8: database already opened");
        return TLX_OK;
    }
    if (e.connection) {
        log("tlx_open_db8: opened db(%s)%s not same as path(%s)", e.db_path.c_str(),
            e.read_only ? " for reading" : "", path.c_str());
        return TLX_ERR_OTHER_PATH;
    }
    if (database_file_missing(path)) tlx_restore_org_db(path);
    if (database_file_missing(path)) {
        log("tlx_open_db8: db path(%s) not exist", path.c_str());
        e.engine_lock.release();
        return TLX_ERR_NO_DATABASE;
    }
    // The writer's commits write their log frames in few large writes.
    // Every use of the engine connection, on any thread, holds db_lock
    // (docs/architecture.md lists them), so SQLite's own per-call mutex
    // would only be taken again inside it.
    std::unique_ptr<CppSQLite3DB> db = db_open(path, wal_buffer_vfs(), DbCalls::caller_serialized);
    if (!db) {
        e.engine_lock.release();
        return TLX_ERR_OPEN_FAILED;
    }
    // The writer's records touch a few pages of each face they name (its
    // face log index leaf, visit and face rows) all over a large file;
    // SQLite's default cache of about 2 MiB cannot keep them between
    // batches, so each would be read from the file again.
    if (int64_t kib = engine_cache_kib(); kib > 0) {
        try {
            db->execDML(("PRAGMA cache_size=-" + std::to_string(kib)).c_str());
        } catch (CppSQLite3Exception& ex) {
            log_db_error("tlx_open_db8", ex);
        }
    }

    // Time-ordered uuids put each unknown face's face log and visit index
    // entries at one end of those indexes instead of on a random page.
    e.unknown_uuid_kind = unknown_uuid_kind_setting();

    std::string mobile = mobile_db_path(path);
    if (database_file_missing(mobile)) create_mobile_db(mobile);

    // Threads of an earlier open have ended: close joins them.
    e.connection = std::move(db);
    e.db_path = path;
    reset_command_counters();
    e.stop_event.reset();
    try {
        start_checkpointer(*e.connection, path);
        e.writer = std::make_unique<HalvekThread>();
        e.writer->start(tlx_db_thread_proc);
        if (e.hooks.retention_thread) {
            e.retention = std::make_unique<HalvekThread>();
            e.retention->start(e.hooks.retention_thread);
        }
        e.monitor = std::make_unique<HalvekThread>();
        e.monitor->start(CheckConfigChangedProc);
    } catch (const std::exception& ex) {
        // A thread that cannot be started must not leave a half-open engine.
        log("tlx_open_db8: start thread fail(%s)", ex.what());
        e.stop_event.set();
        e.db_lock.unlock();
        stop_and_join(e.writer);
        stop_and_join(e.retention);
        stop_and_join(e.monitor);
        stop_checkpointer();
        e.db_lock.lock();
        e.connection.reset();
        e.db_path.clear();
        e.engine_lock.release();
        return TLX_ERR_OPEN_FAILED;
    }
    // The device rows take the lock themselves; on a slave they also go to
    // the sync store, which is never written under the database lock.
    lock.unlock();
    if (e.hooks.write_device_records) e.hooks.write_device_records();
    return TLX_OK;
}

int32_t tlx_open_db_read8(const std::string& path) {
    EngineState& e = engine();
    // The settings the queries read; no service starts and nothing is written.
    tlx_load_config_ini(false);
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    log("tlx_open_db_readU8: try to open database(%s) for reading", path.c_str());
    if (e.connection) {
        if (e.db_path == path && e.read_only) {
            log("tlx_open_db_readU8: database already opened");
            return TLX_OK;
        }
        log("tlx_open_db_readU8: opened db(%s) not same as path(%s)", e.db_path.c_str(),
            path.c_str());
        return TLX_ERR_OTHER_PATH;
    }
    if (database_file_missing(path)) {
        log("tlx_open_db_readU8: db path(%s) not exist", path.c_str());
        return TLX_ERR_NO_DATABASE;
    }
    auto db = std::make_unique<CppSQLite3DB>();
    try {
        db->open(path.c_str(), nullptr, true);
        // Opening is lazy: reading the catalogue tells a database from any file.
        db->execQuery("select count(*) from sqlite_master").finalize();
    } catch (CppSQLite3Exception& ex) {
        log_db_error("tlx_open_db_readU8", ex);
        return TLX_ERR_OPEN_FAILED;
    }
    e.connection = std::move(db);
    e.db_path = path;
    e.read_only = true;
    reset_command_counters();
    e.stop_event.reset();
    return TLX_OK;
}

int64_t engine_cache_kib() {
    const char* value = getenv("TLX_DB_CACHE_MIB");
    if (value == nullptr || *value == '\0') return kDefaultCacheMib * 1024;
    char* end = nullptr;
    errno = 0;
    long long mib = strtoll(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || mib < 0 || mib > 4096) {
        log("engine_cache_kib: TLX_DB_CACHE_MIB(%.32s) is not 0 to 4096 MiB, using %d MiB", value,
            static_cast<int>(kDefaultCacheMib));
        return kDefaultCacheMib * 1024;
    }
    return static_cast<int64_t>(mib) * 1024;
}

bool apply_sqlite_memstatus_setting() {
    // Set once SQLite's statistics were turned off here; SQLite cannot turn
    // them on again without a shutdown, which the engine never does.
    static std::atomic<bool> turned_off{false};
    const char* value = getenv("TLX_SQLITE_MEMSTATUS");
    if (value == nullptr || *value == '\0' || strcmp(value, "on") == 0) return turned_off;
    if (strcmp(value, "off") != 0) {
        log("sqlite_memstatus: TLX_SQLITE_MEMSTATUS(%.32s) is not on or off, left as it is", value);
        return turned_off;
    }
    if (turned_off) return true;
    // SQLite refuses a configuration change once it has started.
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) {
        log("sqlite_memstatus: SQLite was started before the engine, memory statistics stay on");
        return false;
    }
    turned_off = true;
    return true;
}

UuidKind unknown_uuid_kind_setting() {
    const char* value = getenv("TLX_UNKNOWN_UUID");
    if (value == nullptr || *value == '\0' || strcmp(value, "random") == 0) return UuidKind::random;
    if (strcmp(value, "time") == 0) return UuidKind::time_ordered;
    log("unknown_uuid_kind: TLX_UNKNOWN_UUID(%.32s) is not random or time, using random", value);
    return UuidKind::random;
}

namespace {
thread_local bool t_in_host_callback = false;
}  // namespace

HostCallbackScope::HostCallbackScope() : outer_(t_in_host_callback) {
    t_in_host_callback = true;
}

HostCallbackScope::~HostCallbackScope() {
    t_in_host_callback = outer_;
}

bool in_host_callback() {
    return t_in_host_callback;
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_open_dbA(const char* path) {
    if (path == nullptr) {
        log("tlx_open_dbA: path is null");
        return TLX_ERR_INVALID_ARG;
    }
    std::string utf8 = utf16_to_utf8(ansi_to_utf16(path));
    if (utf8.empty()) {
        log("tlx_open_dbA: convert path from utf16 to utf8 fail");
        return TLX_ERR_EMPTY_PATH;
    }
    return open_at_boundary(utf8);
}

TLX_API int32_t tlx_open_dbW(const tlx_wchar* path) {
    if (path == nullptr) {
        log("tlx_open_dbW: path is null");
        return TLX_ERR_INVALID_ARG;
    }
    std::string utf8 = utf16_to_utf8(u16_from(path));
    if (utf8.empty()) {
        log("tlx_open_dbW: convert path from utf16 to utf8 fail");
        return TLX_ERR_EMPTY_PATH;
    }
    return open_at_boundary(utf8);
}

TLX_API int32_t tlx_open_dbU8(const char* path) {
    if (path == nullptr) {
        log("tlx_open_dbU8: path is null");
        return TLX_ERR_INVALID_ARG;
    }
    return open_at_boundary(path);
}

TLX_API int32_t tlx_close_db(void) {
    EngineState& e = engine();
    if (in_host_callback()) {
        log("tlx_close_db: called from inside the action callback, refused");
        return TLX_ERR_IN_CALLBACK;
    }
    log("tlx_close_db: Start...");
    e.stop_event.set();
    try {
        {
            std::unique_lock<std::recursive_mutex> lock(e.db_lock);
            if (e.writer) {
                lock.unlock();
                log("tlx_close_db: Wait db cmd thread exit...");
                e.writer->join();
                log("tlx_close_db: Wait db cmd thread exited");
                lock.lock();
                e.writer.reset();
            }
            drain_command_queue();
            // Before the connection: the last one to close checkpoints and
            // removes the log.
            stop_checkpointer();
            e.connection.reset();
            e.db_path.clear();
            e.read_only = false;
            e.engine_lock.release();
        }
        // The retention thread and the monitor end at their next wait; joining
        // them here keeps a quick reopen from running two of each.
        stop_and_join(e.retention);
        stop_and_join(e.monitor);
        if (e.hooks.stop_welcome_box) e.hooks.stop_welcome_box();
        if (e.hooks.stop_signage) e.hooks.stop_signage();
        if (e.hooks.stop_sync_client) e.hooks.stop_sync_client();
        if (e.hooks.stop_sync_server) e.hooks.stop_sync_server();
        if (e.hooks.unload_plugins) e.hooks.unload_plugins();
    } catch (const std::exception& ex) {
        log("tlx_close_db: close fail(%s)", ex.what());
    }
    return TLX_OK;
}

TLX_API int32_t tlx_open_db_readU8(const char* path) {
    if (path == nullptr) {
        log("tlx_open_db_readU8: path is null");
        return TLX_ERR_INVALID_ARG;
    }
    try {
        return tlx_open_db_read8(path);
    } catch (const std::exception& ex) {
        log("tlx_open_db_readU8: open fail(%s)", ex.what());
        return TLX_ERR_OPEN_FAILED;
    }
}

TLX_API void* tlx2_open_db(const char* path_utf8) {
    if (path_utf8 == nullptr) return nullptr;
    try {
        std::unique_ptr<CppSQLite3DB> db = db_open(path_utf8);
        if (!db) return nullptr;
        if (engine().hooks.load_plugins) engine().hooks.load_plugins();
        return db.release();
    } catch (const std::exception& ex) {
        log("tlx2_open_db: open fail(%s)", ex.what());
        return nullptr;
    }
}

TLX_API void tlx2_close_db(void* db) {
    delete static_cast<CppSQLite3DB*>(db);
}

TLX_API int32_t tlx_pause_resume_db_write(int32_t pause) {
    engine().pause_flag = pause != 0 ? 1 : 0;
    return TLX_OK;
}

TLX_API int32_t tlx_set_recycle(int32_t days) {
    engine().retention_days = days;
    log("tlx_set_recycle: set recycle keepday(%d)", days);
    return TLX_OK;
}

}  // extern "C"
