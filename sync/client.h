// The slave's sync client: one connection to the master, over which it logs
// in, takes the master's clock, announces the device and its cameras and
// then delivers the sync object store oldest first, deleting the objects
// the master has acknowledged in groups. StartSyncObj and StopSyncObj run on
// the caller's thread; runSyncObj is the client thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/util/util.h"
#include "sync/sync.h"

namespace tlx {

struct SyncCameraEntry {
    std::string device_id;
    int32_t cam_idx = 0;
    std::string cam_name;
};

constexpr int kSyncConfCameras = 16;

struct SyncConf {
    std::string addr;
    int32_t port = 0;
    std::string username;
    std::string password;  // plain text; never logged
    std::string device_id;
    std::string device_name;
    std::string device_desc;
    std::vector<SyncCameraEntry> cameras;  // at most kSyncConfCameras
    // Backlog bounds of the store (MASTER-CONN backlog_objects and
    // backlog_days); 0 takes the defaults kSyncKeepNewest and seven days.
    int32_t backlog_objects = 0;
    int32_t backlog_days = 0;
    // Master: the listen backlog (MASTER-CONN listen_backlog; 0 the default).
    int32_t listen_backlog = 0;
};

// 0 on success or with the configuration unchanged, -1 otherwise.
int StartSyncObj(const SyncConf& conf);
// 0 when the client is stopped afterwards (or never ran), -1 when the state
// changed under it.
int StopSyncObj();
// The client thread body.
void runSyncObj();

// What the client needs from the sync object store and the record formats.
// The store's own calls are bound by default; tests may bind others, and an
// empty table restores the store's.
struct SyncStoreOps {
    std::function<int(const std::string& path)> open;                     // InitSyncObjDB
    std::function<int()> close;                                           // CloseSyncObjDB
    std::function<int(int max_cnt, std::vector<SyncObjEntry>& out)> get;  // GetSyncObj
    std::function<int(int32_t hash)> del;                                 // DelSyncObj
    std::function<int(int64_t cutoff)> recycle;                           // RecycleSyncObj
    // Optional: the grouped delete of acknowledged objects (AckSyncObj,
    // FlushSyncAcks). Without them each acknowledged object is deleted at
    // once with del.
    std::function<int(int64_t idx)> ack;
    std::function<int()> flush;
    // The device and camera announcements, stored as well; an empty text
    // when nothing was built.
    std::function<SyncObjEntry(const SyncConf& conf)> device_object;
    std::function<SyncObjEntry(const SyncCameraEntry& cam)> camera_object;
    // The store's new-object signal (set on every insert).
    Event* new_object = nullptr;
    // Optional: moves the outbox's objects to the store (sync_outbox_move)
    // and writes objects kept after a failed store write (sync_store_retry);
    // called after every pass and while waiting, connected or not.
    std::function<int()> retry;
};
// Binds the store calls; takes effect at the next StartSyncObj.
void set_sync_store(SyncStoreOps ops);

// Every timing of the client, in milliseconds unless named otherwise.
struct SyncTimings {
    int connect_ms = 3000;
    int retry_ms = 3000;  // wait before the next connection attempt
    int reply_ms = 5000;  // a request's reply
    int ping_ms = 3000;   // any frame after a ping
    int idle_ms = 30000;  // wait for new objects after a short fetch
    int slice_ms = 200;
    int64_t resync_ms = 3600000;   // clock re-sync and pruning
    int64_t prune_age_s = 604800;  // when the configuration gives no backlog_days
    int batch = 100;               // objects per fetch
    // Pause after a refused object, doubled at each refusal in a row up to
    // the cap; an acknowledgement ends the run.
    int backoff_ms = 100;
    int backoff_cap_ms = 3200;
    // Acknowledged objects are deleted from the store in groups: once this
    // many are marked, once the oldest mark is this old, when a fetch comes
    // back short, when the connection ends and at stop. A failed delete is
    // tried again after ack_flush_ms; while it fails no object is sent once
    // ack_hold are marked.
    int ack_group = 512;
    int ack_flush_ms = 1000;
    int ack_hold = 20000;
};
// Takes effect at the next StartSyncObj. Tests shorten the waits.
void set_sync_timings(const SyncTimings& t);

// Master times accepted for the clock: after 2020-01-01 and before 2100-01-01 UTC.
constexpr int64_t kSyncClockFloor = 1577836800;
constexpr int64_t kSyncClockCeiling = 4102444800;

// The sync_db_status file in the application directory.
std::string sync_status_path();

// What the client has met since the process started (sync counters).
struct SyncClientCounters {
    int64_t refused = 0;       // objects the master answered with an error
    int64_t refusal_runs = 0;  // runs of refusals in a row
    int64_t acknowledged = 0;  // objects the master acknowledged
};
SyncClientCounters sync_client_counters();

}  // namespace tlx
