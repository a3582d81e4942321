// Master/slave synchronisation: the slave's sync object store (sync.db).
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/util/util.h"

namespace tlx {

// ---- Sync object store ------------------------------------------------------
// One connection to sync.db at most, guarded by the store's own lock (a leaf:
// the store never takes another lock, and none of its writes run while the
// engine's database lock is held).

// Return codes of the store.
constexpr int SYNC_OK = 0;
constexpr int SYNC_ERR_OPEN = -2;      // the file cannot be provided or opened
constexpr int SYNC_ERR_DB = -5;        // database error during the operation
constexpr int SYNC_ERR_NOT_OPEN = -9;  // the store is not open
constexpr int SYNC_ERR_INVALID = -22;  // empty path, negative count

constexpr uint32_t kSyncHashSeed = 51502468;
// Pruning keeps the objects from the 10001st newest timestamp on, and the
// client prunes what is older than a week once an hour.
constexpr int kSyncKeepNewest = 10000;
constexpr int64_t kSyncMaxAgeSec = 604800;
constexpr int64_t kSyncPruneIntervalSec = 3600;

// The identity of an object: MurmurHash3 x86_32 of the text's bytes with
// kSyncHashSeed, as a signed 32-bit value.
int32_t sync_obj_hash(const std::string& content);

// Writes the built-in template (resource 113) at path, replacing any file
// there together with its -wal and -shm files.
void restoreSyncDB(const std::string& path);
int InitSyncObjDB(const std::string& path);
int CloseSyncObjDB();
// Writes the hash to hash_out in every case (also when the insert fails);
// a text identical to one still stored is refused with SYNC_ERR_DB.
int InsertSyncObj(int obj_type, const std::string& content, int32_t* hash_out);
// InsertSyncObj, then sets the new-object signal; returns the hash whatever
// the insert's outcome.
int32_t QueueSyncObj(int obj_type, const std::string& content);

struct SyncObjEntry {
    std::string content;
    int32_t hash = 0;
};
// Up to max_cnt objects, oldest first; list_out is emptied first.
int GetSyncObj(int max_cnt, std::vector<SyncObjEntry>& list_out);
// Deleting a hash that is not stored is a success.
int DelSyncObj(int32_t hash);
// Removes objects older than cutoff (UTC seconds), or older than the 10001st
// newest when that is later.
int RecycleSyncObj(int64_t cutoff);

// Several objects in one transaction (the writer's follow-up pass hands over
// one batch's objects at once): each is inserted, or refused and logged, as
// by InsertSyncObj; the new-object signal is set once. hashes_out, when
// given, receives each object's hash. Returns SYNC_OK, SYNC_ERR_NOT_OPEN, or
// SYNC_ERR_DB when the transaction could not be committed (nothing stored).
struct PendingSyncObj {
    int obj_type = 0;
    std::string content;
};
int QueueSyncObjBatch(const std::vector<PendingSyncObj>& objs,
                      std::vector<int32_t>* hashes_out = nullptr);

// Set after every insert (and by the client's stop); the client clears it
// when a fetch returns nothing. Manual reset, created clear.
Event& sync_new_object_event();

// The sync client's state, changed only by compare-and-set: 0 stopped, 1
// starting, 2 running, 3 stopping. Builders store objects only while it is
// running. compare_and_set returns the value held afterwards.
enum SyncClientState : int {
    SYNC_CLIENT_STOPPED = 0,
    SYNC_CLIENT_STARTING = 1,
    SYNC_CLIENT_RUNNING = 2,
    SYNC_CLIENT_STOPPING = 3,
};
int sync_client_state();
int sync_client_state_cas(int expected, int next);

// Injectable for tests: the template bytes (empty function: resource 113)
// and the clock of the insert time (empty function: time()).
void set_sync_template_provider(std::function<std::string()> provider);
void set_sync_store_clock(std::function<time_t()> clock);

}  // namespace tlx
