// A VFS over SQLite's default one that gathers the write-ahead-log frame
// writes of a commit into few large writes. SQLite writes each frame as two
// calls (its 24-byte header, then the page), so a batch that dirties
// thousands of 1 KiB pages costs thousands of system calls in its commit.
//
// Only new frames appended at the end of the log are held: a frame header
// and the page write right after it, in order and contiguous. Everything
// else goes straight through, notably the headers SQLite rewrites in place
// with new checksums after a commit's frames. The buffer is written out
// when the frame that carries the commit mark has its page (inside that
// xWrite, so a failure fails the commit before SQLite publishes the frames
// to readers), when the next write does not continue it, when it is full,
// before any other call on the log file (read, sync, truncate, size, lock,
// file control, close), and before every shared-memory barrier or lock of
// the connection's database file, so nothing is held while SQLite publishes
// frames or hands the log's write lock to another connection. Every other
// file is passed through untouched.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/db/db.h"

namespace tlx {

namespace {

constexpr char kVfsName[] = "tallyra-walbuf";
constexpr int kFrameHeaderBytes = 24;
// SQLite's unix VFS takes at most 128 KiB less one byte per write (it masks
// larger sizes); 64 KiB is 62 frames of 1 KiB pages.
constexpr size_t kBufferBytes = 1 << 16;

sqlite3_vfs* root_vfs = nullptr;

struct BufferedFile {
    sqlite3_file base;  // first: SQLite sees this
    sqlite3_file* real;
    // The database name of the connection's files: the same pointer for its
    // database file and its log.
    const char* db_name = nullptr;
    bool after_header = false;  // the last held write was a frame header
    sqlite3_int64 end = 0;      // end of the log as written so far
    bool commit_pending = false;
    // The held bytes; only a log file has a buffer, every other file (and a
    // log that got none) is written through.
    std::vector<char>* pending = nullptr;
    sqlite3_int64 pending_offset = 0;
};

BufferedFile* as_buffered(sqlite3_file* f) {
    return reinterpret_cast<BufferedFile*>(f);
}

// The open log files, so that a database file can find its own.
struct Registry {
    std::mutex mu;
    std::vector<BufferedFile*> logs;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

int flush(BufferedFile* f) {
    if (f->pending == nullptr || f->pending->empty()) return SQLITE_OK;
    int rc = f->real->pMethods->xWrite(f->real, f->pending->data(),
                                       static_cast<int>(f->pending->size()), f->pending_offset);
    f->pending->clear();
    f->after_header = false;
    f->commit_pending = false;
    return rc;
}

// The commit mark: a non-zero database size in bytes 4-7 of a frame header.
bool is_commit_header(const void* data) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    return (p[4] | p[5] | p[6] | p[7]) != 0;
}

int x_close(sqlite3_file* file) {
    BufferedFile* f = as_buffered(file);
    if (f->pending != nullptr) {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mu);
        r.logs.erase(std::remove(r.logs.begin(), r.logs.end(), f), r.logs.end());
    }
    int rc = flush(f);
    int rc_close = f->real->pMethods->xClose(f->real);
    delete f->pending;
    f->pending = nullptr;
    return rc != SQLITE_OK ? rc : rc_close;
}

int x_read(sqlite3_file* file, void* out, int amt, sqlite3_int64 offset) {
    BufferedFile* f = as_buffered(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xRead(f->real, out, amt, offset);
}

// Writes through, after what is held.
int write_through(BufferedFile* f, const void* data, int amt, sqlite3_int64 offset) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, amt, offset);
}

