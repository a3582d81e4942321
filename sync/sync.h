// Master/slave synchronisation: the slave's sync object store (sync.db), the
// JSON formats of the sync objects with their builders, and the master's
// mapping of a received object back to a record.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/device/device.h"

namespace Json {
class Value;
}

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
// client prunes what is older than a week once an hour. Both bounds are
// settings (MASTER-CONN backlog_objects, backlog_days); these are their
// defaults.
constexpr int kSyncKeepNewest = 10000;
constexpr int64_t kSyncMaxAgeSec = 604800;
constexpr int64_t kSyncPruneIntervalSec = 3600;

// The content hash of an object: MurmurHash3 x86_32 of the text's bytes with
// kSyncHashSeed, as a signed 32-bit value. An object is stored under it
// (hash_int) unless another object holds that value already: then under the
// next free value after it, so two different texts sharing a hash, and two
// equal records, are each stored. The stored value names the object.
int32_t sync_obj_hash(const std::string& content);

// Device and camera announcements (types 3 and 4) are the same object when
// their texts are equal: one still waiting absorbs an equal one. Every other
// object is a record of its own, stored however many equal ones wait.
bool sync_obj_is_announcement(int obj_type);

// How many objects the store keeps at most (objects sharing the second of
// the oldest kept one survive as well) and for how long. Applied by every
// prune; set by the client from its configuration.
void set_sync_store_bound(int keep_newest, int64_t max_age_sec);
int sync_store_keep_newest();

// Writes the built-in template (resource 113) at path, replacing any file
// there together with its -wal and -shm files.
void restoreSyncDB(const std::string& path);
int InitSyncObjDB(const std::string& path);
int CloseSyncObjDB();
// Writes the value the object is stored under to hash_out (its content hash
// when the insert fails); an announcement identical to one still stored is
// refused with SYNC_ERR_DB and hash_out names the waiting one.
int InsertSyncObj(int obj_type, const std::string& content, int32_t* hash_out);
// InsertSyncObj, then sets the new-object signal; returns the hash whatever
// the insert's outcome.
int32_t QueueSyncObj(int obj_type, const std::string& content);

struct SyncObjEntry {
    std::string content;
    int32_t hash = 0;
    // The object's number in the store (obj_idx) and its insertion time:
    // together they tell this delivery from any other, also across a
    // rebuild of the store. 0 when not read from the store.
    int64_t idx = 0;
    int64_t stored_at = 0;
};
// Up to max_cnt objects, oldest first, leaving out acknowledged ones;
// list_out is emptied first.
int GetSyncObj(int max_cnt, std::vector<SyncObjEntry>& list_out);
// Deleting a hash that is not stored is a success.
int DelSyncObj(int32_t hash);
// Acknowledged objects are deleted in groups: AckSyncObj marks one by its
// number in the store (idx): from then on it is neither fetched nor counted
// as waiting. FlushSyncAcks deletes every marked one in one transaction
// (not synchronous: a delete lost to a crash only sends the objects again,
// and the master knows them by their identity); SYNC_OK only when that
// committed, otherwise the marks stay for the next attempt. Pruning and
// closing flush first; marks not deleted by the close are forgotten and
// their objects sent again. AckSyncObj returns the number of marks
// waiting, or a negative code.
int AckSyncObj(int64_t idx);
int FlushSyncAcks();
int sync_store_acked();
// Removes objects older than cutoff (UTC seconds), or older than the 10001st
// newest when that is later.
int RecycleSyncObj(int64_t cutoff);

// Several objects in one transaction (the writer's follow-up pass hands over
// one batch's objects at once): each is inserted, or refused and logged, as
// by InsertSyncObj; the new-object signal is set once. hashes_out, when
// given, receives each object's content hash. Returns SYNC_OK,
// SYNC_ERR_NOT_OPEN, or SYNC_ERR_DB when the transaction could not be
// committed: the objects are then kept in memory and written again, ahead
// of newer ones, by the next batch and by sync_store_retry, until a write
// commits or the retry bounds are passed (then they are lost, logged and
// counted).
struct PendingSyncObj {
    int obj_type = 0;
    std::string content;
};
int QueueSyncObjBatch(const std::vector<PendingSyncObj>& objs,
                      std::vector<int32_t>* hashes_out = nullptr);
// Writes the objects kept after a failed batch, at most once per retry
// interval; SYNC_OK when none are left. The client thread calls it.
int sync_store_retry();

// Bounds of that retry: objects kept at most, their bytes, how long, and
// the pause between two attempts of the client thread.
struct SyncStoreRetryBounds {
    size_t max_objects = 20000;
    size_t max_bytes = 64u << 20;
    int64_t give_up_ms = 600000;
    int interval_ms = 500;
};
void set_sync_store_retry_bounds(const SyncStoreRetryBounds& b);

