/*
 * tallyra.h - the public C interface of the Tallyra retail-analytics engine.
 *
 * Every exported function, the packed caller records, the status codes and
 * the callback types live here. The header compiles as C99 and as C++.
 * Records are packed to one byte; pointer fields are native, so on LP64 every
 * later offset moves by 4 bytes per earlier pointer. The static assertions at
 * the end pin the layout for LP64 and for 32-bit builds. docs/api.md is
 * generated from this file (scripts/api-doc.py).
 *
 * Using the engine: open it once per process on the path of its retail.db
 * (tlx_open_dbU8), hand it records from any thread, query it, and close it
 * at the end (tlx_close_db). The enrolment and event-list functions and
 * tlx2_people_count_record_update work on a separate connection from
 * tlx2_open_db instead.
 *
 * Threads: every function may be called from any thread. The engine is one
 * per process; open and close wait for each other on the database lock.
 * Record entry points copy the record, queue it and return at once: they
 * never wait for the database. Queries (tlx_query_*, tlx_get_stay_list,
 * tlx_device_info_update*) run on the calling thread under the database
 * lock, so they wait while the writer applies a batch (milliseconds; longer
 * during a checkpoint of a large log). A tlx2_ connection must be used by
 * one thread at a time: open one per thread. Plug-ins run on the writer's
 * thread and must not call tlx_close_db or tlx_wait_stored.
 *
 * Queued records: the record entry points (heat map, human count,
 * out-of-stock, queue, suspect, system log, people count and face records,
 * tlx_pos_trans_end*) return before the record is stored; one writer thread
 * stores them in batches, one transaction each. The queue takes up to 501
 * commands. A record the full queue refuses is dropped and the entry point
 * still returns 0; the log shows
 *   "tlx_cmd_queue_insert: Over db cmd queue size(500)."
 * and tlx_queue_counters counts it as refused. Before a query that must see
 * the records just handed in, call tlx_wait_stored. tlx_close_db discards
 * what is still queued.
 *
 * Log: one line per event, "function: text", to the sink TLX_LOG names
 * (syslog by default, stderr, none or a file path; docs/platform.md).
 */
#ifndef TALLYRA_H
#define TALLYRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TLX_BUILDING_LIBRARY)
#define TLX_API __attribute__((visibility("default")))
#else
#define TLX_API
#endif

/* UTF-16 code unit of the W variants (never wchar_t, which is 4 bytes here). */
typedef uint16_t tlx_wchar;

/* Status codes of the exported API; tlx_status_text gives each one's text.
 * 1 is never returned. */
#define TLX_OK 0              /* success */
#define TLX_ERR_INVALID_ARG 2 /* a required argument is null or invalid */
#define TLX_ERR_EMPTY_PATH 3  /* the path converted to UTF-8 is empty */
#define TLX_ERR_OTHER_PATH 4  /* the engine is open on another database */
#define TLX_ERR_NO_DATABASE 5 /* the database file is missing and cannot be restored */
#define TLX_ERR_OPEN_FAILED 6 /* the database cannot be opened */
#define TLX_ERR_NOT_OPEN 7    /* the engine (or its database) is not open */
#define TLX_ERR_FILTERED 8    /* a record rejected by a filter (internal, never returned) */
#define TLX_ERR_QUEUE_FULL 9  /* the command queue is full (internal: entry points give 0) */
#define TLX_ERR_DB 10         /* a database error (enrolment and the face event list) */
#define TLX_ERR_TIMEOUT 11    /* tlx_wait_stored ran out of time */
#define TLX_ERR_IN_USE 12   /* another engine, in this or another process, has the database open */
#define TLX_ERR_FAILED (-1) /* the rules and device-client functions failed */

/* ---- Version and status texts -------------------------------------------- */

/* The version of this header. TLX_VERSION_NUMBER grows with every release
 * (major * 10000 + minor * 100 + patch), so a build can test for a feature
 * with #if TLX_VERSION_NUMBER >= 100. */
#define TLX_VERSION_MAJOR 0
#define TLX_VERSION_MINOR 1
#define TLX_VERSION_PATCH 0
#define TLX_VERSION_TEXT "0.1.0"
#define TLX_VERSION_NUMBER (TLX_VERSION_MAJOR * 10000 + TLX_VERSION_MINOR * 100 + TLX_VERSION_PATCH)

/* The version of the library actually loaded, as "MAJOR.MINOR.PATCH" (a
 * static text) and as a number in the form of TLX_VERSION_NUMBER. Compare
 * them with the macros to catch a program run against an older library.
 * Any thread, at any time; never blocks. */
TLX_API const char* tlx_version(void);
TLX_API int32_t tlx_version_number(void);
/* A short English text for a status code, such as "engine not open" for 7;
 * "unknown status" for a code the library never returns. The text is
 * static: do not free it. Any thread, at any time; never blocks. */
TLX_API const char* tlx_status_text(int32_t status);
/* The size in bytes of a public record type as the loaded library was built,
 * by the type's name ("FaceRecordA", "TlxTime", ...); 0 for a name it does
 * not know or null. Bindings that declare the records themselves check their
 * layouts against it. Any thread, at any time; never blocks. */
TLX_API int32_t tlx_struct_size(const char* type_name);

/* ---- Event time --------------------------------------------------------- */

#pragma pack(push, 1)

/* The caller's local event time: the nine fields of a C broken-down time,
 * each a signed 32-bit integer, used as supplied. */
typedef struct TlxTime {
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday;
    int32_t tm_mon;  /* 0-11 */
    int32_t tm_year; /* years since 1900 */
    int32_t tm_wday; /* 0 = Sunday */
    int32_t tm_yday;
    int32_t tm_isdst;
} TlxTime;

#pragma pack(pop)

/* ---- Lifecycle ---------------------------------------------------------- */

/* Opens the engine on a database path (ANSI code page, UTF-16, UTF-8):
 * honours a pending database switch, loads plug-ins and the configuration
 * of the application directory, restores the built-in template when the
 * file is missing, upgrades its schema, and starts the writer, retention
 * and configuration-monitor threads. Blocks for the whole open: usually
 * well under a second, longer when a large database is upgraded or a
 * database switch moves files. 0, also when already open on the same path;
 * 2 for a null path; 3 when the path converts to an empty text; 4 when open
 * on another path; 5 when the file is missing and the template cannot be
 * restored; 6 when SQLite cannot open it; 12 (TLX_ERR_IN_USE) when
 * another engine, in this process or another, has the same database open:
 * an engine holds an advisory lock on "<path>.lock" beside the database
 * for as long as it is open (the log names the holder's pid). tlx2_open_db
 * connections take no such lock. A killed holder's lock ends with it. */
TLX_API int32_t tlx_open_dbA(const char* path);
TLX_API int32_t tlx_open_dbW(const tlx_wchar* path);
TLX_API int32_t tlx_open_dbU8(const char* path);
/* Opens the engine on an existing database (UTF-8 path) for the queries
 * only (tlx_query_*, tlx_get_stay_list, ...), beside an engine that another
 * process has open on it: takes no engine lock and writes nothing (no
 * template, no schema upgrade, no plug-ins, no services, no writer or
 * background threads; the configuration is read). The record entry points
 * refuse every record (counted as refused). Close it with tlx_close_db.
 * 0, also when already open so on the same path; 2 for a null path; 4 when
 * open on another path or open for writing; 5 when the file is missing; 6
 * when SQLite cannot read it. */
TLX_API int32_t tlx_open_db_readU8(const char* path);
/* Stops the writer (it finishes the batch it holds; one it is retrying after
 * a transient fault gets one last attempt and is discarded, counted, when
 * that fails too), discards the commands still queued (counted as discarded), closes the database,
 * stops the display and sync clients and unloads the plug-ins. Blocks until the writer and the
 * background threads have ended: at most one batch plus about 100 ms. 0, also when not open;
 * TLX_ERR_IN_CALLBACK (-1) with a log line when called from inside the rules callback, closing
 * nothing. Not from a plug-in. */
TLX_API int32_t tlx_close_db(void);
/* A separate connection to the database at path_utf8 for the tlx2_
 * functions, or null for a null path or when SQLite cannot open it. Works
 * whether or not the engine is open; the connection is the caller's until
 * tlx2_close_db. One thread at a time per connection. */
TLX_API void* tlx2_open_db(const char* path_utf8);
/* Closes a connection from tlx2_open_db; null is ignored. */
TLX_API void tlx2_close_db(void* db);
/* Non-zero pauses the writer before its next batch, zero resumes; records
 * keep queuing meanwhile (and the queue fills). Always 0; never blocks. */
TLX_API int32_t tlx_pause_resume_db_write(int32_t pause);
/* Age limit in days used by the retention thread from its next pass; 0
 * recycles by disk space only. Always 0; never blocks. */
TLX_API int32_t tlx_set_recycle(int32_t days);

/* ---- Queue state ---------------------------------------------------------- */

/* Records of the queued entry points since the last open. Every queued
 * record ends up stored, failed or discarded, so
 * queued - stored - failed - discarded is the number still waiting for the
 * writer (or held by it while it retries a batch). failed was added after
 * the first four: read it with tlx_queue_counters_sized. */
typedef struct TlxQueueCounters {
    int64_t queued;    /* accepted into the command queue */
    int64_t stored;    /* applied by the writer in a batch that committed */
    int64_t refused;   /* refused by the full queue: the entry point gave 0, the record is lost */
    int64_t discarded; /* queued but never committed: left in the queue or in the batch the
                          writer was retrying at close, or in a batch still failing after
                          the give-up time (retail.ini GENERAL write_give_up_sec) */
    int64_t failed;    /* the writer could not store it: its own statements failed (the rest
                          of its batch committed), or the file refused every write (read-only,
                          cannot be opened, no permission, corrupt) and its whole batch failed */
} TlxQueueCounters;

/* Copies the first four counters into *out (the 32 bytes of the record's
 * first layout; failed is left as it is): 0, 2 for a null out. Kept for
 * programs built before failed existed; new code calls
 * tlx_queue_counters_sized. Any thread; never blocks. */
TLX_API int32_t tlx_queue_counters(TlxQueueCounters* out);
/* Copies the counters into *out, as many as out_size bytes hold (pass
 * sizeof(TlxQueueCounters); 32 gives the first four): 0; 2 for a null out or
 * an out_size below 32. The values are read one after the other, not as one
 * snapshot. Any thread; never blocks. */
TLX_API int32_t tlx_queue_counters_sized(TlxQueueCounters* out, int32_t out_size);
/* Waits until every record queued before the call has been committed (or
 * has failed or been discarded), so that a query made afterwards sees it.
 * Blocks the calling thread for at most timeout_ms milliseconds (0 only
 * checks). 0 when all of them are done; 11 on time-out (a paused writer
 * never finishes, nor does one retrying a batch after a full disk, an I/O
 * error or a held lock until the batch is stored or given up);
 * 7 when the engine is not open or closes meanwhile; 2 for a negative
 * timeout_ms. Any thread except the writer's (a plug-in must not call it).
 * The wait ends at the commit: the after-commit steps of the last batch
 * (rules, display events, sync objects) may still be running. */
TLX_API int32_t tlx_wait_stored(int32_t timeout_ms);

/* What the synchronisation has met since the process started; every loss
 * it cannot avoid is counted here as well as logged. A slave fills the
 * first seven, a master the last two. */
typedef struct TlxSyncCounters {
    int64_t pruned;         /* objects removed from sync.db by its backlog bounds */
    int64_t prunes;         /* prunes that removed any */
    int64_t store_retries;  /* sync.db writes tried again after a failed one (a full disk) */
    int64_t store_lost;     /* objects given up after their retries: lost */
    int64_t store_kept;     /* objects waiting in memory for the next write now */
    int64_t refused;        /* objects the master answered with an error (kept, sent again) */
    int64_t refusal_runs;   /* runs of such refusals in a row */
    int64_t master_refused; /* insert_record commands this master answered with an error */
    int64_t master_refusal_runs; /* runs of them in a row on one connection */
} TlxSyncCounters;

