// Engine state and the write path: the one process-wide EngineState, the
// command queue and its writer thread, and the table through which record
// kinds and consumers above the core plug into open, close and the writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/db/db.h"
#include "core/util/util.h"

struct TlxStats;
struct TlxDeviceStats;

namespace tlx {

struct Config;

enum DbCommandKind : int32_t {
    DB_CMD_FACE_RECORD = 0,
    DB_CMD_POS_TRANS_END = 1,
    DB_CMD_HEATMAP = 2,
    DB_CMD_OOS = 3,
    DB_CMD_QUEUE_STAT = 4,
    DB_CMD_SUSPECT = 5,
    DB_CMD_PEOPLE_COUNT = 6,
    DB_CMD_SYS_LOG = 7,
    DB_CMD_HUMAN_COUNT = 8,
    DB_CMD_HUMAN_COUNT_INFO = 9,
    DB_CMD_KIND_COUNT = 10,
};

// Base of every command object. device_id is the record's device (empty for
// kinds that carry none); the writer compares it with the engine's own.
struct CommandObject {
    std::string device_id;
    bool skipped = false;  // set when the face executor returns 8
    // Set when another system handed the record over and names it by this
    // content key (device_id is then the sender's device): the writer stores
    // the pair through EngineHooks::store_origin in the record's transaction,
    // so the sender's resend can be told from a new record after any crash.
    std::optional<int64_t> origin_hash;
    // How many times the writer has run the executor on this command: above
    // 1 when a batch undone by a transient fault is tried again. Executors
    // with effects outside the database (records queued for a later batch,
    // an in-memory verdict) make them on the first attempt only.
    uint32_t attempts = 0;
    // Set by the writer when the command's own statements failed at its
    // latest attempt (it then counts as failed, not stored).
    bool store_failed = false;
    virtual ~CommandObject() = default;
};

struct DbCommand {
    CommandObject* payload = nullptr;
    int32_t kind = -1;
};

constexpr size_t kQueueLimit = 500;

// What a record kind registers once at start-up. Missing members are skipped:
// a missing release destroys the object.
struct CommandKindOps {
    // Runs inside the batch's transaction with the database lock held.
    std::function<int(CppSQLite3DB& db, CommandObject* cmd)> execute;
    // Runs after the commit, outside the database lock, for own records.
    std::function<void(CommandObject* cmd)> follow_up;
    // Runs for own records whose statements ran through, inside the batch's
    // transaction after the last executor, with the database lock held:
    // what has to commit together with the record (its object for a
    // master) is made here, between EngineHooks::stage_begin and stage_end.
    std::function<void(CommandObject* cmd)> stage;
    // Runs for own records of a committed batch before its follow-up pass
    // when prefetch_wanted says so, with the database lock held and all of
    // the batch inside one read transaction: reads the follow-ups will make
    // (the identity of a face) done here cost one transaction per batch
    // instead of one per record. Without any, no transaction is begun.
    std::function<bool(const CommandObject* cmd)> prefetch_wanted;
    std::function<void(CommandObject* cmd)> prefetch;
    // Whether the own-record test applies (kind 1 skips it).
    bool own_record_test = true;
    // Releases the payload after the follow-up pass.
    std::function<void(CommandObject* cmd)> release;
    // Releases the payload of a command discarded at close.
    std::function<void(CommandObject* cmd)> drain_release;
};

// Hooks into subsystems above the core, set once at start-up by them; each
// is optional and called in the fixed order of open and close.
struct EngineHooks {
    // Process-wide set-up of the network libraries (libcurl and the TLS
    // library under it), first thing at every open; it runs once. Done here
    // rather than lazily so it never happens inside an exit handler.
    std::function<void()> network_init;
    std::function<void()> load_plugins;
    std::function<void()> unload_plugins;
    std::function<void(const std::string& password)> account_setup;
    std::function<void()> write_device_records;  // open step 15: cameras, then device
    // Device and camera rows (records/device); do nothing while closed.
    std::function<void(const std::string& id, const std::string& name, const std::string& desc)>
        write_device_info;
    std::function<void(const std::string& id, int32_t cam_idx, const std::string& name)>
        write_camera_info;
    std::function<void()> retention_thread;  // body of the retention thread
    // Runs on the writer inside a batch's transaction, with the database lock
    // held, right after the executor of a command whose origin_hash is set.
    std::function<void(CppSQLite3DB& db, const CommandObject& cmd)> store_origin;
    // The export's change tracking of the roll-ups, through the one summary
    // upsert (records/summary), on whatever connection it runs. Before a
    // write, summary_tracked says whether writes of the table whose update
    // text is given are noted on this connection (and readies the noting).
    // After it, in the caller's transaction, summary_written gets the update
    // statement, its re-prepare count from before the write and the first
    // answer: it notes the row written, or finds that the tracking changed
    // under the connection and reacts.
    std::function<bool(CppSQLite3DB& db, const char* update_sql)> summary_tracked;
    std::function<void(CppSQLite3DB& db, const char* update_sql, sqlite3_stmt* ran,
                       int reprepared_before, bool tracked)>
        summary_written;
    // Around the follow-up pass of each committed batch, on the writer thread
    // and outside the database lock, so a consumer can gather what the pass
    // produces and store it at once.
    std::function<void()> follow_ups_begin;
    std::function<void()> follow_ups_end;
    // Around the stage steps of a batch, in its transaction with the
    // database lock held: stage_end stores what the steps gathered on db.
    // A database error it raises undoes the batch, as the executors' own
    // statements failing to commit would.
    std::function<void()> stage_begin;
    std::function<void(CppSQLite3DB& db)> stage_end;
    // Services the configuration load starts; the record is valid only for
    // the call, so a service copies what it keeps.
    std::function<void(const Config& cfg)> start_signage;
    std::function<void(const Config& cfg)> start_welcome_box;
    std::function<void(const Config& cfg)> start_sync_client;
    std::function<void(const Config& cfg)> start_sync_server;
    std::function<void()> stop_welcome_box;
    std::function<void()> stop_signage;
    std::function<void()> stop_sync_client;
    std::function<void()> stop_sync_server;
};

struct EngineState {
    // Opened without SQLite's per-call mutex: every use of the connection,
    // its statements and its handle, on whatever thread, holds db_lock.
    std::unique_ptr<CppSQLite3DB> connection;
    std::string db_path;
    std::recursive_mutex db_lock;
    Event stop_event{true, true};

