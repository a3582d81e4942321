// The I/O-fault VFS: every call goes to the default VFS underneath; the
// armed plan decides, per call of its kind on a database or log file,
// whether it returns the plan's error instead.
#include "support/fault_vfs.h"

#include <sqlite3.h>

#include <mutex>
#include <random>

#include "core/db/db.h"

namespace tlx_test {

namespace {

// The armed plan and its progress. The mutex guards all of it, since SQLite may do file calls on
// one thread while a test arms or clears the plan on another.
struct FaultState {
    std::mutex mu;
    bool armed = false;
    FaultPlan plan;
    int seen = 0;
    int injected = 0;
    std::mt19937 rng;
};

// Allocated once and never freed, so file calls made during program exit still find a valid state.
FaultState& state() {
    static auto* s = new FaultState;
    return *s;
}

sqlite3_vfs* root = nullptr;
sqlite3_vfs vfs{};
sqlite3_io_methods methods{};

// True when this call fails.
bool should_fail(FaultOp op, int* code) {
    FaultState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.armed || s.plan.op != op) return false;
    bool fail;
    // A positive probability draws for each call and ignores after and times. Otherwise calls are
    // counted: after = 2 and times = 1 lets two pass, fails the third and lets the rest pass,
    // while times = 0 fails every call from the third on.
    if (s.plan.probability > 0) {
        fail = std::uniform_real_distribution<double>(0, 1)(s.rng) < s.plan.probability;
    } else {
        ++s.seen;
        fail =
            s.seen > s.plan.after && (s.plan.times == 0 || s.seen <= s.plan.after + s.plan.times);
    }
    // The code is written on a failure alone, so callers may read it only after a true result.
    if (fail) {
        ++s.injected;
        *code = s.plan.code;
    }
    return fail;
}

// SQLite allocates one block per open file. This struct lies at its start and the underlying VFS's
// own file object directly behind it.
struct FaultFile {
    sqlite3_file base;  // first: SQLite sees this
    sqlite3_file* real;
    bool faulted;  // a database or log file
};

// The cast holds because base is the first member, so both pointers have the same address.
FaultFile* as_fault(sqlite3_file* f) {
    return reinterpret_cast<FaultFile*>(f);
}

sqlite3_file* real_of(sqlite3_file* f) {
    return as_fault(f)->real;
}

int x_close(sqlite3_file* f) {
    int rc = real_of(f)->pMethods ? real_of(f)->pMethods->xClose(real_of(f)) : SQLITE_OK;
    return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    int code;
    // The fault comes before the real call, so nothing is read. Failed writes and syncs work the
    // same way and leave the file as it was.
    if (as_fault(f)->faulted && should_fail(FaultOp::kRead, &code)) return code;
    return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    int code;
    if (as_fault(f)->faulted && should_fail(FaultOp::kWrite, &code)) return code;
    return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
    int code;
    if (as_fault(f)->faulted && should_fail(FaultOp::kSync, &code)) return code;
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int x_device_characteristics(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
// The shared-memory calls carry SQLite's WAL index. They pass straight through, as locks and
// truncation do, and no plan can fail them.
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file* f, int del) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    FaultFile* f = as_fault(file);
    // Cleared first so that the early return for an injected open error leaves it null, and SQLite
    // then doesn't call xClose on a file that was never opened.
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    // Rollback journals and temporary files have neither flag, so their calls don't count towards
    // a plan.
    f->faulted = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
    int code;
    if (f->faulted && should_fail(FaultOp::kOpen, &code)) return code;
    // This fault isn't returned as an error: the code is ignored and the open goes on read-only.
    // It still counts as injected. The create flag must go too, as SQLite doesn't combine it with
    // read-only.
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && should_fail(FaultOp::kOpenReadOnly, &code))
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    int rc = root->xOpen(root, name, f->real, flags, out_flags);
    // SQLite calls xClose after a failed open only when pMethods is set.
    if (f->real->pMethods != nullptr) f->base.pMethods = &methods;
    return rc;
}
}  // namespace

void install_fault_vfs() {
    // A static initializer runs once even with several threads, so repeated calls install nothing
    // twice.
    static const bool installed = [] {
        sqlite3_initialize();
        // Must be looked up before the registration below, which makes this VFS the default. Found
        // afterwards, root would be this VFS itself and x_open would call itself without end.
        root = sqlite3_vfs_find(nullptr);
        // Version 2 includes the shared-memory methods that WAL needs but not the memory-mapping
        // ones, so SQLite can't read mapped pages past x_read.
        methods.iVersion = 2;
        methods.xClose = x_close;
        methods.xRead = x_read;
        methods.xWrite = x_write;
        methods.xTruncate = x_truncate;
        methods.xSync = x_sync;
        methods.xFileSize = x_file_size;
        methods.xLock = x_lock;
        methods.xUnlock = x_unlock;
        methods.xCheckReservedLock = x_check_reserved;
        methods.xFileControl = x_file_control;
        methods.xSectorSize = x_sector_size;
        methods.xDeviceCharacteristics = x_device_characteristics;
        methods.xShmMap = x_shm_map;
        methods.xShmLock = x_shm_lock;
        methods.xShmBarrier = x_shm_barrier;
        methods.xShmUnmap = x_shm_unmap;
        tlx::init_layered_vfs(vfs, root, "tallyra-test-faults",
                              static_cast<int>(sizeof(FaultFile)));
        vfs.xOpen = x_open;
        return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }();
    (void)installed;
}

void arm_fault(const FaultPlan& plan) {
    FaultState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.plan = plan;
    s.seen = 0;
    s.injected = 0;
    // Seeding on each arming makes a probability plan repeat its failures, provided the matching
    // calls come in the same order.
    s.rng.seed(plan.seed);
    s.armed = true;
}

void clear_fault() {
    FaultState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Stops the faults but keeps the count, so faults_injected() can still be asked afterwards;
    // the next arm_fault() resets it.
    s.armed = false;
}

int faults_injected() {
    FaultState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.injected;
}

}  // namespace tlx_test