/* Copies the counters into *out: 0, 2 for a null out. Any thread; never
 * blocks for long. */
TLX_API int32_t tlx_sync_counters(TlxSyncCounters* out);

/* ---- Engine statistics ---------------------------------------------------- */

/* Indexes of TlxStats.stored_by_kind: one per record kind. */
#define TLX_KIND_FACE 0
#define TLX_KIND_POS 1
#define TLX_KIND_HEATMAP 2
#define TLX_KIND_OOS 3
#define TLX_KIND_QUEUE 4
#define TLX_KIND_SUSPECT 5
#define TLX_KIND_PEOPLE_COUNT 6
#define TLX_KIND_SYS_LOG 7
#define TLX_KIND_HUMAN_COUNT 8
#define TLX_KIND_HUMAN_COUNT_INFO 9
#define TLX_STATS_KINDS 16 /* slots; kinds beyond the last one above stay 0 */

/* Indexes of TlxStats.rule_matches: the rule test that found the match. */
#define TLX_RULES_FACE 0
#define TLX_RULES_OOS 1
#define TLX_RULES_QUEUE 2
#define TLX_RULES_SUSPECT 3
#define TLX_RULES_HUMAN_COUNT 4
#define TLX_RULES_IO 5
#define TLX_RULES_WIEGAND_RESPONSE 6
#define TLX_RULES_SYSTEM_EVENT 7
#define TLX_RULES_SCHEDULE_JOB 8
#define TLX_STATS_RULE_FAMILIES 16 /* slots; families beyond the last one above stay 0 */

/* What the engine has done and its state now. The queue and writer counters
 * (queued to commit_time_ns) count since the last open; the retention, sync,
 * job pool and rule counters since the library was loaded. */
typedef struct TlxStats {
    int32_t engine_open; /* 1 while open */
    int32_t low_space;   /* 1 while a watched disk has less free space than retention keeps */
    /* The queue, as tlx_queue_counters_sized gives it. */
    int64_t queued;
    int64_t stored;
    int64_t refused;
    int64_t discarded;
    int64_t failed;
    int64_t queue_depth;                     /* records waiting for the writer now */
    int64_t queue_depth_max;                 /* the largest queue_depth since open */
    int64_t stored_by_kind[TLX_STATS_KINDS]; /* stored, by TLX_KIND_*; they add up to stored */
    int64_t batches_committed;
    int64_t batches_failed;
    int64_t commit_time_ns; /* time of the committed batches, from begin to commit, summed */
    /* Milliseconds since the writer last committed a batch or found the queue
     * empty after one; -1 while closed. A paused or stuck writer with records
     * waiting, or one whose last batch failed, lets it grow. */
    int64_t writer_idle_ms;
    int64_t retention_passes;       /* passes that ran (not skipped) */
    int64_t retention_rows_removed; /* rows those passes deleted */
    int64_t disk_free_mb;           /* free space of the application directory's disk, -1 unknown */
    int64_t pictures_disk_free_mb;  /* free space of the live picture folder's disk, -1 none */
    /* Slave side: the sync client's state (0 stopped, 1 starting, 2 running,
     * 3 stopping), its link (0 none, 1 connecting, 2 logged in), the error of its
     * last login (0 none, 100 refused or no clock) and the objects waiting in its
     * store (-1 while the store is closed). */
    int32_t sync_client_state;
    int32_t sync_client_link;
    int32_t sync_client_last_error;
    int32_t reserved0;
    int64_t sync_backlog;
    /* Master side: slaves logged in now, objects received from them, and the
     * number of devices tlx_stats_devices lists. */
    int64_t sync_server_clients;
    int64_t sync_objects_received;
    int64_t sync_devices;
    /* The job pools of notifications and exports, and of Wiegand boxes: jobs
     * waiting now and jobs refused because the pool was full or stopped. */
    int64_t notify_jobs_waiting;
    int64_t notify_jobs_refused;
    int64_t wiegand_jobs_waiting;
    int64_t wiegand_jobs_refused;
    int64_t rule_matches[TLX_STATS_RULE_FAMILIES]; /* by TLX_RULES_* */
} TlxStats;

/* Fills *out: 0, 2 for a null out. Open or closed. Every value is read on
 * its own (no snapshot), from counters kept in memory: no database query and
 * no lock the writer holds, so a monitor may call it every second from any
 * thread; the free space readings ask the file system. */
TLX_API int32_t tlx_stats(TlxStats* out);

/* Objects a master received from one slave device. */
typedef struct TlxDeviceStats {
    char device_id[64]; /* UTF-8, NUL-terminated; a longer id is cut at 63 bytes */
    int64_t objects_received;
} TlxDeviceStats;

/* Up to capacity rows of the master's per-device counts into out, in
 * ascending order of device id, and the number of devices known into *count
 * (which may be larger than capacity: call again with more room). At most
 * 4096 devices are kept; objects of further devices count only in
 * TlxStats.sync_objects_received. 0; 2 for a null count, a negative
 * capacity, or a null out with a capacity above 0. Any thread; takes only
 * the small lock of the table. */
TLX_API int32_t tlx_stats_devices(TlxDeviceStats* out, int32_t capacity, int32_t* count);

/* ---- Device and camera info -------------------------------------------- */

#pragma pack(push, 1)

/* The installation's identity row. Narrow text is in the ANSI code page,
 * wide text UTF-16; each field is read up to its NUL or its full width. */
typedef struct DeviceRecordA {
    char device_id[64];
    char device_name[128];
    char description[128];
} DeviceRecordA;

typedef struct DeviceRecordW {
    tlx_wchar device_id[64];
    tlx_wchar device_name[128];
    tlx_wchar description[128];
} DeviceRecordW;

#pragma pack(pop)

/* Writes the DEVICE_INFO row of record->device_id at once (not queued), on
 * the calling thread under the database lock. 0 (a database error is logged
 * as "DB Error"); 2 for a null record; 7 when the engine is not open. */
TLX_API int32_t tlx_device_info_updateA(const DeviceRecordA* record);
TLX_API int32_t tlx_device_info_updateW(const DeviceRecordW* record);

/* ---- Configuration ------------------------------------------------------ */

/* Checks retail.ini in the application directory: a good file is copied to
 * retail.ini.bak; a file that does not parse or lacks GENERAL cam_count or
 * keep_day is moved to retail.ini.badfile and the backup restored. Works
 * with the engine open or closed; blocks for the file copies. Always 0:
 * compare the files to learn the outcome. */
TLX_API int32_t tlx_check_ini(void);

/* What a check found: kind TLX_CHECK_INFO for a line that describes what was
 * read, TLX_CHECK_PROBLEM for a mistake; line is the 1-based line of the file
 * it concerns, 0 when it concerns no single line. text is UTF-8, valid only
 * for the call. */
#define TLX_CHECK_INFO 0
#define TLX_CHECK_PROBLEM 1
typedef void (*TlxCheckCallback)(int32_t kind, int32_t line, const char* text, void* ctx);

/* Checks one configuration file line by line against the keys the engine
 * reads from it (the file is chosen by its name: retail.ini, TallyraData.ini
 * or ffc.ini): a section that does not close, a line that is no key=value,
 * an unknown section or key (with the nearest known name), a value that is
 * not a number or is out of range, an enciphered key stored in plain text,
 * and the fixed device_id older versions of the tallyra program wrote.
 * Calls cb once per problem, in line order; *problems (when not null)
 * receives their number. Changes nothing. 0; 2 for a null path or cb; -1
 * when the file cannot be read. Any thread; blocks for one file read. */
TLX_API int32_t tlx_config_check(const char* ini_path, TlxCheckCallback cb, void* ctx,
                                 int32_t* problems);

/* Sets SECTION KEY to value (UTF-8) in the configuration file ini_path
 * (retail.ini, TallyraData.ini or ffc.ini by name), creating the file when
 * it is missing. Keys the engine keeps enciphered (MASTER-CONN username and
 * password) are enciphered here. The file is replaced whole in one rename,
 * so the change monitor never reads half a file. 0; 2 for a null argument,
 * a key the engine does not read from that file, an integer key given a
 * value that is not a number or is out of range; -1 when the file cannot be
 * read or written. Any thread; blocks for the file write. */
TLX_API int32_t tlx_config_set(const char* ini_path, const char* section, const char* key,
                               const char* value);
/* ---- Heat map records --------------------------------------------------- */

#pragma pack(push, 1)

/* Stops and stay seconds of one heat map region over one reporting interval. */
typedef struct HeatmapRecordA {
    char device_id[64]; /* ANSI code page, NUL-terminated */
    int32_t cam_idx;
    int32_t region_idx;
    TlxTime time; /* local time of the report */
    int32_t stops;
    int32_t stay_sec;
} HeatmapRecordA;

typedef struct HeatmapRecordW {
    tlx_wchar device_id[64];
    int32_t cam_idx;
    int32_t region_idx;
    TlxTime time;
    int32_t stops;
    int32_t stay_sec;
} HeatmapRecordW;

#pragma pack(pop)

/* Queues the report for the summaries; never blocks. 0, or 2 for a null
 * record. A report the full queue refuses is dropped and still gives 0. */
TLX_API int32_t tlx_heatmap_record_updateA(const HeatmapRecordA* record);
TLX_API int32_t tlx_heatmap_record_updateW(const HeatmapRecordW* record);

/* ---- Human counter records ---------------------------------------------- */

#pragma pack(push, 1)

/* People counted into and out of one counting region. */
typedef struct HumanCountRecordA {
    char device_id[64]; /* ANSI code page, NUL-terminated */
    int32_t cam_idx;
    int32_t region_idx;
    int32_t reserved[16]; /* ignored */
    int32_t in;
    int32_t out;
    TlxTime time; /* local time of the count */
} HumanCountRecordA;

typedef struct HumanCountRecordW {
    tlx_wchar device_id[64];
    int32_t cam_idx;
    int32_t region_idx;
    int32_t reserved[16];
    int32_t in;
    int32_t out;
    TlxTime time;
} HumanCountRecordW;

#pragma pack(pop)

/* Queues the count; never blocks. 0, or 2 for a null record (a count the
 * full queue refuses is dropped and still gives 0). */
TLX_API int32_t tlx_human_count_record_updateA(const HumanCountRecordA* record);
TLX_API int32_t tlx_human_count_record_updateW(const HumanCountRecordW* record);

/* ---- Out-of-stock alarms ------------------------------------------------ */

#pragma pack(push, 1)

/* One change of a shelf region: is_begin 1 opens an alarm, 0 closes the
 * newest open alarm of the region. The snapshot file stays the caller's; the
 * engine deletes it only when retention removes the alarm row naming it. */
typedef struct OosRecordA {
    char device_id[64]; /* ANSI code page, NUL-terminated */
    int32_t cam_idx;
    int32_t region_idx;
    int32_t is_begin;
    const char* snapshot; /* ANSI path or null */
    int32_t reserved[15]; /* ignored */
    TlxTime time;         /* local time of the change */
} OosRecordA;

typedef struct OosRecordW {
    tlx_wchar device_id[64];
    int32_t cam_idx;
    int32_t region_idx;
    int32_t is_begin;
    const tlx_wchar* snapshot; /* UTF-16 path or null */
    int32_t reserved[15];
    TlxTime time;
} OosRecordW;

#pragma pack(pop)

/* Queues the change; never blocks. 0, or 2 for a null record (a change the
 * full queue refuses is dropped and still gives 0, its picture left in
 * place). */