    std::deque<DbCommand> queue;
    std::mutex queue_lock;
    Event queue_event{true, false};

    // The advisory lock "<database path>.lock" of the open engine: one engine
    // per database, whichever process opens it.
    ExclusiveFileLock engine_lock;

    std::unique_ptr<HalvekThread> writer;
    std::unique_ptr<HalvekThread> retention;
    std::unique_ptr<HalvekThread> monitor;

    // Set while the engine is open for reading only (tlx_open_db_readU8):
    // a read-only connection, no threads, no lock; the queue refuses.
    std::atomic<bool> read_only{false};
    std::atomic<int32_t> pause_flag{0};
    std::atomic<int32_t> retention_days{0};
    std::atomic<bool> central_server{false};
    std::atomic<int32_t> face_log_counter{0};
    // The kind of uuid the unknown-face policy gives, from TLX_UNKNOWN_UUID
    // at open.
    std::atomic<UuidKind> unknown_uuid_kind{UuidKind::random};

    // Batches are numbered from 1 in the order the writer takes them (or
    // close discards them): taken under the queue lock, finished under
    // settle_lock (below), whose wake-up also serves wait_batch_committed.
    uint64_t batches_taken = 0;
    uint64_t batches_done = 0;
    std::deque<uint64_t> failed_batches;  // the newest failures, bounded
    // What became of the queued commands since open (tlx_queue_counters).
    // queued and refused change under the queue lock, stored and discarded
    // under settle_lock, which also carries the wake-up of tlx_wait_stored.
    std::atomic<int64_t> cmds_queued{0};
    std::atomic<int64_t> cmds_stored{0};
    std::atomic<int64_t> cmds_refused{0};
    std::atomic<int64_t> cmds_discarded{0};
    std::atomic<int64_t> cmds_failed{0};
    std::mutex settle_lock;
    std::condition_variable settled;
    // What the writer did since open (tlx_stats), changed by the writer alone.
    std::atomic<int64_t> stored_by_kind[DB_CMD_KIND_COUNT] = {};
    std::atomic<int64_t> batches_committed{0};
    std::atomic<int64_t> batches_failed{0};
    std::atomic<int64_t> commit_time_ns{0};
    // The most records waiting at once (queued, not yet stored or
    // discarded), set under the queue lock.
    std::atomic<int64_t> queue_depth_max{0};
    // Monotonic milliseconds (tick_ms) of the writer's last commit or of its
    // last look at an empty queue.
    std::atomic<int64_t> writer_progress_ms{0};