int x_write(sqlite3_file* file, const void* data, int amt, sqlite3_int64 offset) {
    BufferedFile* f = as_buffered(file);
    if (f->pending == nullptr) return f->real->pMethods->xWrite(f->real, data, amt, offset);
    // The log header at offset 0 starts the log over.
    if (offset == 0) f->end = 0;
    sqlite3_int64 write_end = offset + (amt > 0 ? amt : 0);
    bool header = amt == kFrameHeaderBytes && offset >= f->end;
    bool page = !header && f->after_header;
    if (write_end > f->end) f->end = write_end;
    if ((!header && !page) || amt <= 0 || static_cast<size_t>(amt) > kBufferBytes)
        return write_through(f, data, amt, offset);
    std::vector<char>& buf = *f->pending;
    bool continues = !buf.empty() &&
                     offset == f->pending_offset + static_cast<sqlite3_int64>(buf.size()) &&
                     buf.size() + static_cast<size_t>(amt) <= kBufferBytes;
    if (!buf.empty() && !continues) {
        // A page whose header went out alone goes through after it.
        if (page) return write_through(f, data, amt, offset);
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
    }
    if (buf.empty()) f->pending_offset = offset;
    const char* bytes = static_cast<const char*>(data);
    buf.insert(buf.end(), bytes, bytes + amt);
    f->after_header = header;
    if (header) {
        f->commit_pending = is_commit_header(data);
        return SQLITE_OK;
    }
    return f->commit_pending ? flush(f) : SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    BufferedFile* f = as_buffered(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    if (size < f->end) f->end = size;
    return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
    BufferedFile* f = as_buffered(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    BufferedFile* f = as_buffered(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) {
    BufferedFile* f = as_buffered(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xLock(f->real, level);
}

int x_unlock(sqlite3_file* file, int level) {
    BufferedFile* f = as_buffered(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xUnlock(f->real, level);
}

int x_check_reserved(sqlite3_file* file, int* out) {
    BufferedFile* f = as_buffered(file);
    return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    BufferedFile* f = as_buffered(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) {
    BufferedFile* f = as_buffered(file);
    return f->real->pMethods->xSectorSize(f->real);
}

int x_device_characteristics(sqlite3_file* file) {
    BufferedFile* f = as_buffered(file);
    return f->real->pMethods->xDeviceCharacteristics(f->real);
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    BufferedFile* f = as_buffered(file);
    return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

// Writes out what the connection's log holds. Called on the database
// file's shared-memory calls, under the connection's own mutex as every
// call on its log. The commit frame's write has normally written it all
// already; frames a rolled-back transaction left are written while the
// connection still holds the log's write lock, as SQLite itself would have.
void flush_log_of(BufferedFile* db) {
    if (db->db_name == nullptr) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (BufferedFile* log : r.logs)
        if (log->db_name == db->db_name) flush(log);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    BufferedFile* f = as_buffered(file);
    flush_log_of(f);
    return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
    BufferedFile* f = as_buffered(file);
    flush_log_of(f);
    f->real->pMethods->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
    BufferedFile* f = as_buffered(file);
    return f->real->pMethods->xShmUnmap(f->real, delete_flag);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amt, void** out) {
    BufferedFile* f = as_buffered(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFetch(f->real, offset, amt, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
    BufferedFile* f = as_buffered(file);
    return f->real->pMethods->xUnfetch(f->real, offset, p);
}

// One method table per version of the underlying file's: a wrapper must not
// offer methods the file under it lacks.
sqlite3_io_methods methods_for(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
    return m;
}

const sqlite3_io_methods kMethods[] = {methods_for(1), methods_for(2), methods_for(3)};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    BufferedFile* f = as_buffered(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->db_name = nullptr;
    f->after_header = false;
    f->commit_pending = false;
    f->end = 0;
    f->pending = nullptr;
    f->pending_offset = 0;
    int rc = root_vfs->xOpen(root_vfs, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK || f->real->pMethods == nullptr) {
        // SQLite calls no method of a file whose open failed; close what the
        // underlying open may have left.
        if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    int version = f->real->pMethods->iVersion;
    if (version < 1) version = 1;
    if (version > 3) version = 3;
    if (name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0)
        f->db_name = sqlite3_filename_database(name);
    // A log whose database file cannot be told, or that gets no buffer, is
    // written through.
    if ((flags & SQLITE_OPEN_WAL) != 0 && f->db_name != nullptr) {
        try {
            auto buffer = std::make_unique<std::vector<char>>();
            buffer->reserve(kBufferBytes);
            Registry& r = registry();
            std::lock_guard<std::mutex> lock(r.mu);
            r.logs.push_back(f);
            f->pending = buffer.release();
        } catch (const std::exception&) {
            f->pending = nullptr;
        }
    }
    f->base.pMethods = &kMethods[version - 1];
    return SQLITE_OK;
}

sqlite3_vfs vfs{};

}  // namespace

namespace {

sqlite3_vfs* below(sqlite3_vfs* self) {
    return static_cast<sqlite3_vfs*>(self->pAppData);
}
int fw_delete(sqlite3_vfs* self, const char* name, int sync_dir) {
    return below(self)->xDelete(below(self), name, sync_dir);
}
int fw_access(sqlite3_vfs* self, const char* name, int flags, int* out) {
    return below(self)->xAccess(below(self), name, flags, out);
}
int fw_full_pathname(sqlite3_vfs* self, const char* name, int n, char* out) {
    return below(self)->xFullPathname(below(self), name, n, out);
}
void* fw_dl_open(sqlite3_vfs* self, const char* name) {
    return below(self)->xDlOpen(below(self), name);
}
void fw_dl_error(sqlite3_vfs* self, int n, char* out) {
    below(self)->xDlError(below(self), n, out);
}
void (*fw_dl_sym(sqlite3_vfs* self, void* handle, const char* sym))(void) {
    return below(self)->xDlSym(below(self), handle, sym);
}
void fw_dl_close(sqlite3_vfs* self, void* handle) {
    below(self)->xDlClose(below(self), handle);
}
int fw_randomness(sqlite3_vfs* self, int n, char* out) {
    return below(self)->xRandomness(below(self), n, out);
}
int fw_sleep(sqlite3_vfs* self, int us) {
    return below(self)->xSleep(below(self), us);
}
int fw_current_time(sqlite3_vfs* self, double* out) {
    return below(self)->xCurrentTime(below(self), out);
}
int fw_get_last_error(sqlite3_vfs* self, int n, char* out) {
    return below(self)->xGetLastError ? below(self)->xGetLastError(below(self), n, out) : 0;
}
int fw_current_time_int64(sqlite3_vfs* self, sqlite3_int64* out) {
    return below(self)->xCurrentTimeInt64(below(self), out);
}

}  // namespace

void init_layered_vfs(sqlite3_vfs& vfs, sqlite3_vfs* root, const char* name, int file_bytes) {
    vfs = sqlite3_vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = file_bytes + root->szOsFile;
    vfs.mxPathname = root->mxPathname;
    vfs.zName = name;
    vfs.pAppData = root;
    vfs.xDelete = fw_delete;
    vfs.xAccess = fw_access;
    vfs.xFullPathname = fw_full_pathname;
    vfs.xDlOpen = fw_dl_open;
    vfs.xDlError = fw_dl_error;
    vfs.xDlSym = fw_dl_sym;
    vfs.xDlClose = fw_dl_close;
    vfs.xRandomness = fw_randomness;
    vfs.xSleep = fw_sleep;
    vfs.xCurrentTime = fw_current_time;
    vfs.xGetLastError = fw_get_last_error;
    vfs.xCurrentTimeInt64 = fw_current_time_int64;
}

const char* wal_buffer_vfs() {
    static const char* name = []() -> const char* {
        sqlite3_initialize();
        root_vfs = sqlite3_vfs_find(nullptr);
        if (root_vfs == nullptr || root_vfs->iVersion < 2) return nullptr;
        init_layered_vfs(vfs, root_vfs, kVfsName, static_cast<int>(sizeof(BufferedFile)));
        vfs.xOpen = x_open;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kVfsName : nullptr;
    }();
    return name;
}

}  // namespace tlx