TLX_API int32_t tlx_oos_record_updateA(const OosRecordA* record);
TLX_API int32_t tlx_oos_record_updateW(const OosRecordW* record);
/* ---- Queue statistics --------------------------------------------------- */

#pragma pack(push, 1)

/* One sample of a watched checkout queue with that queue's two thresholds.
 * snapshot is a NUL-terminated path or null; a sample that raises no alarm
 * has its picture deleted. */
typedef struct QueueStatRecordA {
    char device_id[64];
    int32_t cam_idx;
    int32_t queue_idx;
    int32_t checkout_sec;
    int32_t queue_length;
    int32_t waiting_sec;
    int32_t max_checkout_sec;
    int32_t max_queue_length;
    TlxTime time;
    const char* snapshot;
} QueueStatRecordA;

typedef struct QueueStatRecordW {
    tlx_wchar device_id[64];
    int32_t cam_idx;
    int32_t queue_idx;
    int32_t checkout_sec;
    int32_t queue_length;
    int32_t waiting_sec;
    int32_t max_checkout_sec;
    int32_t max_queue_length;
    TlxTime time;
    const tlx_wchar* snapshot;
} QueueStatRecordW;

#pragma pack(pop)

/* Queues the sample; never blocks. 0 (also when the full queue refuses it
 * and it is dropped), 2 for a null record. */
TLX_API int32_t tlx_queue_stat_updateA(const QueueStatRecordA* record);
TLX_API int32_t tlx_queue_stat_updateW(const QueueStatRecordW* record);

/* ---- Suspect alarms ------------------------------------------------------ */

#pragma pack(push, 1)

#define TLX_SUSPECT_SNAPSHOT_LEN 260

/* One suspicious-behaviour alarm. The picture named by snapshot becomes the
 * engine's: it is deleted whenever the alarm cannot be stored. */
typedef struct SuspectRecordA {
    char device_id[64];
    int32_t cam_idx;
    int32_t alarm_type;
    int32_t reserved[15];
    TlxTime time;
    char snapshot[TLX_SUSPECT_SNAPSHOT_LEN];
} SuspectRecordA;

typedef struct SuspectRecordW {
    tlx_wchar device_id[64];
    int32_t cam_idx;
    int32_t alarm_type;
    int32_t reserved[15];
    TlxTime time;
    tlx_wchar snapshot[TLX_SUSPECT_SNAPSHOT_LEN];
} SuspectRecordW;

#pragma pack(pop)

/* Queues the alarm; never blocks. 0 (also when the full queue refuses it:
 * it is dropped and its picture deleted), 2 for a null record. */
TLX_API int32_t tlx_suspect_record_updateA(const SuspectRecordA* record);
TLX_API int32_t tlx_suspect_record_updateW(const SuspectRecordW* record);

/* ---- System log ---------------------------------------------------------- */

#pragma pack(push, 1)

/* Categories with a detail block; any other category carries none. */
#define TLX_SYS_LOG_CAMERA 200
#define TLX_SYS_LOG_IO_MODULE 300
#define TLX_SYS_LOG_AUTH 400
#define TLX_SYS_LOG_TEXTS 500
/* Camera events that plug-ins hear as a status change. */
#define TLX_SYS_LOG_CAMERA_ONLINE 201
#define TLX_SYS_LOG_CAMERA_OFFLINE 202

#define TLX_SYS_LOG_IP_LEN 40
/* Capacity of the last text of the authentication and two-text blocks
 * (the columns they land in hold 128 characters). */
#define TLX_SYS_LOG_TEXT_LEN 128

typedef struct SysLogCameraA {
    int32_t idx;
    char ip[TLX_SYS_LOG_IP_LEN];
} SysLogCameraA;

typedef struct SysLogIoModuleA {
    int32_t idx;
    char ip[TLX_SYS_LOG_IP_LEN];
    int32_t pin;
} SysLogIoModuleA;

typedef struct SysLogAuthA {
    int32_t login_from;
    char ip[TLX_SYS_LOG_IP_LEN];
    char username[TLX_SYS_LOG_TEXT_LEN];
} SysLogAuthA;

typedef struct SysLogTextsA {
    char text1[TLX_SYS_LOG_IP_LEN];
    char text2[TLX_SYS_LOG_TEXT_LEN];
} SysLogTextsA;

typedef union SysLogDetailA {
    SysLogCameraA camera;
    SysLogIoModuleA io_module;
    SysLogAuthA auth;
    SysLogTextsA texts;
} SysLogDetailA;

/* One operational event; detail is read as the block of its category. */
typedef struct SysLogRecordA {
    char device_id[64];
    TlxTime time;
    int32_t category;
    int32_t event_id;
    SysLogDetailA detail;
} SysLogRecordA;

typedef struct SysLogCameraW {
    int32_t idx;
    tlx_wchar ip[TLX_SYS_LOG_IP_LEN];
} SysLogCameraW;

typedef struct SysLogIoModuleW {
    int32_t idx;
    tlx_wchar ip[TLX_SYS_LOG_IP_LEN];
    int32_t pin;
} SysLogIoModuleW;

typedef struct SysLogAuthW {
    int32_t login_from;
    tlx_wchar ip[TLX_SYS_LOG_IP_LEN];
    tlx_wchar username[TLX_SYS_LOG_TEXT_LEN];
} SysLogAuthW;

typedef struct SysLogTextsW {
    tlx_wchar text1[TLX_SYS_LOG_IP_LEN];
    tlx_wchar text2[TLX_SYS_LOG_TEXT_LEN];
} SysLogTextsW;

typedef union SysLogDetailW {
    SysLogCameraW camera;
    SysLogIoModuleW io_module;
    SysLogAuthW auth;
    SysLogTextsW texts;
} SysLogDetailW;

typedef struct SysLogRecordW {
    tlx_wchar device_id[64];
    TlxTime time;
    int32_t category;
    int32_t event_id;
    SysLogDetailW detail;
} SysLogRecordW;

#pragma pack(pop)

/* Queues the event; never blocks. 0 (also when the full queue refuses it
 * and it is dropped), 2 for a null record. */
TLX_API int32_t tlx_sys_log_updateA(const SysLogRecordA* record);
TLX_API int32_t tlx_sys_log_updateW(const SysLogRecordW* record);
/* ---- Face records ------------------------------------------------------- */

/* Group ids with fixed meaning. */
#define TLX_FACE_GROUP_UNKNOWN 10000
#define TLX_FACE_GROUP_AUTO_ENROLL 65535

/* Place codes: 0 IN, 1 OUT, 2 COUNTER, 3 SIGNAGE; 100 is an IN of an
 * auto-enrolled face. */
#define TLX_FACE_PLACE_IN 0
#define TLX_FACE_PLACE_OUT 1
#define TLX_FACE_PLACE_COUNTER 2
#define TLX_FACE_PLACE_SIGNAGE 3
#define TLX_FACE_PLACE_IN_AUTO_ENROLL 100

#pragma pack(push, 1)

/* A face recognition event, text in the ANSI code page (tlx_face_record_updateA)
 * or UTF-8 (tlx_face_record_updateU8); also the layout handed to plug-ins. */
typedef struct FaceRecordA {
    char device_id[64];
    int32_t face_id;
    char face_uuid[40];
    char face_debug_msg[192];
    const char* exdata1; /* may be null; stored only for invalid faces */
    const char* exdata2;
    uint8_t confidence;
    uint16_t time_for_recognition;
    const void* face_features; /* may be null */
    int32_t face_features_size;
    uint8_t invalid_type; /* 0 valid; any other value marks an invalid face */
    uint8_t reserved1[4];
    uint16_t age;
    uint16_t group;
    uint16_t gender; /* 0 unknown, 1 male, 2 female */
    uint16_t cam_idx;
    int32_t place;
    TlxTime time;
    char snapshot_path[1040];
} FaceRecordA;

/* The same event with UTF-16 text (tlx_face_record_updateW). */
typedef struct FaceRecordW {
    tlx_wchar device_id[64];
    int32_t face_id;
    tlx_wchar face_uuid[40];
    tlx_wchar face_debug_msg[192];
    const tlx_wchar* exdata1;
    const tlx_wchar* exdata2;
    uint8_t reserved0[8];
    uint8_t confidence;
    uint16_t time_for_recognition;
    const void* face_features;
    int32_t face_features_size;
    uint8_t invalid_type;
    uint8_t reserved1[20];
    uint16_t age;
    uint16_t group;
    uint16_t gender;
    uint16_t cam_idx;
    int32_t place;
    TlxTime time;
    tlx_wchar snapshot_path[260];
} FaceRecordW;

#pragma pack(pop)

/* Queue one face record; never blocks. 0 (also when the full queue refuses
 * it and the record is dropped), 2 for a null record, 7 when the engine is
 * not open. The snapshot file named by the record becomes the engine's. A
 * record the writer's filters reject (weekday, business hours, repeat
 * window) is counted as stored: it was handled. */
TLX_API int32_t tlx_face_record_updateA(const FaceRecordA* face_record);
TLX_API int32_t tlx_face_record_updateW(const FaceRecordW* face_record);
TLX_API int32_t tlx_face_record_updateU8(const FaceRecordA* face_record);
/* ---- Face identity ------------------------------------------------------ */

#pragma pack(push, 1)

/* Identity of an enrolled face: texts in UTF-16, at most 255 units each and
 * NUL-terminated; wiegand holds wiegand_len bytes of the decoded card code.
 * valid is 0 (and every field zero) when no lookup could be made. */
typedef struct FaceExtraData {
    int32_t valid;
    tlx_wchar name[256];
    tlx_wchar id[256];
    tlx_wchar id2[256];
    tlx_wchar group_name[256];
    int32_t group_id;
    uint8_t wiegand_len;
    uint8_t wiegand[64];
} FaceExtraData;

/* The current visit of a face; narrow text in the ANSI code page. Zero-filled,
 * with face_id 0 and zero times, when no usable visit exists. */
typedef struct LastFaceLogA {
    char device_id[64];
    int32_t face_id;
    char face_uuid[40];
    char reserved[80];
    uint16_t age;
    int32_t gender;
    TlxTime in_time;
    TlxTime out_time; /* all zero while the visit is open */
    int32_t stay_time;
    int32_t amount; /* hundredths */
} LastFaceLogA;

typedef struct LastFaceLogW {
    tlx_wchar device_id[64];
    int32_t face_id;
    tlx_wchar face_uuid[40];
    tlx_wchar reserved[80];
    uint16_t age;
    int32_t gender;
    TlxTime in_time;
    TlxTime out_time;
    int32_t stay_time;
    int32_t amount;
} LastFaceLogW;

#pragma pack(pop)

/* Identity of a face uuid, served from the face cache when it holds one,
 * else read under the database lock. Returns the record by value: valid 0
 * and every field zero for a null uuid, an unknown face or a closed
 * engine. */
TLX_API FaceExtraData tlx_query_face_extra_dataA(const char* face_uuid);
TLX_API FaceExtraData tlx_query_face_extra_dataW(const tlx_wchar* face_uuid);
/* Drops the cached identity of one face, or of every face for null or "",
 * so the next lookup reads the database. Always 0; never blocks long. */
TLX_API int32_t tlx_refresh_face_cache(const char* face_uuid);
/* The newest visit of a face on device_id, unless it is stale (older than
 * max_stay_time_hour), read under the database lock. Zero-filled when there
 * is none, for null arguments and when the engine is not open. */
TLX_API LastFaceLogA tlx_query_last_face_log2A(const char* device_id, const char* face_uuid);
TLX_API LastFaceLogW tlx_query_last_face_log2W(const tlx_wchar* device_id,
                                               const tlx_wchar* face_uuid);
