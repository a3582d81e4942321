// An I/O-fault layer for tests: a VFS over SQLite's default one that makes
// writes, syncs, reads or opens of database and write-ahead-log files fail
// on a schedule, as a full disk or a failing device would. Installed as the
// default VFS, so the engine's log-buffering VFS (which wraps the default
// one at its first use) runs on top of it: install before the first open
// of the test process.
#pragma once

#include <cstdint>

namespace tlx_test {

// kOpenReadOnly makes opens of a main database succeed read-only, as a
// write-protected file does (whoever runs the test, root included).
enum class FaultOp { kWrite, kSync, kRead, kOpen, kOpenReadOnly };

struct FaultPlan {
    FaultOp op = FaultOp::kWrite;
    // The SQLite result the failing calls return (SQLITE_FULL,
    // SQLITE_IOERR_WRITE, ...).
    int code = 0;
    // Calls of op that still pass after arming; every later one fails
    // until the fault is cleared (a disk that stays full).
    int after = 0;
    // How many calls fail from then on; 0 is every one until cleared.
    int times = 0;
    // When above 0, each call of op fails with this probability instead,
    // drawn from a generator seeded with seed.
    double probability = 0;
    uint32_t seed = 1;
};

// Registers the layer as the default VFS; later calls do nothing.
void install_fault_vfs();
void arm_fault(const FaultPlan& plan);
void clear_fault();
// Calls failed since the last arm.
int faults_injected();

}  // namespace tlx_test