// ---- The outbox --------------------------------------------------------------
// While the client runs, the writer stores each own record's object in
// SYNC_OUTBOX of the main database, in the record's own transaction, so a
// committed record always has its object; the client thread moves them to
// the store in batches. Each object has its number in the store (obj_idx)
// in its outbox row before it is moved: the writer takes it as it stages
// the object, or, when the store was closed then, the move gives it and
// commits it first. A move inserts the objects under those numbers in one
// store transaction, then deletes their outbox rows. An outbox row that outlives its move (a crash
// between the two commits, a failed delete) is found under its number at
// the next move and not stored again, so a move is never lost nor doubled.

// The objects one batch's stage steps gathered, stored on db in the batch's
// transaction; raises CppSQLite3Exception.
void stage_outbox_objects(CppSQLite3DB& db, const std::vector<PendingSyncObj>& objs);
// Moves the outbox's objects to the store, in batches, until it is empty:
// SYNC_OK; SYNC_ERR_NOT_OPEN while the store or the engine is closed;
// SYNC_ERR_DB when a step failed (the objects stay in the outbox and the
// next call, at most once per retry interval, tries again; past the retry
// bounds the oldest are given up, logged and counted as lost). Sets the
// new-object signal when it moved any. One move at a time; the client
// thread calls it while waiting, connected or not.
int sync_outbox_move();
// The highest number an outbox object holds (0 when none, or the engine is
// closed); the store opens above it.
int64_t sync_outbox_last_idx();

// The store's side of a move. reserve gives the first of n numbers no other
// object takes (-1 while closed); any thread, without the store's lock.
// put_moved inserts the objects under their
// numbers in one transaction, by the hash rule, skipping one whose number
// holds it already; SYNC_OK, SYNC_ERR_NOT_OPEN or SYNC_ERR_DB.
struct MovedSyncObj {
    int64_t idx = 0;
    int obj_type = 0;
    std::string content;
    int64_t stored_at = 0;  // UTC seconds the record's batch staged it
};
int64_t sync_store_reserve(int n);
// Which open of the store is in force (0 while closed), and a floor for the
// next number: numbers the outbox holds from before a restart are put under
// the counter before the first number of each open is taken from it.
uint64_t sync_store_opened();
void sync_store_raise_idx(int64_t next);
int sync_store_put_moved(const std::vector<MovedSyncObj>& objs);
// The mover's share of the counters: objects kept now, retries and losses.
void sync_store_note_outbox(int64_t kept, int64_t retries, int64_t lost);
SyncStoreRetryBounds sync_store_retry_bounds();
// The store's clock (set_sync_store_clock), for the objects' insert times.
time_t sync_store_time();

// What the store has done since the process started (sync counters).
struct SyncStoreCounters {
    int64_t pruned = 0;         // objects removed by the backlog bounds
    int64_t prunes = 0;         // prunes that removed any
    int64_t write_retries = 0;  // batch writes and outbox moves tried again after a failure
    int64_t lost = 0;           // objects given up after their retries
    int64_t kept = 0;           // objects waiting for a retry now (in memory or the outbox)
};
SyncStoreCounters sync_store_counters();

// Objects waiting in the store, kept in memory as they are inserted and
// deleted; -1 while the store is closed. Any thread; no lock.
int64_t sync_store_backlog();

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

// ---- Sync object formats ----------------------------------------------------

enum SyncObjType : int {
    SYNC_OBJ_FACE = 1,
    SYNC_OBJ_DEVICE_INFO = 3,
    SYNC_OBJ_CAMERA_INFO = 4,
    SYNC_OBJ_SYS_LOG = 5,
    SYNC_OBJ_PEOPLE_COUNT = 6,
    SYNC_OBJ_SUSPECT = 7,
    SYNC_OBJ_QUEUE_STAT = 8,
    SYNC_OBJ_OOS = 9,
    SYNC_OBJ_HEATMAP = 10,
    SYNC_OBJ_HUMAN_COUNT = 11,
    SYNC_OBJ_HUMAN_REGION_INFO = 12,
};

// The master refuses frames of this many payload bytes or more.
constexpr size_t kSyncFrameLimit = 10485760;

// Compact JSON of the one writer (json_write), members in ascending order,
// raw UTF-8: the one form of sync objects and sync commands.
std::string sync_json_text(const Json::Value& value);
// Parses text from a peer without ever throwing: a bounded nesting depth,
// nothing after the document. False (with the reason) when it is not JSON.
bool sync_json_parse(const std::string& text, Json::Value* out, std::string* why = nullptr);
// The command that carries one object to the master.
std::string sync_insert_record_text(const std::string& object_text);

