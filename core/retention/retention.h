// Retention: the thread that keeps the main database and the snapshot
// pictures within bounds by age and by free disk space, and the registry
// through which record kinds offer their own recycle operations to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tlx {

// Free space below this many megabytes on a watched disk counts as low.
constexpr int64_t kLowSpaceMb = 32768;
// At most this many rows of each face table per statement and per pass.
constexpr int kRecycleSlice = 200;

// Removes the kind's rows older than cutoff (UTC seconds) and the pictures
// they name; the status is not looked at.
using RecycleOperation = std::function<int32_t(int64_t cutoff)>;

// Adds an operation run in every pass that is not skipped. Operations run in
// ascending order of their record kind (DbCommandKind), whatever the order
// in which the static initialisers of their folders ran.
void register_recycle_operation(int32_t kind, const std::string& name, RecycleOperation op);
// Names of the registered operations in the order a pass calls them.
std::vector<std::string> recycle_operation_names();
// Calls every registered operation with the cut-off, in that order.
void run_recycle_operations(int64_t cutoff);

// How a pass ended.
enum class RetentionOutcome {
    kSkippedDiskQuery,  // the application directory's free space could not be read
    kSkippedClosed,     // no open database
    kSkippedIdle,       // no age limit and enough space on both disks
    kDone,              // ran to its end
    kFailed,            // a database error ended it; what it began was rolled back
};

struct RetentionPass {
    RetentionOutcome outcome = RetentionOutcome::kDone;
    int64_t cutoff = 0;        // UTC seconds; 0 in skipped passes
    int face_log_rows = 0;     // face log rows the pass selected for deletion
    int64_t next_wait_ms = 0;  // wait before the next pass
};

// Wait lengths of the thread; the defaults are the production values. Tests
// shorten them and watch each pass through on_pass, which runs on the
// retention thread at the end of the pass with the database lock still held.
struct RetentionSettings {
    int64_t idle_wait_ms = 60000;     // at start, after a skip, after a pass with no face log rows
    int64_t backlog_wait_ms = 1000;   // after face log rows went while space is fine
    int64_t low_space_wait_ms = 100;  // after face log rows went while a disk is low
    std::function<void(const RetentionPass&)> on_pass;
};
void set_retention_settings(const RetentionSettings& settings);
RetentionSettings retention_settings();

// Body of the retention thread that open starts; ends when the stop event
// is signalled during one of its waits.
void tlx_recycle_thread_proc();

}  // namespace tlx