/* Number of open visits touched today, into *count when count is not null,
 * read under the database lock. 0 (a database error is logged and leaves
 * *count 0); 7 when the engine is not open. */
TLX_API int32_t tlx_get_stay_list(int32_t* count);
/* ---- People counting ---------------------------------------------------- */

#pragma pack(push, 1)

/* A people counter's reading: persons counted in and out since its last
 * record. Narrow text in the ANSI code page (UTF-8 for the tlx2_ entry
 * point), wide text UTF-16. */
typedef struct PeopleCountRecordA {
    char device_id[64]; /* installation id */
    int32_t cam_idx;
    char counter_device_id[64];
    char counter_device_name[128];
    int32_t hid; /* counter id from the configuration, 0 when unknown */
    uint8_t reserved[60];
    int32_t count_in;
    int32_t count_out;
    TlxTime time;
} PeopleCountRecordA;

typedef struct PeopleCountRecordW {
    tlx_wchar device_id[64];
    int32_t cam_idx;
    tlx_wchar counter_device_id[64];
    tlx_wchar counter_device_name[128];
    int32_t hid;
    uint8_t reserved[60];
    int32_t count_in;
    int32_t count_out;
    TlxTime time;
} PeopleCountRecordW;

#pragma pack(pop)

/* Queue a reading for the database writer; never blocks. Always 0: a null
 * record is ignored, a reading the full queue refuses is dropped. */
TLX_API int32_t tlx_people_count_record_updateA(const PeopleCountRecordA* record);
TLX_API int32_t tlx_people_count_record_updateW(const PeopleCountRecordW* record);
/* Writes a reading at once through a connection from tlx2_open_db, under the
 * engine's own device id, without taking the engine's lock; blocks for the
 * write (SQLite's busy wait while the writer commits). Always 0: null
 * arguments are ignored, a database error is logged. */
TLX_API int32_t tlx2_people_count_record_update(void* db, const PeopleCountRecordA* record);

/* ---- Point of sale ------------------------------------------------------ */

/* A transaction being collected on the caller's side; opaque. The caller
 * owns it from tlx_pos_trans_start until an end (status 0 or 7) or a cancel
 * (status 0) takes it over; after that it must not be used again. */
typedef struct TlxPosTrans TlxPosTrans;

#pragma pack(push, 1)

/* One sold item; narrow text in the ANSI code page, wide text UTF-16. */
typedef struct PosTransDetailA {
    char item[256];
    int32_t quantity;
    int32_t unit_price; /* hundredths of the currency unit */
    TlxTime time;
} PosTransDetailA;

typedef struct PosTransDetailW {
    tlx_wchar item[256];
    int32_t quantity;
    int32_t unit_price;
    TlxTime time;
} PosTransDetailW;

/* The end of a sale: the buyer as recognised at the checkout camera. */
typedef struct PosTransEndA {
    char device_id[64];
    uint16_t cam_idx;
    int32_t face_id;
    char face_uuid[40];
    int32_t total; /* hundredths */
    TlxTime time;
} PosTransEndA;

typedef struct PosTransEndW {
    tlx_wchar device_id[64];
    uint16_t cam_idx;
    int32_t face_id;
    tlx_wchar face_uuid[40];
    int32_t total;
    TlxTime time;
} PosTransEndW;

#pragma pack(pop)

/* A new empty transaction, or null when memory is exhausted. Any thread;
 * the handle may move between threads but is used by one at a time. */
TLX_API TlxPosTrans* tlx_pos_trans_start(void);
/* Appends a copy of the item; 0, or 2 for a null item or handle. */
TLX_API int32_t tlx_pos_trans_detail_addA(TlxPosTrans* trans_id,
                                          const PosTransDetailA* trans_detail);
TLX_API int32_t tlx_pos_trans_detail_addW(TlxPosTrans* trans_id,
                                          const PosTransDetailW* trans_detail);
/* Queues the sale and takes the handle over; never blocks. 0 (also when the
 * full queue refuses it and the sale is dropped); 7 when the engine is not
 * open (the handle is freed); 2 for a null record or handle (the caller
 * keeps the handle). */
TLX_API int32_t tlx_pos_trans_endA(TlxPosTrans* trans_id, const PosTransEndA* pos_trans);
TLX_API int32_t tlx_pos_trans_endW(TlxPosTrans* trans_id, const PosTransEndW* pos_trans);
/* Frees the handle without recording the sale; 0, or 2 for a null handle. */
TLX_API int32_t tlx_pos_trans_cancel(TlxPosTrans* trans_id);
/* ---- Plug-in entry points ---------------------------------------------- */

/* A plug-in is a shared object in the plugin folder of the application
 * directory, named by a PLUGIN name line of TallyraData.ini. It exports any
 * of the entry points below under the name in each comment. Records arrive by
 * value in their narrow layouts with UTF-8 text; pictures are plain bytes,
 * null with length 0 when there is none. Only plugin_init's result is read: a
 * non-zero value rejects the plug-in. Event entry points run synchronously on
 * the thread that handles the event (for queued records the database writer,
 * inside its transaction), in load order across plug-ins. */
typedef int32_t (*tlx_plugin_init_fn)(void);                                   /* plugin_init */
typedef void (*tlx_plugin_insert_fn)(FaceRecordA record, FaceExtraData extra); /* plugin_insert */
typedef void (*tlx_plugin_insert2_fn)(FaceRecordA record, FaceExtraData extra,
                                      const uint8_t* snapshot, int32_t snapshot_len,
                                      const uint8_t* enroll_picture,
                                      int32_t enroll_picture_len);      /* plugin_insert2 */
typedef void (*tlx_plugin_insert_people_fn)(PeopleCountRecordA record); /* plugin_insert_people */
typedef void (*tlx_plugin_insert_prodt_attention_fn)(
    HeatmapRecordA record); /* plugin_insert_prodt_attention */
typedef void (*tlx_plugin_insert_human_counter_fn)(
    HumanCountRecordA record); /* plugin_insert_human_counter */
/* status 1 connected, 0 disconnected; ip is the camera's address text. */
typedef void (*tlx_plugin_camera_status_fn)(int32_t status, int32_t cam_idx,
                                            const char* ip); /* plugin_camera_status */
typedef void (*tlx_plugin_exit_fn)(void);                    /* plugin_exit */

/* ---- Enrolment ---------------------------------------------------------- */
/* The registry of enrolled faces, run on a connection from tlx2_open_db on the
 * caller's thread, without the engine's lock and whether or not the engine
 * is open; each call blocks for its own SQL (SQLite waits while the writer
 * commits). Text is UTF-8, NUL-terminated. Lists are the engine's
 * allocation until handed back to their _free function. Every function
 * gives 2 for a null connection or a null required argument. The update,
 * delete and set calls give 0 also when the database refuses the change:
 * it is logged as "<function>: DB Error: <code>, <message>". */

#pragma pack(push, 1)

typedef struct FaceEnrollData {
    char face_uuid[40];
    int32_t face_id;
    uint16_t group;
    uint16_t age;
    uint16_t gender;
    char name[1024];
    char id[1024];
    char id2[1024];
} FaceEnrollData;

/* flags bit 0: keyword (a substring of NAME, ID, ID2 or CARD_NO; LIKE
 * wildcards may be escaped with a backslash); bit 1: group. */
#define TLX_ENROLL_FILTER_KEYWORD 0x1u
#define TLX_ENROLL_FILTER_GROUP 0x2u
typedef struct FaceEnrollFilter {
    uint32_t flags;
    char keyword[256];
    int32_t group;
    int32_t offset;
    int32_t limit; /* clamped to 0..TLX_LIST_LIMIT_MAX */
} FaceEnrollFilter;

/* The largest page a list call returns; larger limits are cut to it. */
#define TLX_LIST_LIMIT_MAX 1000

typedef struct FaceEnrollDataList {
    int32_t total_count; /* rows matching the filter */
    int32_t offset;
    int32_t limit;         /* as used */
    int32_t count;         /* rows in items */
    FaceEnrollData* items; /* room for limit + 10 records */
} FaceEnrollDataList;

typedef struct FaceEnrollImage {
    char face_uuid[40];
    char md5[36];           /* 32 hexadecimal digits of the picture's MD5 digest */
    unsigned char* content; /* the plain JPEG */
    uint32_t content_size;
    unsigned char* features; /* 32-bit floats */
    uint32_t features_size;  /* bytes */
} FaceEnrollImage;

typedef struct FaceEnrollImageList {
    int32_t count;
    FaceEnrollImage items[5];
} FaceEnrollImageList;

typedef struct FaceGroupRecord {
    int32_t group_id;
    char name[120];
    char display_name[120];
    char display_color[20]; /* such as "#000000" */
} FaceGroupRecord;

typedef struct FaceGroupList {
    int32_t count;
    FaceGroupRecord items[32];
} FaceGroupList;

typedef struct FaceExtraInfo {
    int32_t valid; /* 1 when a row was found (get only) */
    char name[256];
    char id[256];
    char id2[256];
    char card_no[32];  /* written by set; get leaves it empty */
    char wiegand[64];  /* Base64 text */
    int32_t timestamp; /* get only */
} FaceExtraInfo;

#pragma pack(pop)

/* Adds the face, or updates group, age, gender and the texts of an
 * enrolled one (its card fields are cleared until tlx2_face_extra_data_set
 * writes them again). 0; 2 for a null argument. */
TLX_API int32_t tlx2_face_enroll_data_update(void* db, const FaceEnrollData* data);
/* Removes the face's identity row and its extra data (its pictures stay
 * until tlx2_face_enroll_img_delete). 0; 2 for a null argument. */
TLX_API int32_t tlx2_face_enroll_data_delete(void* db, const char* face_uuid);
/* One page of enrolled faces into a new *out. 0 (also for a null out, which
 * does nothing), 2 for a null connection, 10 on a database error (*out
 * untouched). A null filter lists the newest ten enrolled faces. */
TLX_API int32_t tlx2_face_enroll_data_list(void* db, const FaceEnrollFilter* filter,
                                           FaceEnrollDataList** out);
/* Frees a list from tlx2_face_enroll_data_list; null is ignored. Always 0. */
TLX_API int32_t tlx2_face_enroll_data_list_free(FaceEnrollDataList* list);
/* Stores an enrolment picture (enciphered on disk) and its features. 0; 2
 * for a null argument or a picture or features block too large. */
TLX_API int32_t tlx2_face_enroll_img_update(void* db, const FaceEnrollImage* image);
/* Deletes the face's picture with that MD5 text; a null md5 deletes every
 * picture of the face. 0; 2 for a null connection or uuid. */
TLX_API int32_t tlx2_face_enroll_img_delete(void* db, const char* face_uuid, const char* md5);
/* At most five pictures of the face, deciphered, into a new *out (count 0
 * when a database error is logged). 0; 2 for a null argument. */
TLX_API int32_t tlx2_face_enroll_img_list(void* db, const char* face_uuid,
                                          FaceEnrollImageList** out);
/* Frees a list from tlx2_face_enroll_img_list. 0; 2 for null. */
TLX_API int32_t tlx2_face_enroll_img_list_free(FaceEnrollImageList* list);
/* The managed groups (ids below 256) in ascending id order, at most 32, into
 * a new *out. 0; 2 for a null argument. */
TLX_API int32_t tlx2_face_group_list(void* db, FaceGroupList** out);
/* Frees a list from tlx2_face_group_list; null is ignored. Always 0. */
TLX_API int32_t tlx2_face_group_list_free(FaceGroupList* list);
/* Non-zero insert inserts, zero updates. 0; 2 for a null argument; 10 on a
 * database error. */
TLX_API int32_t tlx2_face_group_update(void* db, const FaceGroupRecord* group, int32_t insert);
/* Deletes one group. 0; 2 for a null connection, the reserved groups 0-2,
 * ids above 256 and groups still in use; 10 on a database error. */