// Device and camera objects (types 3 and 4), for the client's announcements
// and the device writes of a slave: empty text and hash 0 while the client is
// not running; otherwise stored (a duplicate is refused by the store) and
// returned with the hash.
std::string BuildDeviceInfoSyncObj(const DeviceRecord& dev, int32_t* hash_out);
std::string BuildCameraInfoSyncObj(const CameraRecord& cam, int32_t* hash_out);

// ---- Master side: an object back to a record ---------------------------------

// A received object as the record it stands for. command holds the queued
// kind's object for types 1 (FaceRecordCommand, to be handed to the face
// intake), 5 to 11 (the kind's command, ready for its submit entry) and 12;
// device or camera for types 3 and 4. Pictures (types 1 and 7) stay as
// received: snapshot_name as sent, snapshot_64 still Base64; the command's
// snapshot path is empty until the server stores the picture.
struct SyncRecord {
    int obj_type = 0;
    int kind = -1;  // DbCommandKind of command, -1 for none
    std::unique_ptr<CommandObject> command;
    DeviceRecord device;
    CameraRecord camera;
    std::string snapshot_name;
    std::string snapshot_64;
};

enum SyncMapResult : int {
    SYNC_MAP_RECORD = 0,    // out holds the record
    SYNC_MAP_IGNORED = 1,   // type 2 or unknown: acknowledged, nothing to do
    SYNC_MAP_REFUSED = -1,  // not an object, or a member of the wrong type
};
// Pure: touches no database, file or queue. Missing members read as 0 or "";
// integers are read in 64 bits and narrowed to the field (4294967295 gives
// -1 in a 32-bit field). why receives the reason of a refusal.
int sync_object_to_record(const Json::Value& obj, SyncRecord* out, std::string* why = nullptr);
int sync_object_to_record(const std::string& text, SyncRecord* out, std::string* why = nullptr);

// ---- Master side: the sync server ---------------------------------------------
// Listens on all interfaces for slaves (JSON commands) and face-comparison
// clients (binary commands), one thread per connection. Records handed over
// are queued to this engine's writer and acknowledged once committed.
struct SyncConf;

// 0 (started, or port, user name and password unchanged), -1 when the
// listening socket cannot be created.
int StartSyncDBSvr(const SyncConf& conf);
// Shuts every connection down and joins every thread; 0.
int StopSyncDBSvr();
// A non-blocking listening socket on 0.0.0.0:port, or -1 (logged). The
// listen backlog is the MASTER-CONN listen_backlog setting, by default
// kSyncListenBacklog: a chain of shops reconnecting at once after a restart
// of the master finds room instead of waiting out SYN retransmissions.
constexpr int kSyncListenBacklog = 1024;
int create_listen_socket(int port);
int create_listen_socket(int port, int backlog);
// Stores a received picture under the data directory's Face folder and
// returns its path; empty when device_id or snapshot_name is not a single
// path component, or the path is too long (nothing is written then).
std::string save_snapshot(const std::string& device_id, int cam_idx, const struct tm& time,
                          const std::string& snapshot_name, const std::string& snapshot_64);

// Timings and bounds of the server; take effect at the next start.
struct SyncServerTimings {
    int idle_ms = 89000;      // no frame at all for longer: the connection ends
    int slice_ms = 250;       // one wait for a frame
    int login_ms = 10000;     // a connection that has not logged in by then ends
    int frame_ms = 10000;     // a frame's bytes after its first one
    int commit_ms = 4000;     // wait for the commit of handed-over records
    int stop_wait_ms = 5000;  // Stop logs when connections outlive this
};
struct SyncServerLimits {
    int max_clients = 64;         // connections at once
    int max_pending = 16;         // of them not logged in; the oldest makes room
    uint64_t login_frame = 8192;  // payload bound before login
    int max_failed_logins = 3;
    // Bytes held at once by the frames being received, over all
    // connections; a frame's buffer grows as its bytes arrive.
    uint64_t frames_in_flight = 64u << 20;
};
void set_sync_server_timings(const SyncServerTimings& t);
void set_sync_server_limits(const SyncServerLimits& l);

// Connections and threads of the running server (tests and status).
int sync_server_connections();
int sync_server_port();

// How long the master remembers the objects it stored per slave device
// (table SYNC_RECEIVED): a resend after a lost reply is acknowledged without
// being stored again. An object that carries the slave's number of it
// (obj_idx) is one delivery and is remembered for the week; one without it
// is known by its content only, which an equal record shares, and is
// remembered for the short window.
constexpr int64_t kSyncResendMemorySec = 604800;
constexpr int64_t kSyncContentResendSec = 300;

// What the server has met since the process started (sync counters).
struct SyncServerCounters {
    int64_t refused_commands = 0;  // insert_record answered with an error
    int64_t refusal_runs = 0;      // runs of them in a row on one connection
    uint64_t frame_bytes_in_flight = 0;
};
SyncServerCounters sync_server_counters();

}  // namespace tlx