    CommandKindOps kinds[DB_CMD_KIND_COUNT];
    EngineHooks hooks;
};

// The process-wide engine, created on first use and never destroyed.
EngineState& engine();

// True while the engine holds its connection (stop event clear).
bool engine_is_open();

// Appends a command; 0, or 9 with a log line when the queue holds more than
// 500 (the caller then still owns the payload).
int32_t tlx_cmd_queue_insert(const DbCommand& cmd);

// The number of the batch that holds the command this thread queued last
// (0 before its first). A producer that must know its records are stored
// reads it right after a successful insert and waits for that batch.
uint64_t last_queued_batch();
// Waits up to timeout_ms until the writer has finished the batch: 1 when it
// was committed, 0 when its commit failed or close discarded it, -1 when it
// was not finished in time (also while the writer is paused).
int wait_batch_committed(uint64_t batch, int timeout_ms);

// tlx_stats gathers the counters of the folders above the core through
// sources they register once at start-up (static initialisers); each source
// fills its own fields from memory, with no database query and no lock the
// writer holds. The per-device table of the master's server comes through
// the one device source (the last registered wins).
using StatsSource = std::function<void(TlxStats& out)>;
void register_stats_source(StatsSource source);
using DeviceStatsSource =
    std::function<int32_t(TlxDeviceStats* out, int32_t capacity, int32_t* count)>;
void register_device_stats_source(DeviceStatsSource source);

// The writer thread body and the close-time drain.
void tlx_db_thread_proc();
void drain_command_queue();
// Starts the counters of a new open: the commands already queued count as
// queued, the rest at zero.
void reset_command_counters();

// The writer's back-off between attempts of a batch undone by a transient
// fault: the first wait, doubled after each failed attempt up to the cap.
constexpr int kRetryFirstMs = 100;
constexpr int kRetryMaxMs = 5000;

// Wall clock of the writer's checkpoint rule, in seconds since the epoch.
// Tests inject one to cross the checkpoint interval without waiting; an
// empty function restores time().
using ClockProvider = std::function<time_t()>;
void set_writer_clock(ClockProvider clock);

// The background checkpointer of the engine connection (checkpointer.cpp).
// start turns SQLite's automatic checkpoint off on db and starts the thread
// with its own connection to path; stop ends and joins it. The writer's
// TRUNCATE checkpoint goes through checkpoint_truncate, which waits for a
// background pass in progress instead of failing against it.
void start_checkpointer(CppSQLite3DB& db, const std::string& path);
void stop_checkpointer();
void checkpoint_truncate(CppSQLite3DB& db);
// Held by every checkpoint pass on the engine's database; tests hold it to
// stand for a long background pass.
std::mutex& checkpoint_pass_lock();

// The page cache bound of the engine connection in KiB, from the
// TLX_DB_CACHE_MIB setting (0 to 4096 MiB; 0 keeps SQLite's own small
// default). Unset or invalid gives kDefaultCacheMib, an invalid value with
// a log line. 16 MiB holds the b-trees' upper levels and the busiest
// leaves; the face-ingest benchmark ran as fast with it as with 64 MiB on
// empty, 1M- and 10M-row databases, at less than half the resident memory.
constexpr int64_t kDefaultCacheMib = 16;
int64_t engine_cache_kib();

// SQLite's process-wide memory statistics (what sqlite3_memory_used and
// sqlite3_status report; the heap limits rely on them) from the
// TLX_SQLITE_MEMSTATUS setting, read at each open before SQLite is used:
// "on" (also unset or empty) leaves them as SQLite has them; "off" turns
// them off, which spares every allocation of every connection SQLite's
// global statistics mutex, but only while SQLite has not started in the
// process (once the host or anything else has used it, they stay on, with a
// log line). Another value keeps them, with a log line. True when they are
// off because of the setting.
bool apply_sqlite_memstatus_setting();

// The kind of uuid given to unknown faces, from the TLX_UNKNOWN_UUID setting:
// "random" (also unset or empty) or "time"; another value gives random with
// a log line.
UuidKind unknown_uuid_kind_setting();

// A new password for the welcome-box viewing account, made at every open:
// 8 characters, each drawn uniformly from the 26 lower-case and 26
// upper-case letters, the 10 digits and the 17 symbols !@#~%^&*()-_=+|{},
// from the operating system's cryptographic source. Empty only when that
// source fails. Tests pass a source of their own.
constexpr size_t kViewingPasswordLength = 8;
using RandomSource = std::function<bool(void* out, size_t n)>;
std::string fresh_viewing_password(const RandomSource& source = secure_random);

// Marks the calling thread, for the scope's life, as running the host's
// rules callback. tlx_close_db refuses to run on such a thread: on the
// writer it would wait for the writer itself, and elsewhere for a writer
// that waits for the rules lock the callback's caller holds.
class HostCallbackScope {
  public:
    HostCallbackScope();
    ~HostCallbackScope();
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;

  private:
    bool outer_;
};
bool in_host_callback();

// Open and close on a UTF-8 path.
int32_t tlx_open_db8(const std::string& path);
// Opens for queries only (tlx_open_db_readU8).
int32_t tlx_open_db_read8(const std::string& path);

// The engine's own device id (from the configuration).
std::string engine_device_id();

}  // namespace tlx