TLX_API int32_t tlx2_face_group_delete(void* db, uint32_t group_id);
/* Copies the groups into the caller's array; *count: capacity in, records
 * written out. 0; 2 for a null connection or count. */
TLX_API int32_t tlx2_face_group_list_get(void* db, FaceGroupRecord* groups, uint32_t* count);
/* Replaces every group, then tells the local helper service and waits up
 * to 15 seconds for its answer (the groups are written either way). 0; 2
 * for a null connection, or null groups with a non-zero count. */
TLX_API int32_t tlx2_face_group_list_set(void* db, const FaceGroupRecord* groups, uint32_t count);
/* The free-form extra data of a face into *out (valid 1 when a row was
 * found; a null uuid finds none). 0; 2 for a null connection or out. */
TLX_API int32_t tlx2_face_extra_data_get(void* db, const char* face_uuid, FaceExtraInfo* out);
/* Writes the extra data of a face. 0; 2 for a null argument. */
TLX_API int32_t tlx2_face_extra_data_set(void* db, const char* face_uuid,
                                         const FaceExtraInfo* info);

/* ---- Face event list ---------------------------------------------------- */

#pragma pack(push, 1)

/* flags bit 0: name (a substring of NAME; LIKE wildcards may be escaped with
 * a backslash); bit 1: group (10000 also matches faces without identity). */
#define TLX_EVENT_FILTER_NAME 0x1u
#define TLX_EVENT_FILTER_GROUP 0x2u
typedef struct FaceEventFilter {
    int32_t time_start; /* first UTC second; 0: now */
    int32_t time_end;   /* 0: 1924991999; events at time_end are counted, not listed */
    uint32_t flags;
    char keyword[1024];
    int32_t group;
    int32_t offset;
    int32_t limit; /* clamped to 0..TLX_LIST_LIMIT_MAX */
} FaceEventFilter;

/* Texts that fill their field completely are not NUL-terminated. */
typedef struct FaceEvent {
    int64_t utc_timestamp;
    char face_uuid[40];
    uint8_t reserved0[4];
    uint16_t group; /* 10000 when the face has no identity row */
    uint16_t age;
    uint16_t gender;
    char name[1024];
    char id[1024];
    char id2[1024];
    char group_name[128];
    int32_t reserved1;
    unsigned char* snapshot; /* the snapshot file as stored (enciphered or not), or null */
    uint32_t snapshot_size;
} FaceEvent;

typedef struct FaceEventList {
    int32_t time_start; /* as used */
    int32_t time_end;
    int32_t total_count;
    int32_t offset;
    int32_t limit;
    int32_t count;
    FaceEvent* items; /* room for limit + 10 records */
} FaceEventList;

#pragma pack(pop)

/* One page of face events with their identity and snapshot into a new
 * *out, on a tlx2_open_db connection on the caller's thread (blocks for the
 * query and the snapshot reads). 0 (also for a null out, which does
 * nothing); 2 for a null connection; 10 on a database error (*out
 * untouched). */
TLX_API int32_t tlx2_face_event_list(void* db, const FaceEventFilter* filter, FaceEventList** out);
/* Frees a list from tlx2_face_event_list with its snapshots; null is
 * ignored. Always 0. */
TLX_API int32_t tlx2_face_event_list_free(FaceEventList* list);

/* ---- Rules: triggers, actions and the host callback --------------------- */
/* The host names a rules ini file with tlx_cond_setup. Each enabled TRIGGER-n
 * section binds an event (a face, an out-of-stock or queue alarm, a suspect
 * alarm, an IO input, a schedule, a human-count threshold, a Wiegand box
 * response, a system event) to one ACTION-n section. The engine tests every
 * event of its own device against the rule set and hands the host, through
 * the callback, the actions only the host can carry out (IO and camera output
 * pins, serial data, face recognition on or off). The rule set lives for the
 * life of the library: closing the database does not clear it. */

#pragma pack(push, 1)

/* Action types (CondAction.action_type). */
#define TLX_ACTION_NONE 0
#define TLX_ACTION_IO_OUTPUT 1       /* param: p1 IO module, p2 output pin, p3 passed through */
#define TLX_ACTION_SERIAL 2          /* param: p1 serial module, p2 COM port, p3 data mode 0-3 */
#define TLX_ACTION_LINE 3            /* chat: idx, msg (engine-internal) */
#define TLX_ACTION_WIEGAND 4         /* wiegand (engine-internal) */
#define TLX_ACTION_FR_ON_OFF 5       /* param: p1 camera 0-31 or 65535, p2 1 on / 0 off */
#define TLX_ACTION_FR_DURATION_OFF 6 /* param: p1 camera, p2 duration in ms (>= 1) */
#define TLX_ACTION_APP_NOTIFY 7      /* app (engine-internal) */
#define TLX_ACTION_CAM_OUTPUT 8      /* param: p1 camera, p2 output pin, p3 passed through */
#define TLX_ACTION_EMAIL 9           /* nothing host-visible (engine-internal) */
#define TLX_ACTION_TELEGRAM 10       /* chat: as type 3 (engine-internal) */

/* One action: 568 bytes, little-endian, the same layout on every target (no
 * pointers). subject is a NUL-terminated text (the face uuid for actions of a
 * face rule, zero otherwise), action_type one of TLX_ACTION_*; the 524 bytes
 * after it are read through the member of u that the type names. Bytes a type
 * does not use are zero. Types 3, 4, 7, 9 and 10 are carried out inside the
 * engine and never reach the host. */
typedef struct CondAction {
    char subject[40];    /* offset 0 */
    int32_t action_type; /* offset 40 */
    union {
        /* Types 1, 2, 5, 6, 8. data/data_len: the serial bytes of type 2. */
        struct {
            int32_t p1;        /* offset 44 */
            int32_t p2;        /* offset 48 */
            int32_t p3;        /* offset 52 */
            int32_t data_len;  /* offset 56: valid bytes in data */
            uint8_t data[508]; /* offset 60 */
        } param;
        /* Types 3 and 10: notification index and UTF-16 message (at most
         * 255 units, NUL-terminated). */
        struct {
            int32_t idx;        /* offset 44 */
            tlx_wchar msg[256]; /* offset 48 */
            uint8_t reserved[8];
        } chat;
        /* Type 4: the box's device id, address and MAC digits, each
         * NUL-terminated and cut to 15, 127 and 15 characters. */
        struct {
            char dev_id[16]; /* offset 44 */
            char addr[128];  /* offset 60 */
            uint8_t reserved1[2];
            char mac[16]; /* offset 190 */
            uint8_t reserved2[362];
        } wiegand;
        /* Type 7: p1 stands for the hash id the engine keeps beside the
         * record, then the ACTION-n index, the trigger's event type and the
         * UTF-16 message (at most 255 units, NUL-terminated). */
        struct {
            int32_t hash_ref;   /* offset 44 */
            int32_t action_idx; /* offset 48 */
            int32_t event_type; /* offset 52 */
            tlx_wchar msg[256]; /* offset 56 */
        } app;
    } u;
} CondAction;

#pragma pack(pop)

/* The host's action handler. action is valid only for the call; cb_ctx is the
 * context given to tlx_cond_setup, handed back unchanged. It runs on the
 * thread that tested the event (the database writer for records, the host's
 * own thread for tlx_cond_test_io, the rules' monitor and Wiegand threads),
 * possibly on several of them at once, and always with the rules lock held:
 * while it runs no other rule test proceeds, so it should return promptly.
 * It may call the record and query functions; tlx_cond_setup and
 * tlx_close_db called from inside it are refused (see there). */
typedef void (*CondActionCallback)(const CondAction* action, void* cb_ctx);

/* Reloads the engine configuration, then reads the rules ini file ini_path
 * (ANSI code page) and replaces the whole rule set, the callback and its
 * context with what it finds. Malformed sections are skipped with a log line.
 * cb_func may be null (host actions are then logged and dropped); cb_ctx is
 * opaque to the engine. Works whether or not the database is open.
 * Returns 0 when the file was read, whatever it held; 2 when ini_path is null
 * or the file cannot be loaded, and the previous rule set and callback stay
 * in force; -1 when called from inside the callback, refused with a log line
 * (the rule set is then in use by the caller's own thread).
 * Thread: any host thread; waits for a rule test in progress to finish and
 * blocks rule tests while it rebuilds the set (a file read, no network). */
TLX_API int32_t tlx_cond_setup(const char* ini_path, CondActionCallback cb_func, void* cb_ctx);

/* Kept for hosts that call it: returns a CondAction with every byte zero and
 * does nothing else. Any thread, never blocks. */
TLX_API CondAction tlx_cond_test(void);

/* Reads the rules ini file ini_path as tlx_cond_setup does, without
 * installing it: calls cb with TLX_CHECK_INFO for every Wiegand box, trigger
 * and action it would set up, in words, and with TLX_CHECK_PROBLEM for every
 * trigger it would skip or whose action it would leave empty, every
 * section beyond its count and every key it never reads, each with the
 * reason. *skipped (when not null) receives the number of problems. 0; 2 for
 * a null path or cb, or a file that cannot be loaded. Any thread; blocks for
 * one file read, takes no engine lock. */
TLX_API int32_t tlx_cond_check(const char* ini_path, TlxCheckCallback cb, void* ctx,
                               int32_t* skipped);

/* Tests an IO input event against the rules: with is_trigger non-zero, each
 * enabled IO trigger (event type 10) whose input pin equals pin_idx matches,
 * whatever its input device; io_idx is logged only and reserved is ignored.
 * Returns by value the action record of the last matching trigger as its
 * action runner left it, or a record of zero bytes when none matched (also
 * for is_trigger 0 and an empty rule set). Thread: any host thread; runs the
 * matching actions, and the callback, on the calling thread under the rules
 * lock, so it blocks while tlx_cond_setup or another rule test holds it. */
TLX_API CondAction tlx_cond_test_io(int32_t io_idx, int32_t pin_idx, int32_t is_trigger,
                                    int32_t reserved);

/* tlx_close_db called from inside the callback returns -1 and closes nothing:
 * on the writer thread it would wait for the writer itself. */
#define TLX_ERR_IN_CALLBACK (-1)

/* ---- Signage webhook ---------------------------------------------------- */

/* Loads the signage webhook table from retail.ini in the application
 * directory: for each camera n from 1 to GENERAL cam_count (at most 64; a
 * larger count is logged and treated as 64), a non-empty orvo_signage value
 * in section CAMnn (two digits) replaces entry n-1 with the URL, cut to 255
 * bytes. Entries are only set or replaced, never cleared: an empty or missing
 * value, a lower cam_count or a file that cannot be loaded (logged) keeps
 * what the table held. Each URL set is logged, the password of a
 * user:password@ part shown as ***. The engine keeps the table for the life
 * of the library and sends nothing to the URLs. Works whether or not the database is
 * open. No parameters. Returns 0 always.
 * Thread: any host thread; concurrent calls run one after the other, each
 * reading the file and applying it whole. Blocks for one file read (no
 * network). */
TLX_API int32_t tlx_webhook_orvosignage_update(void);

/* ---- Export to PostgreSQL ---------------------------------------------- */

/* The face log (FACE_RECOGNITION_LOG, its picture paths but not its face
 * features) travels too. */
#define TLX_EXPORT_FACE_LOG 0x1u

/* What one export pass did: tables brought up to date, rows sent, and of
 * those tables the ones copied whole (first pass, or tracking restarted). */
typedef struct TlxExportCounts {
    int64_t tables;
    int64_t rows;
    int64_t full_tables;
} TlxExportCounts;

/* One export pass from the database file db_path into the PostgreSQL
 * server of url (a libpq URI, postgresql://user@host:port/dbname): the
 * roll-up, people-counter, POS, alarm, system-log, device and camera
 * tables (and the face log with TLX_EXPORT_FACE_LOG) in the schema
 * "tallyra", each upserted on its key in one server transaction together
 * with its position in tallyra_export_state, so a pass cut off at any point
 * loses and doubles nothing. The first pass sets up change tracking in the
 * database (changed rows noted in the writing transaction: by the summary
 * upsert for the roll-ups, by triggers for the other tables; the face log's
 * new rows are found by the last rowid sent); without an export nothing is
 * tracked. The password comes from the URL,
 * PGPASSFILE, or [EXPORT] password of retail.ini (enciphered); [EXPORT]
 * schema names another schema. Needs no open engine; any thread. 0; 2 for a
 * null or bad argument; 6 when the file cannot be opened; -1 when the server
 * or the database failed (logged, never with credentials). out may be null. */
TLX_API int32_t tlx_export_pass(const char* db_path, const char* url, uint32_t flags,
                                TlxExportCounts* out);

/* Starts a thread running tlx_export_pass every every_sec seconds (the first
 * at once) until tlx_export_stop; a failed pass is logged and retried at the
 * next turn. 0; 2 for a bad argument; -1 when an export already runs. */
TLX_API int32_t tlx_export_start(const char* db_path, const char* url, int32_t every_sec,
                                 uint32_t flags);

/* Ends the export thread, waiting for a pass in progress to stop at its
 * next table; 0, also when none runs. */
TLX_API int32_t tlx_export_stop(void);

/* Removes change tracking from the database file, so ingest costs nothing
 * for the export again; the next pass copies every table whole. 0; 2 when
 * there is no file; 6 when it cannot be opened; 10 for a database error. */
TLX_API int32_t tlx_export_untrack(const char* db_path);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks ------------------------------------------------------ */
#ifdef __cplusplus
#define TLX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
/* C99 has no static assertion: a negative array size fails the build. */
#define TLX_SA_JOIN2(a, b) a##b
#define TLX_SA_JOIN(a, b) TLX_SA_JOIN2(a, b)
#define TLX_STATIC_ASSERT(c, m) typedef char TLX_SA_JOIN(tlx_static_assert_, __LINE__)[(c) ? 1 : -1]
#endif

TLX_STATIC_ASSERT(sizeof(tlx_wchar) == 2, "tlx_wchar is 2 bytes");
TLX_STATIC_ASSERT(sizeof(TlxTime) == 36, "TlxTime is 36 bytes");
TLX_STATIC_ASSERT(sizeof(TlxQueueCounters) == 40, "TlxQueueCounters is 40 bytes");
TLX_STATIC_ASSERT(offsetof(TlxQueueCounters, failed) == 32, "TlxQueueCounters.failed");
TLX_STATIC_ASSERT(sizeof(TlxStats) == 464, "TlxStats is 464 bytes");
TLX_STATIC_ASSERT(offsetof(TlxStats, stored_by_kind) == 64, "TlxStats.stored_by_kind");
TLX_STATIC_ASSERT(offsetof(TlxStats, rule_matches) == 336, "TlxStats.rule_matches");
TLX_STATIC_ASSERT(sizeof(TlxDeviceStats) == 72, "TlxDeviceStats is 72 bytes");

/* Device records hold no pointers: LP64 and 32-bit layouts are the same. */
TLX_STATIC_ASSERT(sizeof(DeviceRecordA) == 320, "DeviceRecordA is 320 bytes");
TLX_STATIC_ASSERT(offsetof(DeviceRecordA, device_name) == 64, "DeviceRecordA.device_name");
TLX_STATIC_ASSERT(offsetof(DeviceRecordA, description) == 192, "DeviceRecordA.description");
TLX_STATIC_ASSERT(sizeof(DeviceRecordW) == 640, "DeviceRecordW is 640 bytes");
TLX_STATIC_ASSERT(offsetof(DeviceRecordW, device_name) == 128, "DeviceRecordW.device_name");
TLX_STATIC_ASSERT(offsetof(DeviceRecordW, description) == 384, "DeviceRecordW.description");
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(DeviceRecordA) == 320, "DeviceRecordA is 320 bytes (32-bit)");
TLX_STATIC_ASSERT(sizeof(DeviceRecordW) == 640, "DeviceRecordW is 640 bytes (32-bit)");
#endif

/* Heat map records: no pointers, the same layout on every target. */
TLX_STATIC_ASSERT(sizeof(HeatmapRecordA) == 116, "HeatmapRecordA is 116 bytes");
TLX_STATIC_ASSERT(offsetof(HeatmapRecordA, cam_idx) == 64, "HeatmapRecordA.cam_idx");
TLX_STATIC_ASSERT(offsetof(HeatmapRecordA, time) == 72, "HeatmapRecordA.time");
TLX_STATIC_ASSERT(offsetof(HeatmapRecordA, stops) == 108, "HeatmapRecordA.stops");
TLX_STATIC_ASSERT(offsetof(HeatmapRecordA, stay_sec) == 112, "HeatmapRecordA.stay_sec");
TLX_STATIC_ASSERT(sizeof(HeatmapRecordW) == 180, "HeatmapRecordW is 180 bytes");
TLX_STATIC_ASSERT(offsetof(HeatmapRecordW, cam_idx) == 128, "HeatmapRecordW.cam_idx");
TLX_STATIC_ASSERT(offsetof(HeatmapRecordW, time) == 136, "HeatmapRecordW.time");
TLX_STATIC_ASSERT(offsetof(HeatmapRecordW, stay_sec) == 176, "HeatmapRecordW.stay_sec");

/* Human counter records: no pointers, the same layout on every target. */
TLX_STATIC_ASSERT(sizeof(HumanCountRecordA) == 180, "HumanCountRecordA is 180 bytes");
TLX_STATIC_ASSERT(offsetof(HumanCountRecordA, reserved) == 72, "HumanCountRecordA.reserved");
TLX_STATIC_ASSERT(offsetof(HumanCountRecordA, in) == 136, "HumanCountRecordA.in");
TLX_STATIC_ASSERT(offsetof(HumanCountRecordA, out) == 140, "HumanCountRecordA.out");
TLX_STATIC_ASSERT(offsetof(HumanCountRecordA, time) == 144, "HumanCountRecordA.time");
TLX_STATIC_ASSERT(sizeof(HumanCountRecordW) == 244, "HumanCountRecordW is 244 bytes");
TLX_STATIC_ASSERT(offsetof(HumanCountRecordW, in) == 200, "HumanCountRecordW.in");
TLX_STATIC_ASSERT(offsetof(HumanCountRecordW, time) == 208, "HumanCountRecordW.time");

/* Out-of-stock alarms: the snapshot pointer moves the later fields. */
TLX_STATIC_ASSERT(offsetof(OosRecordA, is_begin) == 72, "OosRecordA.is_begin");
TLX_STATIC_ASSERT(offsetof(OosRecordA, snapshot) == 76, "OosRecordA.snapshot");
TLX_STATIC_ASSERT(offsetof(OosRecordW, is_begin) == 136, "OosRecordW.is_begin");
TLX_STATIC_ASSERT(offsetof(OosRecordW, snapshot) == 140, "OosRecordW.snapshot");
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(OosRecordA) == 176, "OosRecordA is 176 bytes");
TLX_STATIC_ASSERT(offsetof(OosRecordA, reserved) == 80, "OosRecordA.reserved");
TLX_STATIC_ASSERT(offsetof(OosRecordA, time) == 140, "OosRecordA.time");
TLX_STATIC_ASSERT(sizeof(OosRecordW) == 240, "OosRecordW is 240 bytes");
TLX_STATIC_ASSERT(offsetof(OosRecordW, reserved) == 144, "OosRecordW.reserved");
TLX_STATIC_ASSERT(offsetof(OosRecordW, time) == 204, "OosRecordW.time");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFF
TLX_STATIC_ASSERT(sizeof(OosRecordA) == 180, "OosRecordA is 180 bytes");
TLX_STATIC_ASSERT(offsetof(OosRecordA, reserved) == 84, "OosRecordA.reserved");
TLX_STATIC_ASSERT(offsetof(OosRecordA, time) == 144, "OosRecordA.time");
TLX_STATIC_ASSERT(sizeof(OosRecordW) == 244, "OosRecordW is 244 bytes");
TLX_STATIC_ASSERT(offsetof(OosRecordW, reserved) == 148, "OosRecordW.reserved");
TLX_STATIC_ASSERT(offsetof(OosRecordW, time) == 208, "OosRecordW.time");
#endif

/* Queue samples end in a pointer: LP64 and 32-bit layouts differ there. */
TLX_STATIC_ASSERT(offsetof(QueueStatRecordA, cam_idx) == 64, "QueueStatRecordA.cam_idx");
TLX_STATIC_ASSERT(offsetof(QueueStatRecordA, max_queue_length) == 88,
                  "QueueStatRecordA.max_queue_length");
TLX_STATIC_ASSERT(offsetof(QueueStatRecordA, time) == 92, "QueueStatRecordA.time");
TLX_STATIC_ASSERT(offsetof(QueueStatRecordA, snapshot) == 128, "QueueStatRecordA.snapshot");
TLX_STATIC_ASSERT(offsetof(QueueStatRecordW, cam_idx) == 128, "QueueStatRecordW.cam_idx");
TLX_STATIC_ASSERT(offsetof(QueueStatRecordW, time) == 156, "QueueStatRecordW.time");
TLX_STATIC_ASSERT(offsetof(QueueStatRecordW, snapshot) == 192, "QueueStatRecordW.snapshot");
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(QueueStatRecordA) == 132, "QueueStatRecordA is 132 bytes (32-bit)");
TLX_STATIC_ASSERT(sizeof(QueueStatRecordW) == 196, "QueueStatRecordW is 196 bytes (32-bit)");
#else
TLX_STATIC_ASSERT(sizeof(QueueStatRecordA) == 136, "QueueStatRecordA is 136 bytes");
TLX_STATIC_ASSERT(sizeof(QueueStatRecordW) == 200, "QueueStatRecordW is 200 bytes");
#endif

/* Suspect and system-log records hold no pointers: one layout for both. */
TLX_STATIC_ASSERT(offsetof(SuspectRecordA, alarm_type) == 68, "SuspectRecordA.alarm_type");
TLX_STATIC_ASSERT(offsetof(SuspectRecordA, time) == 132, "SuspectRecordA.time");
TLX_STATIC_ASSERT(offsetof(SuspectRecordA, snapshot) == 168, "SuspectRecordA.snapshot");
TLX_STATIC_ASSERT(sizeof(SuspectRecordA) == 428, "SuspectRecordA is 428 bytes");
TLX_STATIC_ASSERT(offsetof(SuspectRecordW, alarm_type) == 132, "SuspectRecordW.alarm_type");
TLX_STATIC_ASSERT(offsetof(SuspectRecordW, time) == 196, "SuspectRecordW.time");
TLX_STATIC_ASSERT(offsetof(SuspectRecordW, snapshot) == 232, "SuspectRecordW.snapshot");
TLX_STATIC_ASSERT(sizeof(SuspectRecordW) == 752, "SuspectRecordW is 752 bytes");

TLX_STATIC_ASSERT(offsetof(SysLogRecordA, time) == 64, "SysLogRecordA.time");
TLX_STATIC_ASSERT(offsetof(SysLogRecordA, category) == 100, "SysLogRecordA.category");
TLX_STATIC_ASSERT(offsetof(SysLogRecordA, detail) == 108, "SysLogRecordA.detail");
TLX_STATIC_ASSERT(offsetof(SysLogIoModuleA, pin) == 44, "SysLogIoModuleA.pin");
TLX_STATIC_ASSERT(offsetof(SysLogAuthA, username) == 44, "SysLogAuthA.username");
TLX_STATIC_ASSERT(offsetof(SysLogTextsA, text2) == 40, "SysLogTextsA.text2");
TLX_STATIC_ASSERT(sizeof(SysLogRecordA) == 280, "SysLogRecordA is 280 bytes");
TLX_STATIC_ASSERT(offsetof(SysLogRecordW, time) == 128, "SysLogRecordW.time");
TLX_STATIC_ASSERT(offsetof(SysLogRecordW, detail) == 172, "SysLogRecordW.detail");
TLX_STATIC_ASSERT(offsetof(SysLogIoModuleW, pin) == 84, "SysLogIoModuleW.pin");
TLX_STATIC_ASSERT(offsetof(SysLogAuthW, username) == 84, "SysLogAuthW.username");
TLX_STATIC_ASSERT(offsetof(SysLogTextsW, text2) == 80, "SysLogTextsW.text2");
TLX_STATIC_ASSERT(sizeof(SysLogRecordW) == 512, "SysLogRecordW is 512 bytes");
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(SuspectRecordA) == 428, "SuspectRecordA is 428 bytes (32-bit)");
TLX_STATIC_ASSERT(sizeof(SuspectRecordW) == 752, "SuspectRecordW is 752 bytes (32-bit)");
TLX_STATIC_ASSERT(sizeof(SysLogRecordA) == 280, "SysLogRecordA is 280 bytes (32-bit)");
TLX_STATIC_ASSERT(sizeof(SysLogRecordW) == 512, "SysLogRecordW is 512 bytes (32-bit)");
#endif

/* Face records: LP64 layout, and the documented 32-bit offsets. */
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(FaceRecordA) == 1412, "FaceRecordA is 1412 bytes");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, exdata2) == 304, "FaceRecordA.exdata2");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, confidence) == 308, "FaceRecordA.confidence");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_features) == 311, "FaceRecordA.face_features");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_features_size) == 315, "FaceRecordA.size");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, invalid_type) == 319, "FaceRecordA.invalid_type");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, age) == 324, "FaceRecordA.age");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, place) == 332, "FaceRecordA.place");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, time) == 336, "FaceRecordA.time");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, snapshot_path) == 372, "FaceRecordA.snapshot_path");
TLX_STATIC_ASSERT(sizeof(FaceRecordW) == 1212, "FaceRecordW is 1212 bytes");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, exdata2) == 600, "FaceRecordW.exdata2");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, confidence) == 612, "FaceRecordW.confidence");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_features) == 615, "FaceRecordW.face_features");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_features_size) == 619, "FaceRecordW.size");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, invalid_type) == 623, "FaceRecordW.invalid_type");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, age) == 644, "FaceRecordW.age");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, place) == 652, "FaceRecordW.place");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, time) == 656, "FaceRecordW.time");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, snapshot_path) == 692, "FaceRecordW.snapshot_path");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFF
TLX_STATIC_ASSERT(sizeof(FaceRecordA) == 1424, "FaceRecordA is 1424 bytes on LP64");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_id) == 64, "FaceRecordA.face_id");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_uuid) == 68, "FaceRecordA.face_uuid");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_debug_msg) == 108, "FaceRecordA.face_debug_msg");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, exdata1) == 300, "FaceRecordA.exdata1");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, exdata2) == 308, "FaceRecordA.exdata2");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, confidence) == 316, "FaceRecordA.confidence");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, time_for_recognition) == 317, "FaceRecordA.tfr");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_features) == 319, "FaceRecordA.face_features");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, face_features_size) == 327, "FaceRecordA.size");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, invalid_type) == 331, "FaceRecordA.invalid_type");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, age) == 336, "FaceRecordA.age");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, group) == 338, "FaceRecordA.group");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, gender) == 340, "FaceRecordA.gender");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, cam_idx) == 342, "FaceRecordA.cam_idx");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, place) == 344, "FaceRecordA.place");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, time) == 348, "FaceRecordA.time");
TLX_STATIC_ASSERT(offsetof(FaceRecordA, snapshot_path) == 384, "FaceRecordA.snapshot_path");
TLX_STATIC_ASSERT(sizeof(FaceRecordW) == 1224, "FaceRecordW is 1224 bytes on LP64");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_id) == 128, "FaceRecordW.face_id");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_uuid) == 132, "FaceRecordW.face_uuid");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_debug_msg) == 212, "FaceRecordW.face_debug_msg");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, exdata1) == 596, "FaceRecordW.exdata1");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, exdata2) == 604, "FaceRecordW.exdata2");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, confidence) == 620, "FaceRecordW.confidence");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, time_for_recognition) == 621, "FaceRecordW.tfr");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_features) == 623, "FaceRecordW.face_features");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, face_features_size) == 631, "FaceRecordW.size");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, invalid_type) == 635, "FaceRecordW.invalid_type");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, age) == 656, "FaceRecordW.age");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, group) == 658, "FaceRecordW.group");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, gender) == 660, "FaceRecordW.gender");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, cam_idx) == 662, "FaceRecordW.cam_idx");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, place) == 664, "FaceRecordW.place");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, time) == 668, "FaceRecordW.time");
TLX_STATIC_ASSERT(offsetof(FaceRecordW, snapshot_path) == 704, "FaceRecordW.snapshot_path");
#endif

/* Face identity */
TLX_STATIC_ASSERT(sizeof(FaceExtraData) == 2121, "FaceExtraData is 2121 bytes");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, name) == 4, "FaceExtraData.name");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, id) == 516, "FaceExtraData.id");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, id2) == 1028, "FaceExtraData.id2");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, group_name) == 1540, "FaceExtraData.group_name");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, group_id) == 2052, "FaceExtraData.group_id");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, wiegand_len) == 2056, "FaceExtraData.wiegand_len");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, wiegand) == 2057, "FaceExtraData.wiegand");
TLX_STATIC_ASSERT(sizeof(LastFaceLogA) == 274, "LastFaceLogA is 274 bytes");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, face_id) == 64, "LastFaceLogA.face_id");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, face_uuid) == 68, "LastFaceLogA.face_uuid");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, reserved) == 108, "LastFaceLogA.reserved");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, age) == 188, "LastFaceLogA.age");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, gender) == 190, "LastFaceLogA.gender");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, in_time) == 194, "LastFaceLogA.in_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, out_time) == 230, "LastFaceLogA.out_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, stay_time) == 266, "LastFaceLogA.stay_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, amount) == 270, "LastFaceLogA.amount");
TLX_STATIC_ASSERT(sizeof(LastFaceLogW) == 458, "LastFaceLogW is 458 bytes");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, face_id) == 128, "LastFaceLogW.face_id");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, face_uuid) == 132, "LastFaceLogW.face_uuid");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, reserved) == 212, "LastFaceLogW.reserved");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, age) == 372, "LastFaceLogW.age");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, gender) == 374, "LastFaceLogW.gender");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, in_time) == 378, "LastFaceLogW.in_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, out_time) == 414, "LastFaceLogW.out_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, stay_time) == 450, "LastFaceLogW.stay_time");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, amount) == 454, "LastFaceLogW.amount");
#if UINTPTR_MAX == 0xFFFFFFFF
/* The face identity records hold no pointers: 32-bit builds share the layout. */
TLX_STATIC_ASSERT(sizeof(FaceExtraData) == 2121, "FaceExtraData is 2121 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(FaceExtraData, wiegand) == 2057, "FaceExtraData.wiegand (32-bit)");
TLX_STATIC_ASSERT(sizeof(LastFaceLogA) == 274, "LastFaceLogA is 274 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(LastFaceLogA, amount) == 270, "LastFaceLogA.amount (32-bit)");
TLX_STATIC_ASSERT(sizeof(LastFaceLogW) == 458, "LastFaceLogW is 458 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(LastFaceLogW, amount) == 454, "LastFaceLogW.amount (32-bit)");
#endif
/* People counting. The records hold no pointers, so the offsets below are
 * those of LP64 and of 32-bit builds alike. */
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(PeopleCountRecordA) == 368, "PeopleCountRecordA is 368 bytes on 32 bits");
TLX_STATIC_ASSERT(sizeof(PeopleCountRecordW) == 624, "PeopleCountRecordW is 624 bytes on 32 bits");
#endif
TLX_STATIC_ASSERT(sizeof(PeopleCountRecordA) == 368, "PeopleCountRecordA size");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, cam_idx) == 64, "PeopleCountRecordA.cam_idx");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, counter_device_id) == 68, "A.counter_device_id");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, counter_device_name) == 132,
                  "A.counter_device_name");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, hid) == 260, "PeopleCountRecordA.hid");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, reserved) == 264, "PeopleCountRecordA.reserved");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, count_in) == 324, "PeopleCountRecordA.count_in");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, count_out) == 328, "PeopleCountRecordA.count_out");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordA, time) == 332, "PeopleCountRecordA.time");
TLX_STATIC_ASSERT(sizeof(PeopleCountRecordW) == 624, "PeopleCountRecordW size");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, cam_idx) == 128, "PeopleCountRecordW.cam_idx");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, counter_device_id) == 132, "W.counter_device_id");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, counter_device_name) == 260,
                  "W.counter_device_name");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, hid) == 516, "PeopleCountRecordW.hid");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, reserved) == 520, "PeopleCountRecordW.reserved");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, count_in) == 580, "PeopleCountRecordW.count_in");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, count_out) == 584, "PeopleCountRecordW.count_out");
TLX_STATIC_ASSERT(offsetof(PeopleCountRecordW, time) == 588, "PeopleCountRecordW.time");

/* Point of sale: no pointers, one layout on every target. */
TLX_STATIC_ASSERT(sizeof(PosTransDetailA) == 300, "PosTransDetailA is 300 bytes");
TLX_STATIC_ASSERT(offsetof(PosTransDetailA, quantity) == 256, "PosTransDetailA.quantity");
TLX_STATIC_ASSERT(offsetof(PosTransDetailA, unit_price) == 260, "PosTransDetailA.unit_price");
TLX_STATIC_ASSERT(offsetof(PosTransDetailA, time) == 264, "PosTransDetailA.time");
TLX_STATIC_ASSERT(sizeof(PosTransDetailW) == 556, "PosTransDetailW is 556 bytes");
TLX_STATIC_ASSERT(offsetof(PosTransDetailW, quantity) == 512, "PosTransDetailW.quantity");
TLX_STATIC_ASSERT(offsetof(PosTransDetailW, unit_price) == 516, "PosTransDetailW.unit_price");
TLX_STATIC_ASSERT(offsetof(PosTransDetailW, time) == 520, "PosTransDetailW.time");
TLX_STATIC_ASSERT(sizeof(PosTransEndA) == 150, "PosTransEndA is 150 bytes");
TLX_STATIC_ASSERT(offsetof(PosTransEndA, cam_idx) == 64, "PosTransEndA.cam_idx");
TLX_STATIC_ASSERT(offsetof(PosTransEndA, face_id) == 66, "PosTransEndA.face_id");
TLX_STATIC_ASSERT(offsetof(PosTransEndA, face_uuid) == 70, "PosTransEndA.face_uuid");
TLX_STATIC_ASSERT(offsetof(PosTransEndA, total) == 110, "PosTransEndA.total");
TLX_STATIC_ASSERT(offsetof(PosTransEndA, time) == 114, "PosTransEndA.time");
TLX_STATIC_ASSERT(sizeof(PosTransEndW) == 254, "PosTransEndW is 254 bytes");
TLX_STATIC_ASSERT(offsetof(PosTransEndW, cam_idx) == 128, "PosTransEndW.cam_idx");
TLX_STATIC_ASSERT(offsetof(PosTransEndW, face_id) == 130, "PosTransEndW.face_id");
TLX_STATIC_ASSERT(offsetof(PosTransEndW, face_uuid) == 134, "PosTransEndW.face_uuid");
TLX_STATIC_ASSERT(offsetof(PosTransEndW, total) == 214, "PosTransEndW.total");
TLX_STATIC_ASSERT(offsetof(PosTransEndW, time) == 218, "PosTransEndW.time");
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(PosTransDetailA) == 300, "PosTransDetailA is 300 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(PosTransDetailA, time) == 264, "PosTransDetailA.time (32-bit)");
TLX_STATIC_ASSERT(sizeof(PosTransDetailW) == 556, "PosTransDetailW is 556 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(PosTransDetailW, time) == 520, "PosTransDetailW.time (32-bit)");
TLX_STATIC_ASSERT(sizeof(PosTransEndA) == 150, "PosTransEndA is 150 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(PosTransEndA, total) == 110, "PosTransEndA.total (32-bit)");
TLX_STATIC_ASSERT(offsetof(PosTransEndA, time) == 114, "PosTransEndA.time (32-bit)");
TLX_STATIC_ASSERT(sizeof(PosTransEndW) == 254, "PosTransEndW is 254 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(PosTransEndW, total) == 214, "PosTransEndW.total (32-bit)");
TLX_STATIC_ASSERT(offsetof(PosTransEndW, time) == 218, "PosTransEndW.time (32-bit)");
#endif

/* Enrolment and face event records: the pointers move the later fields. */
TLX_STATIC_ASSERT(sizeof(FaceEnrollData) == 3122, "FaceEnrollData is 3122 bytes");
TLX_STATIC_ASSERT(offsetof(FaceEnrollData, face_id) == 40, "FaceEnrollData.face_id");
TLX_STATIC_ASSERT(offsetof(FaceEnrollData, group) == 44, "FaceEnrollData.group");
TLX_STATIC_ASSERT(offsetof(FaceEnrollData, age) == 46, "FaceEnrollData.age");
TLX_STATIC_ASSERT(offsetof(FaceEnrollData, gender) == 48, "FaceEnrollData.gender");
TLX_STATIC_ASSERT(offsetof(FaceEnrollData, name) == 50, "FaceEnrollData.name");
TLX_STATIC_ASSERT(offsetof(FaceEnrollData, id) == 1074, "FaceEnrollData.id");
TLX_STATIC_ASSERT(offsetof(FaceEnrollData, id2) == 2098, "FaceEnrollData.id2");
TLX_STATIC_ASSERT(sizeof(FaceEnrollFilter) == 272, "FaceEnrollFilter is 272 bytes");
TLX_STATIC_ASSERT(offsetof(FaceEnrollFilter, keyword) == 4, "FaceEnrollFilter.keyword");
TLX_STATIC_ASSERT(offsetof(FaceEnrollFilter, group) == 260, "FaceEnrollFilter.group");
TLX_STATIC_ASSERT(offsetof(FaceEnrollFilter, offset) == 264, "FaceEnrollFilter.offset");
TLX_STATIC_ASSERT(offsetof(FaceEnrollFilter, limit) == 268, "FaceEnrollFilter.limit");
TLX_STATIC_ASSERT(offsetof(FaceEnrollDataList, items) == 16, "FaceEnrollDataList.items");
TLX_STATIC_ASSERT(offsetof(FaceEnrollImage, md5) == 40, "FaceEnrollImage.md5");
TLX_STATIC_ASSERT(offsetof(FaceEnrollImage, content) == 76, "FaceEnrollImage.content");
TLX_STATIC_ASSERT(offsetof(FaceEnrollImageList, items) == 4, "FaceEnrollImageList.items");
TLX_STATIC_ASSERT(sizeof(FaceGroupRecord) == 264, "FaceGroupRecord is 264 bytes");
TLX_STATIC_ASSERT(offsetof(FaceGroupRecord, name) == 4, "FaceGroupRecord.name");
TLX_STATIC_ASSERT(offsetof(FaceGroupRecord, display_name) == 124, "FaceGroupRecord.display_name");
TLX_STATIC_ASSERT(offsetof(FaceGroupRecord, display_color) == 244, "FaceGroupRecord.color");
TLX_STATIC_ASSERT(sizeof(FaceGroupList) == 8452, "FaceGroupList is 8452 bytes");
TLX_STATIC_ASSERT(sizeof(FaceExtraInfo) == 872, "FaceExtraInfo is 872 bytes");
TLX_STATIC_ASSERT(offsetof(FaceExtraInfo, name) == 4, "FaceExtraInfo.name");
TLX_STATIC_ASSERT(offsetof(FaceExtraInfo, id) == 260, "FaceExtraInfo.id");
TLX_STATIC_ASSERT(offsetof(FaceExtraInfo, id2) == 516, "FaceExtraInfo.id2");
TLX_STATIC_ASSERT(offsetof(FaceExtraInfo, card_no) == 772, "FaceExtraInfo.card_no");
TLX_STATIC_ASSERT(offsetof(FaceExtraInfo, wiegand) == 804, "FaceExtraInfo.wiegand");
TLX_STATIC_ASSERT(offsetof(FaceExtraInfo, timestamp) == 868, "FaceExtraInfo.timestamp");
TLX_STATIC_ASSERT(sizeof(FaceEventFilter) == 1048, "FaceEventFilter is 1048 bytes");
TLX_STATIC_ASSERT(offsetof(FaceEventFilter, flags) == 8, "FaceEventFilter.flags");
TLX_STATIC_ASSERT(offsetof(FaceEventFilter, keyword) == 12, "FaceEventFilter.keyword");
TLX_STATIC_ASSERT(offsetof(FaceEventFilter, group) == 1036, "FaceEventFilter.group");
TLX_STATIC_ASSERT(offsetof(FaceEventFilter, offset) == 1040, "FaceEventFilter.offset");
TLX_STATIC_ASSERT(offsetof(FaceEventFilter, limit) == 1044, "FaceEventFilter.limit");
TLX_STATIC_ASSERT(offsetof(FaceEvent, face_uuid) == 8, "FaceEvent.face_uuid");
TLX_STATIC_ASSERT(offsetof(FaceEvent, reserved0) == 48, "FaceEvent.reserved0");
TLX_STATIC_ASSERT(offsetof(FaceEvent, group) == 52, "FaceEvent.group");
TLX_STATIC_ASSERT(offsetof(FaceEvent, age) == 54, "FaceEvent.age");
TLX_STATIC_ASSERT(offsetof(FaceEvent, gender) == 56, "FaceEvent.gender");
TLX_STATIC_ASSERT(offsetof(FaceEvent, name) == 58, "FaceEvent.name");
TLX_STATIC_ASSERT(offsetof(FaceEvent, id) == 1082, "FaceEvent.id");
TLX_STATIC_ASSERT(offsetof(FaceEvent, id2) == 2106, "FaceEvent.id2");
TLX_STATIC_ASSERT(offsetof(FaceEvent, group_name) == 3130, "FaceEvent.group_name");
TLX_STATIC_ASSERT(offsetof(FaceEvent, reserved1) == 3258, "FaceEvent.reserved1");
TLX_STATIC_ASSERT(offsetof(FaceEvent, snapshot) == 3262, "FaceEvent.snapshot");
TLX_STATIC_ASSERT(offsetof(FaceEventList, items) == 24, "FaceEventList.items");
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(FaceEnrollDataList) == 20, "FaceEnrollDataList is 20 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(FaceEnrollImage, content_size) == 80, "FaceEnrollImage.size (32-bit)");
TLX_STATIC_ASSERT(offsetof(FaceEnrollImage, features) == 84, "FaceEnrollImage.features (32-bit)");
TLX_STATIC_ASSERT(offsetof(FaceEnrollImage, features_size) == 88,
                  "FaceEnrollImage.features_size (32-bit)");
TLX_STATIC_ASSERT(sizeof(FaceEnrollImage) == 92, "FaceEnrollImage is 92 bytes (32-bit)");
TLX_STATIC_ASSERT(sizeof(FaceEnrollImageList) == 464, "FaceEnrollImageList is 464 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(FaceEvent, snapshot_size) == 3266, "FaceEvent.snapshot_size (32-bit)");
TLX_STATIC_ASSERT(sizeof(FaceEvent) == 3270, "FaceEvent is 3270 bytes (32-bit)");
TLX_STATIC_ASSERT(sizeof(FaceEventList) == 28, "FaceEventList is 28 bytes (32-bit)");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFF
TLX_STATIC_ASSERT(sizeof(FaceEnrollDataList) == 24, "FaceEnrollDataList is 24 bytes on LP64");
TLX_STATIC_ASSERT(offsetof(FaceEnrollImage, content_size) == 84, "FaceEnrollImage.content_size");
TLX_STATIC_ASSERT(offsetof(FaceEnrollImage, features) == 88, "FaceEnrollImage.features");
TLX_STATIC_ASSERT(offsetof(FaceEnrollImage, features_size) == 96, "FaceEnrollImage.features_size");
TLX_STATIC_ASSERT(sizeof(FaceEnrollImage) == 100, "FaceEnrollImage is 100 bytes on LP64");
TLX_STATIC_ASSERT(sizeof(FaceEnrollImageList) == 504, "FaceEnrollImageList is 504 bytes on LP64");
TLX_STATIC_ASSERT(offsetof(FaceEvent, snapshot_size) == 3270, "FaceEvent.snapshot_size");
TLX_STATIC_ASSERT(sizeof(FaceEvent) == 3274, "FaceEvent is 3274 bytes on LP64");
TLX_STATIC_ASSERT(sizeof(FaceEventList) == 32, "FaceEventList is 32 bytes on LP64");
#endif

/* CondAction holds no pointers: the same 568 bytes on every target. */
TLX_STATIC_ASSERT(sizeof(CondAction) == 568, "CondAction is 568 bytes");
TLX_STATIC_ASSERT(offsetof(CondAction, action_type) == 40, "CondAction.action_type");
TLX_STATIC_ASSERT(offsetof(CondAction, u.param.p1) == 44, "CondAction.p1");
TLX_STATIC_ASSERT(offsetof(CondAction, u.param.p2) == 48, "CondAction.p2");
TLX_STATIC_ASSERT(offsetof(CondAction, u.param.p3) == 52, "CondAction.p3");
TLX_STATIC_ASSERT(offsetof(CondAction, u.param.data_len) == 56, "CondAction.data_len");
TLX_STATIC_ASSERT(offsetof(CondAction, u.param.data) == 60, "CondAction.data");
TLX_STATIC_ASSERT(offsetof(CondAction, u.chat.msg) == 48, "CondAction.chat.msg");
TLX_STATIC_ASSERT(offsetof(CondAction, u.wiegand.dev_id) == 44, "CondAction.wiegand.dev_id");
TLX_STATIC_ASSERT(offsetof(CondAction, u.wiegand.addr) == 60, "CondAction.wiegand.addr");
TLX_STATIC_ASSERT(offsetof(CondAction, u.wiegand.mac) == 190, "CondAction.wiegand.mac");
TLX_STATIC_ASSERT(offsetof(CondAction, u.app.action_idx) == 48, "CondAction.app.action_idx");
TLX_STATIC_ASSERT(offsetof(CondAction, u.app.event_type) == 52, "CondAction.app.event_type");
TLX_STATIC_ASSERT(offsetof(CondAction, u.app.msg) == 56, "CondAction.app.msg");
#if UINTPTR_MAX == 0xFFFFFFFF
TLX_STATIC_ASSERT(sizeof(CondAction) == 568, "CondAction is 568 bytes (32-bit)");
TLX_STATIC_ASSERT(offsetof(CondAction, u.app.msg) == 56, "CondAction.app.msg (32-bit)");
#endif

#endif /* TALLYRA_H */
