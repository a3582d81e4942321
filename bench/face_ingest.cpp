// Face-ingest benchmark: face records per second from the exported call
// tlx_face_record_updateU8 to committed rows, against a baseline that
// writes the same rows with the same statements through plain SQLite
// (statements prepared once, one transaction per 500 records, the same
// PRAGMAs, SQLite's default auto-checkpoint). Pipeline and baseline rounds
// alternate on the same database file so machine noise hits both, on an
// empty database and on databases prefilled with face log rows; each round
// runs every size in turn.
//
//   tlx_bench_face_ingest [--quick] [--data-dir DIR] [--records N] [--rounds R]
//                         [--sizes 0,1000000,10000000] [--keep] [--steady] [--warm N]
//                         [--time-uuids] [--os-cache all|hot|cold|keep] [--slave]
//                         [--face-triggers 0,50,500] [--without-log-hours]
//                         [--log-hours-ab] [--log-hours-paired N [--paired-control]]
//                         [--export-paired N [--export-face-log]]
//                         [--metrics-paired N]
//                         [--named-faces] [--unlisted-history] [--baseline-cache-mib N]
//                         [--pipeline-only] [--cache-ab MIB]
//
// --keep leaves the last empty-database results as run/pipeline.db and
// run/baseline.db in the data directory, to compare the rows. --steady keeps
// the empty database and its visits going from phase to phase, as the
// prefilled ones do, so that only the size differs between them. Phases on
// a prefilled or --steady database begin with N untimed warm-up records
// (--warm, default as many as timed) on the same engine or connection, as
// a long-running engine meets its records; the rows a round adds to a
// prefilled database are removed after it (with --steady, after the run).
// --time-uuids gives unknown faces
// time-ordered uuids in the engine (TLX_UNKNOWN_UUID=time) and the baseline.
// --slave adds a pipeline phase in slave mode to every round: the engine's
// sync client counts as running with its store (sync.db in the application
// directory, emptied before each phase) open, so every committed face also
// gets its sync object built and staged in the outbox, and a thread moves
// the outbox to the store as the client thread does while its master is
// away; its rate is set against the master-less pipeline's, with the median
// and range of the rounds' ratios at the end.
//
// On a large database most of what a record costs beyond the statements is
// pages the writer has to read, so the rate depends on what the system's
// file cache holds of the database. --os-cache sets that: all (default)
// reads the whole files through, as on a machine with the memory for them
// (the empty database is always held whole); hot drops the file from the
// cache and then reads every b-tree but the face log's own rows, the pages
// a long-running engine keeps using (at 10M rows about 1.2 of 9.9 GB, with
// the system's read-ahead about 60% of the file); both before a size's
// first phase, later phases keep what earlier ones left. cold drops the
// files from the cache before every phase, as after a restart; keep leaves
// the cache as it is. The share of the database held there at the start
// of each phase is printed.
//
// --baseline-cache-mib N gives the baseline a page cache of N MiB instead of
// the engine's (TLX_DB_CACHE_MIB), so runs with different engine caches
// share one reference and their ratios compare the engine's cache alone.
//
// --cache-ab MIB puts the pipeline with an engine page cache of MIB MiB
// (TLX_DB_CACHE_MIB for that phase) in the baseline's place: the ratio is
// then the rate with the run's own cache over the rate with MIB, phase by
// phase on the same database.
//
// --pipeline-only leaves the baseline phases out (ratios print as 0), so the
// peak resident size printed at the end is the pipeline's own.
//
// --face-triggers runs the pipeline alone on fresh empty databases with each
// number of face rules loaded (tlx_cond_setup, no host callback), the same
// records and an empty face cache for every count, and prints each rate
// against the rate with none.
//
// --without-log-hours drops the face log's hour counts and their triggers
// (which every open adds, for the event list) once the engine is open, so
// both writers run without them: the ingest rate they cost is the
// difference to a run without the option. The next open adds them again,
// which on a large database takes a while outside the timed records. The
// counts are the per-hour and per-group ones the writer keeps as it
// commits, with their triggers on the face log's and FACE_DATA's deletes
// and changes.
//
// --log-hours-ab puts the pipeline without them (dropped once the engine is
// open) in the baseline's place: the baseline columns and the ratio then
// compare the pipeline with the counts to the pipeline without, phase by
// phase, and each round also prints both phases' processor time per record,
// the whole process's and the writer thread's (the latter without the
// machine's other work: its median ratio is printed at the end).
// Fresh empty-database phases then warm up too (--warm, the same records for
// both), so the known faces have their identity rows before the timed
// records. On a prefilled database the drop leaves the count tables' pages
// free, which the phase without them then reuses: the fresh empty database
// shows the difference best.
//
// --log-hours-paired N compares the same two pipelines side by side
// instead, round after round (--rounds): each round forks two processes,
// each with its own engine on a fresh empty database, fed the same records.
// Both warm up (--warm), then they take turns of N records, in the order
// with, without, without, with, until each has timed --records; the round's
// ratio is that of the two rates over all their turns. Drift of the
// machine's speed slower than a few turns hits both sides alike, and a
// process's own lasting speed (twin processes running the same pipeline
// differ by several percent over a whole round) is met by many rounds: the
// median of the rounds' ratios is printed with a bootstrap interval.
// --paired-control drops nothing on either side: the same pipeline twice,
// whose ratio shows what the method itself reads as a difference.
// --named-faces gives every known face of the mix a name (a FACE_EXTRA_DATA
// row, as an enrolment writes it) in each paired side's fresh database, so
// the counts per named face are kept for four fifths of the records.
//
// --unlisted-history starts every phase on a prefilled database without
// FACE_DATA rows (those earlier phases wrote are deleted first, the counts
// following), so each known face's first record of the phase gives a face
// with counted history its identity row, as after history written before
// the faces had identity rows. No warm-up unless --warm is given.
//
// --metrics-paired N runs the same side-by-side comparison with the metrics
// page in place of the counts: the "with" side serves the host program's
// page (tallyra run --metrics) on loopback and a thread of its process
// scrapes it every second, as a Prometheus server would; the other side
// serves nothing. Both keep the counts.
//
// --export-paired N runs the same paired comparison for the export's change
// tracking: the "with" side has the tracking a first export pass installs
// (the roll-up, alarm, POS, device and log tables; with --export-face-log
// the face log's update trigger too), the "without" side none, as an engine that exports
// nothing. No exporter runs, so the change log grows as between passes.
//
// Exits 1 when a run fails or any record was dropped; never on speed.
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "export/export.h"
#include "notify/notify.h"
#include "proc_status.h"
#include "records/summary/summary.h"
#include "rules/rules.h"
#include "sync/sync.h"
#include "tallyra.h"
#include "writer_clock.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDevice = "bench-dev";
constexpr int kFaces = 10000;
constexpr int kCameras = 16;
constexpr int kFeatureBytes = 512;
constexpr int kUnknownPercent = 20;
constexpr int kBaselineBatch = 500;
// The producer waits while this many commands are queued (the queue takes
// 501), so no record is dropped however fast the writer is.
constexpr size_t kPaceLimit = 400;

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what, const char* detail = "") {
    fprintf(stderr, "face_ingest: %s %s\n", what, detail);
    exit(1);
}

using bench::status_kib;

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

// ---- The record mix ----------------------------------------------------------

struct Face {
    char uuid[40];
    int age;
    int gender;
    int group;
    int state;  // 0 outside, 1 entered, 2 passed a counter
};

// One generated record; the caller's record is built from it at send time.
struct Gen {
    int face;  // -1: unknown face
    int place;
    int cam;
    int age;
    int gender;
    int group;
    TlxTime time;
    char uuid[40];  // the unknown face's uuid, for the baseline
};

struct Mix {
    std::mt19937_64 rng{20240611};
    std::vector<Face> faces;
    std::vector<std::string> features;  // a pool shared by the known faces
    time_t clock = 0;                   // virtual time of the next record
    int sub = 0;                        // four records per virtual second
    // Unknown faces get time-ordered uuids, as the engine gives them with
    // TLX_UNKNOWN_UUID=time; otherwise random ones.
    bool time_uuids = false;

    Mix() {
        struct tm t;
        time_t now = time(nullptr);
        localtime_r(&now, &t);
        t.tm_hour = 8;
        t.tm_min = t.tm_sec = 0;
        t.tm_isdst = -1;
        clock = mktime(&t);
        faces.resize(kFaces);
        for (int i = 0; i < kFaces; ++i) {
            Face& f = faces[i];
            snprintf(f.uuid, sizeof f.uuid, "%08x-0000-4000-8000-%012x", i, i * 7919);
            f.age = 15 + static_cast<int>(rng() % 60);
            f.gender = 1 + static_cast<int>(rng() % 2);
            f.group = static_cast<int>(rng() % 4);
            f.state = 0;
        }
        for (int i = 0; i < 256; ++i) {
            std::string v(kFeatureBytes, '\0');
            for (char& c : v) c = static_cast<char>(rng());
            features.push_back(v);
        }
    }

    TlxTime next_time() {
        struct tm t;
        localtime_r(&clock, &t);
        if (++sub == 4) {
            sub = 0;
            ++clock;
        }
        TlxTime o;
        o.tm_sec = t.tm_sec;
        o.tm_min = t.tm_min;
        o.tm_hour = t.tm_hour;
        o.tm_mday = t.tm_mday;
        o.tm_mon = t.tm_mon;
        o.tm_year = t.tm_year;
        o.tm_wday = t.tm_wday;
        o.tm_yday = t.tm_yday;
        o.tm_isdst = t.tm_isdst;
        return o;
    }

    // Cameras 0-5 watch the entrances, 6-9 the checkouts, 10-15 the exits.
    int camera_for(int place) {
        int r = static_cast<int>(rng() % 6);
        if (place == TLX_FACE_PLACE_IN) return r;
        if (place == TLX_FACE_PLACE_COUNTER) return 6 + r % 4;
        return 10 + r;
    }

    Gen next() {
        Gen g;
        memset(&g, 0, sizeof g);
        g.time = next_time();
        if (static_cast<int>(rng() % 100) < kUnknownPercent) {
            g.face = -1;
            int p = static_cast<int>(rng() % 10);
            g.place = p < 6   ? TLX_FACE_PLACE_IN
                      : p < 7 ? TLX_FACE_PLACE_COUNTER
                              : TLX_FACE_PLACE_OUT;
            g.age = 10 + static_cast<int>(rng() % 70);
            g.gender = static_cast<int>(rng() % 3);
            g.group = TLX_FACE_GROUP_UNKNOWN;
            // Drawn in both modes, so the rest of the mix is the same.
            uint64_t a = rng(), b = rng();
            if (time_uuids)
                snprintf(g.uuid, sizeof g.uuid, "%s",
                         tlx::new_uuid(tlx::UuidKind::time_ordered).c_str());
            else
                snprintf(g.uuid, sizeof g.uuid, "%08x-%04x-4%03x-8%03x-%012llx",
                         static_cast<unsigned>(a), static_cast<unsigned>(a >> 32) & 0xffff,
                         static_cast<unsigned>(a >> 48) & 0xfff, static_cast<unsigned>(b) & 0xfff,
                         static_cast<unsigned long long>(b >> 16) & 0xffffffffffffULL);
        } else {
            g.face = static_cast<int>(rng() % kFaces);
            Face& f = faces[g.face];
            if (f.state == 0) {
                g.place = TLX_FACE_PLACE_IN;
                f.state = 1;
            } else if (f.state == 1 && rng() % 2 == 0) {
                g.place = TLX_FACE_PLACE_COUNTER;
                f.state = 2;
            } else {
                g.place = TLX_FACE_PLACE_OUT;
                f.state = 0;
            }
            g.age = f.age;
            g.gender = f.gender;
            g.group = f.group;
            memcpy(g.uuid, f.uuid, sizeof g.uuid);
        }
        g.cam = camera_for(g.place);
        return g;
    }

    void reset_visits() {
        for (Face& f : faces) f.state = 0;
    }

    const std::string& features_of(int face) const { return features[face % features.size()]; }
};

void fill_record(const Mix& mix, const Gen& g, FaceRecordA& r) {
    memset(&r, 0, sizeof r);
    memcpy(r.device_id, kDevice, strlen(kDevice));
    r.face_id = g.face < 0 ? 0 : g.face + 1;
    if (g.face >= 0) memcpy(r.face_uuid, g.uuid, strlen(g.uuid));
    r.confidence = 90;
    r.time_for_recognition = 40;
    if (g.face >= 0) {
        const std::string& f = mix.features_of(g.face);
        r.face_features = f.data();
        r.face_features_size = static_cast<int32_t>(f.size());
    }
    r.age = static_cast<uint16_t>(g.age);
    r.group = static_cast<uint16_t>(g.group);
    r.gender = static_cast<uint16_t>(g.gender);
    r.cam_idx = static_cast<uint16_t>(g.cam);
    r.place = g.place;
    r.time = g.time;
}

// ---- Plain SQLite ------------------------------------------------------------

sqlite3* sql_open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot open", path.c_str());
    sqlite3_busy_timeout(db, 5000);
    return db;
}

void sql_exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(sql, err ? err : "");
}

int64_t sql_int(const std::string& path, const char* sql) {
    sqlite3* db = sql_open(path);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db));
    int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

int64_t log_rows(const std::string& path) {
    return sql_int(path, "select count(*) from FACE_RECOGNITION_LOG");
}

int64_t wal_size(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path + "-wal", ec);
    return ec ? 0 : static_cast<int64_t>(n);
}

// ---- The system's file cache ------------------------------------------------

enum class OsCache { all, hot, cold, keep };
const char* const kOsCacheNames[] = {"all", "hot", "cold", "keep"};

// Percentage of a file's pages held in the system's file cache; 100 for an
// empty or missing file.
double os_cached_percent(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 100;
    struct stat st;
    double percent = 100;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        size_t size = static_cast<size_t>(st.st_size);
        void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            std::vector<unsigned char> in((size + page - 1) / page);
            if (mincore(map, size, in.data()) == 0) {
                size_t held = 0;
                for (unsigned char c : in) held += c & 1;
                percent = 100.0 * static_cast<double>(held) / static_cast<double>(in.size());
            }
            munmap(map, size);
        }
    }
    close(fd);
    return percent;
}

// Reads a file through, or drops it from the file cache (written back
// first, since dirty pages cannot be dropped).
void os_cache_file(const std::string& file, bool read_through) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (read_through) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        std::vector<char> buf(1 << 20);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
    } else {
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    close(fd);
}

// Brings a database into the file cache as the mode says. hot: every b-tree
// but the face log's own rows (its indexes and all other tables), read by
// walking them; the log's rows are written at its end and read back only
// for recent visits, so a long-running engine needs no more than that in
// the cache. Without the dbstat table in this SQLite, hot reads it all.
void set_os_cache(const std::string& path, OsCache mode) {
    if (mode == OsCache::keep) return;
    bool all = mode == OsCache::all;
    if (mode == OsCache::hot) {
        os_cache_file(path, false);
        sqlite3* db = sql_open(path);
        sqlite3_stmt* names = nullptr;
        sqlite3_stmt* walk = nullptr;
        all = sqlite3_prepare_v2(db,
                                 "select name from sqlite_master where rootpage > 0 and name <> "
                                 "'FACE_RECOGNITION_LOG'",
                                 -1, &names, nullptr) != SQLITE_OK ||
              sqlite3_prepare_v2(db, "select count(*) from dbstat where name = ?", -1, &walk,
                                 nullptr) != SQLITE_OK;
        while (!all && sqlite3_step(names) == SQLITE_ROW) {
            sqlite3_bind_text(walk, 1, reinterpret_cast<const char*>(sqlite3_column_text(names, 0)),
                              -1, SQLITE_TRANSIENT);
            while (sqlite3_step(walk) == SQLITE_ROW) {
            }
            sqlite3_reset(walk);
        }
        sqlite3_finalize(names);
        sqlite3_finalize(walk);
        sqlite3_close(db);
        os_cache_file(path + "-wal", true);
        if (!all) return;
    }
    os_cache_file(path, all);
    os_cache_file(path + "-wal", all);
}

bool g_without_log_hours = false;
int64_t g_baseline_cache_kib = -1;  // -1: the engine's
bool g_named_faces = false;

void drop_log_hours(const std::string& path) {
    tlx::CppSQLite3DB db;
    db.open(path.c_str());
    tlx::drop_face_log_hours(db);
}

void remove_db(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
}

void copy_db(const std::string& from, const std::string& to) {
    remove_db(to);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The statements the face executor issues, as it words them.
const char* const kSqlLastVisit =
    "select *, strftime('%s', LAST_UPDATE_TIME) as UPDATE_TIMESTAMP from "
    "FACE_RECOGNITION_DETAIL  where FACE_UUID = ? order by ENTRY_ID desc limit 1";
const char* const kSqlLogTimestamp =
    "select UTC_TIMESTAMP from FACE_RECOGNITION_LOG where FACE_UUID = ? and LOCAL_TIME = ? "
    "order by ROWID desc limit 1";
const char* const kSqlAmount =
    "select AMOUNT from POS_TRANSACTION where ENTRY_ID = ? AND FACE_UUID = ?";
const char* const kSqlInsertLog =
    "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, GENDER, AGE, "
    "UTC_TIMESTAMP, LOCAL_TIME, SNAPSHOT_PATH, FACE_UUID, CONFIDENCE, "
    "TIME_FOR_RECOGNITION, FACE_FEATURES, FACE_DEBUG_MSG, FLAGS) values(?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const kSqlVersion = "update last_updated_time set version = version +1";
#define BENCH_FACE_SET                                                                        \
    " set sum_stay_min = sum_stay_min + ?, sum_face = sum_face + ?, sum_amount = sum_amount " \
    "+ ?, sum_transaction_count = sum_transaction_count + ?, sum_visitor = sum_visitor + ?, " \
    "sum_shopping_time_min = sum_shopping_time_min + ?, sum_shopping_count = "                \
    "sum_shopping_count + ?"
const char* const kSqlHourUpdate =
    "update summary_hour" BENCH_FACE_SET
    " where DEVICE_ID = ? and CAM_IDX = ? AND date_time = ? and dim_hour = ? and dim_weekday = "
    "? and dim_age = ? and dim_gender = ?";
const char* const kSqlHourInsert =
    "insert into summary_hour values(?, ?, ?, ?, ?, ?, ?, 0, 0, 0, 0, 0, 0, 0)";
const char* const kSqlDayUpdate =
    "update summary_day" BENCH_FACE_SET
    " where device_id = ? and cam_idx = ? and date_time = ? and dim_weekday = ? and dim_age = ? "
    "and dim_gender = ?";
const char* const kSqlDayInsert =
    "insert into summary_day values(?, ?, ?, ?, ?, ?, 0, 0, 0, 0, 0, 0, 0)";
const char* const kSqlMonthUpdate =
    "update summary_month" BENCH_FACE_SET
    " where device_id = ? and cam_idx = ? and dim_year=? and dim_month=? and dim_age = ? and "
    "dim_gender = ?";
const char* const kSqlMonthInsert =
    "insert into summary_month values(?, ?, ?, ?, ?, ?, ?, 0, 0, 0, 0, 0, 0, 0)";
#undef BENCH_FACE_SET
const char* const kSqlFaceDayUpdate =
    "update summary_face_data set sum_entry_count = sum_entry_count + ?, sum_consume_count = "
    "sum_consume_count + ?, sum_consume_amount = sum_consume_amount + ?, sum_stay_time_min = "
    "sum_stay_time_min + ?, sum_shopping_time_min = sum_shopping_time_min + ?, "
    "sum_shopping_count = sum_shopping_count + ? where face_uuid = ? and date_time = ? and "
    "dim_year = ? and dim_month = ? and dim_week = ?";
const char* const kSqlFaceDayInsert =
    "insert into summary_face_data(device_id, face_id, date_time, dim_year, dim_quarter, "
    "dim_month, dim_week, face_uuid) values(?, ?, ?, ?, ?, ?, ?, ?)";
const char* const kSqlDetailInsert =
    "insert into FACE_RECOGNITION_DETAIL(DEVICE_ID, FACE_ID, GENDER, AGE, IN_TIME, "
    "LAST_UPDATE_TIME, SNAPSHOT_PATH, FACE_UUID) values(?, ?, ?, ?, ?, ?, ?, ?)";
const char* const kSqlDetailOut =
    "update FACE_RECOGNITION_DETAIL set OUT_TIME=?, LAST_UPDATE_TIME=?, STAY_TIME = "
    "strftime('%s', ?) - strftime('%s', IN_TIME), SNAPSHOT_PATH=? where ENTRY_ID = ? AND "
    "FACE_UUID = ?";
const char* const kSqlDetailTouch =
    "update FACE_RECOGNITION_DETAIL set LAST_UPDATE_TIME = ? where ENTRY_ID = ?";
const char* const kSqlDetailCounter =
    "update FACE_RECOGNITION_DETAIL set COUNTER_TIME = ?, SHOPPING_TIME = ? where "
    "ENTRY_ID = ?";
const char* const kSqlFaceDataInsert =
    "insert or ignore into FACE_DATA(DEVICE_ID, FACE_ID, AGE, GENDER, UPDATE_TIME, "
    "LAST_SNAPSHOT_PATH, FACE_UUID, FACE_GROUP, ENTRY_COUNT, UPDATE_TIMESTAMP) "
    "values(?,?,?,?,?,?,?,?,1,?)";
const char* const kSqlFaceDataUpdate =
    "update FACE_DATA set FACE_ID = ?, ENTRY_COUNT = ENTRY_COUNT + ?, AGE = ?, GENDER = ?, "
    "UPDATE_TIME = ?, UPDATE_TIMESTAMP = ?,LAST_SNAPSHOT_PATH = ?, FACE_GROUP = ? where "
    "FACE_UUID = ?";

// A bound value for the small binder below.
struct V {
    enum K { I, D, T, B } k;
    int64_t i = 0;
    double d = 0;
    const char* s = nullptr;
    int n = 0;
    V(int v) : k(I), i(v) {}
    V(int64_t v) : k(I), i(v) {}
    V(double v) : k(D), d(v) {}
    V(const char* v) : k(T), s(v) {}
    V(const std::string& v) : k(T), s(v.c_str()) {}
    static V blob(const std::string& b) {
        V v(b.c_str());
        v.k = B;
        v.n = static_cast<int>(b.size());
        return v;
    }
};

// The baseline writer: the executor's statement sequence for one valid face
// record, on one connection with every statement prepared once.
class Baseline {
  public:
    explicit Baseline(const std::string& path) : db_(sql_open(path)) {
        sql_exec(db_, "PRAGMA journal_mode=WAL");
        sql_exec(db_, "PRAGMA journal_size_limit=5242880");
        sql_exec(db_, "PRAGMA synchronous=NORMAL");
        // The page cache the engine gives its own connection.
        int64_t kib = g_baseline_cache_kib >= 0 ? g_baseline_cache_kib : tlx::engine_cache_kib();
        if (kib > 0) sql_exec(db_, ("PRAGMA cache_size=-" + std::to_string(kib)).c_str());
        offset_ = tlx::local_offset();
    }
    ~Baseline() {
        for (auto& p : cache_) sqlite3_finalize(p.second);
        sqlite3_close(db_);
    }

    void begin() { sql_exec(db_, "begin transaction"); }
    void commit() { sql_exec(db_, "commit"); }
    int64_t statements() const { return statements_; }

    void record(const Mix& mix, const Gen& g) {
        Rec r;
        r.g = &g;
        r.known = g.group != TLX_FACE_GROUP_UNKNOWN;
        r.uuid = g.uuid;
        r.face_id = g.face < 0 ? 0 : g.face + 1;
        r.tm = tlx::to_tm(g.time);
        r.local_time = tlx::format_time(r.tm);
        struct tm copy = r.tm;
        r.utc = mktime(&copy);
        r.dims = tlx::time_dims(r.tm);
        Visit last = lookup(r.uuid);
        static const std::string kNone;
        const std::string& features = g.face >= 0 ? mix.features_of(g.face) : kNone;
        run(kSqlInsertLog, {kDevice, g.cam, r.face_id, g.gender, g.age, static_cast<int>(r.utc),
                            r.local_time, "", r.uuid, 90, 40, V::blob(features), "", 0});
        run(kSqlVersion, {});
        switch (g.place) {
            case TLX_FACE_PLACE_IN:
                in(r, true, last);
                break;
            case TLX_FACE_PLACE_OUT:
                out(r, last);
                break;
            case TLX_FACE_PLACE_COUNTER:
                counter(r, last);
                if (r.known) face_data(r, 0);
                break;
        }
    }

  private:
    struct Rec {
        const Gen* g;
        bool known;
        std::string uuid;
        int face_id;
        struct tm tm;
        std::string local_time;
        time_t utc;
        tlx::TimeDims dims;
    };
    struct Visit {
        int64_t entry_id = 0;
        bool found = false;
        int age = 0, gender = 0, stay = 0;
        int32_t in_ts = 0, out_ts = 0, counter_ts = 0;
        int in_year = 0, out_year = 0;
    };

    sqlite3_stmt* prepared(const char* sql) {
        for (auto& p : cache_)
            if (p.first == sql) return p.second;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
            die(sql, sqlite3_errmsg(db_));
        cache_.emplace_back(sql, st);
        return st;
    }

    sqlite3_stmt* bound(const char* sql, std::initializer_list<V> args) {
        sqlite3_stmt* st = prepared(sql);
        sqlite3_reset(st);
        int i = 1;
        for (const V& a : args) {
            switch (a.k) {
                case V::I:
                    sqlite3_bind_int64(st, i, a.i);
                    break;
                case V::D:
                    sqlite3_bind_double(st, i, a.d);
                    break;
                case V::T:
                    sqlite3_bind_text(st, i, a.s, -1, SQLITE_TRANSIENT);
                    break;
                case V::B:
                    if (a.n > 0)
                        sqlite3_bind_blob(st, i, a.s, a.n, SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_zeroblob(st, i, 0);
                    break;
            }
            ++i;
        }
        ++statements_;
        return st;
    }

    // Runs a write; the number of rows it changed.
    int run(const char* sql, std::initializer_list<V> args) {
        sqlite3_stmt* st = bound(sql, args);
        int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) die(sql, sqlite3_errmsg(db_));
        sqlite3_reset(st);
        return sqlite3_changes(db_);
    }

    int32_t log_timestamp(const std::string& uuid, const std::string& text) {
        if (text.empty()) return 0;
        sqlite3_stmt* st = bound(kSqlLogTimestamp, {uuid, text});
        int32_t ts = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
        sqlite3_reset(st);
        return ts > offset_ ? ts : 0;
    }

    static int year_of(int32_t ts) {
        if (ts == 0) return 0;
        time_t t = ts;
        struct tm out;
        localtime_r(&t, &out);
        return out.tm_year;
    }

    Visit lookup(const std::string& uuid) {
        Visit v;
        std::string in_text, out_text, counter_text;
        sqlite3_stmt* st = bound(kSqlLastVisit, {uuid});
        if (sqlite3_step(st) != SQLITE_ROW) {
            sqlite3_reset(st);
            return v;
        }
        int cols = sqlite3_column_count(st);
        auto col = [&](const char* name) {
            for (int i = 0; i < cols; ++i)
                if (strcmp(sqlite3_column_name(st, i), name) == 0) return i;
            return -1;
        };
        auto text = [&](const char* name) {
            const unsigned char* s = sqlite3_column_text(st, col(name));
            return std::string(s ? reinterpret_cast<const char*>(s) : "");
        };
        int64_t updated = sqlite3_column_int64(st, col("UPDATE_TIMESTAMP"));
        if (static_cast<int64_t>(time(nullptr)) - updated >= 24 * 3600) {
            sqlite3_reset(st);
            return v;
        }
        v.found = true;
        v.entry_id = sqlite3_column_int64(st, col("ENTRY_ID"));
        v.age = sqlite3_column_int(st, col("AGE"));
        v.gender = sqlite3_column_int(st, col("GENDER"));
        v.stay = sqlite3_column_int(st, col("STAY_TIME"));
        in_text = text("IN_TIME");
        out_text = text("OUT_TIME");
        counter_text = text("COUNTER_TIME");
        sqlite3_reset(st);
        v.in_ts = log_timestamp(uuid, in_text);
        v.out_ts = log_timestamp(uuid, out_text);
        v.counter_ts = log_timestamp(uuid, counter_text);
        v.in_year = year_of(v.in_ts);
        v.out_year = year_of(v.out_ts);
        st = bound(kSqlAmount, {v.entry_id, uuid});
        sqlite3_step(st);
        sqlite3_reset(st);
        return v;
    }

    void summary(const char* update, const char* insert, std::initializer_list<V> inc_key,
                 std::initializer_list<V> row) {
        if (run(update, inc_key) > 0) return;
        if (run(insert, row) > 0) run(update, inc_key);
    }

    // Hour, day and month roll-ups with the seven increments of the set list.
    void summaries(const Rec& r, int age, int gender, int stay, int face, int visitor, int shop) {
        const tlx::TimeDims& d = r.dims;
        int cam = r.g->cam;
        int a = age / 10 * 10;
        int sm = shop > 0 ? shop : 0, sc = shop > 0 ? 1 : 0;
        summary(kSqlHourUpdate, kSqlHourInsert,
                {stay, face, 0.0, 0, visitor, sm, sc, kDevice, cam, d.date, d.hour, d.weekday, a,
                 gender},
                {kDevice, cam, d.date, d.hour, d.weekday, a, gender});
        summary(kSqlDayUpdate, kSqlDayInsert,
                {stay, face, 0.0, 0, visitor, sm, sc, kDevice, cam, d.date, d.weekday, a, gender},
                {kDevice, cam, d.date, d.weekday, a, gender});
        summary(kSqlMonthUpdate, kSqlMonthInsert,
                {stay, face, 0.0, 0, visitor, sm, sc, kDevice, cam, d.year, d.month, a, gender},
                {kDevice, cam, d.year, d.month, d.quarter, a, gender});
    }

    void face_day(const Rec& r, int entry, int stay, int shop) {
        const tlx::TimeDims& d = r.dims;
        summary(kSqlFaceDayUpdate, kSqlFaceDayInsert,
                {entry >= 1 ? entry : 0, 0, 0.0, stay >= 1 ? stay : 0, shop >= 1 ? shop : 0,
                 shop > 0 ? 1 : 0, r.uuid, d.date, d.year, d.month, d.week},
                {tlx::SHARED_FACE_DEVICE_ID, r.face_id, d.date, d.year, d.quarter, d.month, d.week,
                 r.uuid});
    }

    void face_data(const Rec& r, int entry_increment) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        std::string text = tlx::format_time(local);
        std::string group = std::to_string(r.g->group);
        if (run(kSqlFaceDataInsert, {tlx::SHARED_FACE_DEVICE_ID, r.face_id, r.g->age, r.g->gender,
                                     text, "", r.uuid, group, static_cast<int64_t>(now)}) > 0)
            return;
        run(kSqlFaceDataUpdate, {r.face_id, entry_increment, r.g->age, r.g->gender, text,
                                 static_cast<int64_t>(now), "", group, r.uuid});
    }

    void in(const Rec& r, bool counted, const Visit& last) {
        if (r.known && last.in_ts != 0) {
            if (r.utc <= last.in_ts || r.utc - last.in_ts <= 30) return;
        }
        if (counted) summaries(r, r.g->age, r.g->gender, 0, 0, 1, 0);
        run(kSqlDetailInsert, {tlx::SHARED_FACE_DEVICE_ID, r.face_id, r.g->gender, r.g->age,
                               r.local_time, r.local_time, "", r.uuid});
        if (r.known) {
            face_day(r, 1, 0, 0);
            face_data(r, 1);
        }
    }

    void out(const Rec& r, const Visit& last) {
        if (last.entry_id == 0 || last.in_ts == 0 || last.out_year != 0) return;
        if (r.utc > last.in_ts && r.utc - last.in_ts >= 24 * 3600) return;
        if (r.utc < last.in_ts) return;
        run(kSqlDetailOut, {r.local_time, r.local_time, r.local_time, "", last.entry_id, r.uuid});
        // The closed visit as a fresh lookup sees it, as the engine counts it.
        Visit after = lookup(r.uuid);
        bool complete =
            after.entry_id != 0 && after.age != 0 && after.stay != 0 && after.in_year != 0;
        if (complete) {
            summaries(r, after.age, after.gender, after.stay / 60, 1, 0, 0);
            if (r.known) face_day(r, 0, after.stay / 60, 0);
        }
    }

    void counter(const Rec& r, const Visit& last) {
        if (!last.found) {
            in(r, false, last);
            return;
        }
        if (last.out_ts != 0) return;
        run(kSqlDetailTouch, {r.local_time, last.entry_id});
        if (last.counter_ts != 0 || last.in_ts == 0 || r.utc <= last.in_ts) return;
        int shopping = static_cast<int>(r.utc - last.in_ts);
        run(kSqlDetailCounter, {r.local_time, shopping, last.entry_id});
        if (r.known) face_day(r, 0, 0, shopping / 60);
        summaries(r, last.age, last.gender, 0, 0, 0, shopping / 60);
    }

    sqlite3* db_;
    long offset_ = 0;
    int64_t statements_ = 0;
    std::vector<std::pair<const char*, sqlite3_stmt*>> cache_;
};

// ---- Phases ------------------------------------------------------------------

struct Result {
    double rate = 0;
    int64_t dropped = 0;
    long rss_open_kib = 0;     // resident size before the engine opens: the benchmark's own
    long rss_quarter_kib = 0;  // resident size a quarter into the stream
    long rss_end_kib = 0;      // and at its end
    int64_t wal_max = 0;       // largest write-ahead log seen, in bytes
    double statements_per_record = 0;
    double os_cached = 0;      // share of the database in the file cache at the start
    int64_t sync_objects = 0;  // objects in sync.db after a slave phase
    double cpu_us = 0;         // processor time of the whole process per timed record
    double writer_us = 0;      // the writer thread's processor time per timed record
};

double process_cpu_seconds() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::vector<Gen> generate(Mix& mix, int n) {
    std::vector<Gen> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(mix.next());
    return out;
}

size_t queued() {
    tlx::EngineState& e = tlx::engine();
    std::lock_guard<std::mutex> lock(e.queue_lock);
    return e.queue.size();
}

// True once the sentinel's log row is committed, read on the engine's own
// connection under its lock.
bool committed(const std::string& uuid) {
    tlx::EngineState& e = tlx::engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection) return false;
    tlx::CppSQLite3Statement& st =
        e.connection->cached("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID = ?");
    tlx::bind_args(st, {uuid});
    tlx::CppSQLite3Query q = st.execQuery();
    bool done = !q.eof() && q.getIntField(0, 0) > 0;
    st.reset();
    return done;
}

void publish_bench_config(bool slave) {
    auto cfg = std::make_shared<tlx::Config>();
    cfg->device_id = kDevice;
    cfg->display_face = 1;
    if (slave) cfg->master.type = 1;
    tlx::publish_config(cfg);
}

std::string sync_db_path() {
    return tlx::path_join(tlx::app_dir(), "sync.db");
}

// Slave mode without a master: the store opened afresh and the client's
// state running, as the client has them while it cannot reach its master,
// and a thread moving the writer's outbox to the store on the new-object
// signal, as the client thread does then (its waits last a slice of 200 ms).
std::thread g_mover;
std::atomic<bool> g_mover_stop{false};

void start_slave_store() {
    remove_db(sync_db_path());
    if (tlx::InitSyncObjDB(sync_db_path()) != tlx::SYNC_OK) die("sync store open failed");
    if (tlx::sync_client_state_cas(tlx::SYNC_CLIENT_STOPPED, tlx::SYNC_CLIENT_RUNNING) !=
        tlx::SYNC_CLIENT_RUNNING)
        die("sync client state not stopped");
    // The client announces the device at every connection.
    tlx::BuildDeviceInfoSyncObj(tlx::DeviceRecord{kDevice, "bench", ""}, nullptr);
    g_mover_stop = false;
    g_mover = std::thread([] {
        tlx::Event& fresh = tlx::sync_new_object_event();
        while (!g_mover_stop) {
            fresh.wait(200);
            fresh.reset();
            tlx::sync_outbox_move();
        }
    });
}

// With the engine still open: the mover stopped after a last move, so the
// count is every object of the phase.
int64_t stop_slave_store() {
    g_mover_stop = true;
    tlx::sync_new_object_event().set();
    g_mover.join();
    tlx::sync_outbox_move();
    tlx::sync_client_state_cas(tlx::SYNC_CLIENT_RUNNING, tlx::SYNC_CLIENT_STOPPED);
    tlx::CloseSyncObjDB();
    return sql_int(sync_db_path(), "select count(*) from SYNC_OBJ");
}

// Feeds records to the engine at the pace the writer takes them, then one
// sentinel (a signage record with no features), and waits until the
// sentinel's log row is committed.
void feed_and_wait(const Mix& mix, const std::vector<Gen>& gens, Result* res,
                   const std::string& path) {
    static int sentinel_no = 0;
    std::string sentinel =
        "bench-sentinel-" + std::to_string(getpid()) + "-" + std::to_string(++sentinel_no);
    size_t quarter = gens.size() / 4;
    FaceRecordA r;
    for (size_t i = 0; i < gens.size(); ++i) {
        while (queued() >= kPaceLimit) std::this_thread::sleep_for(std::chrono::microseconds(50));
        fill_record(mix, gens[i], r);
        if (tlx_face_record_updateU8(&r) != TLX_OK) die("tlx_face_record_updateU8 failed");
        if (res == nullptr) continue;
        if (i == quarter) res->rss_quarter_kib = status_kib("VmRSS:");
        if (i % 500 == 0) res->wal_max = std::max(res->wal_max, wal_size(path));
    }
    if (gens.empty()) die("no records to feed");
    Gen s = gens.back();
    s.place = TLX_FACE_PLACE_SIGNAGE;
    s.face = 0;
    s.group = 7;
    fill_record(mix, s, r);
    memset(r.face_uuid, 0, sizeof r.face_uuid);
    memcpy(r.face_uuid, sentinel.data(), sentinel.size());
    r.face_features = nullptr;
    r.face_features_size = 0;
    while (queued() >= kPaceLimit) std::this_thread::sleep_for(std::chrono::microseconds(50));
    tlx_face_record_updateU8(&r);
    auto deadline = Clock::now() + std::chrono::seconds(600);
    while (!committed(sentinel)) {
        if (Clock::now() > deadline) die("records not committed within 600 s");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Opens the engine on path for a phase, the event list's counts dropped
// when without.
void open_for_phase(const std::string& path, bool without, bool slave) {
    if (tlx_open_dbU8(path.c_str()) != TLX_OK) die("engine open failed on", path.c_str());
    if (without) drop_log_hours(path);
    // An open that added the event list's counts (after a phase without
    // them) or a drop of them leaves a large log; it is checkpointed here,
    // so neither phase pays for the other's schema change.
    {
        sqlite3* db = sql_open(path);
        sql_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
    }
    publish_bench_config(slave);
}

// One pipeline phase: the warm-up records untimed, then the timed ones, on
// one open engine, as a long-running engine meets them with its page cache
// holding the pages its faces use.
Result run_pipeline(const std::string& path, const Mix& mix, const std::vector<Gen>& warm,
                    const std::vector<Gen>& gens, bool slave = false) {
    long rss_open = status_kib("VmRSS:");
    open_for_phase(path, g_without_log_hours, slave);
    if (slave) start_slave_store();
    if (!warm.empty()) feed_and_wait(mix, warm, nullptr, path);
    int64_t before = log_rows(path);
    Result res;
    res.rss_open_kib = rss_open;
    double cpu0 = process_cpu_seconds();
    double writer0 = bench::writer_cpu_seconds();
    auto t0 = Clock::now();
    feed_and_wait(mix, gens, &res, path);
    auto t1 = Clock::now();
    res.cpu_us = (process_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(gens.size());
    res.writer_us =
        (bench::writer_cpu_seconds() - writer0) * 1e6 / static_cast<double>(gens.size());
    res.rss_end_kib = status_kib("VmRSS:");
    if (slave) res.sync_objects = stop_slave_store();
    tlx_close_db();
    // Freed page caches go back to the system, so the next phase's resident
    // size shows its own.
    malloc_trim(0);
    int64_t written = log_rows(path) - before;
    res.dropped = static_cast<int64_t>(gens.size()) + 1 - written;
    res.rate = static_cast<double>(gens.size()) / std::chrono::duration<double>(t1 - t0).count();
    return res;
}

// One baseline phase, warm-up and timed records on one connection.
Result run_baseline(const std::string& path, const Mix& mix, const std::vector<Gen>& warm,
                    const std::vector<Gen>& gens) {
    Result res;
    int64_t statements = 0;
    int64_t before = 0;
    {
        Baseline b(path);
        auto batches = [&](const std::vector<Gen>& list) {
            for (size_t i = 0; i < list.size(); i += kBaselineBatch) {
                b.begin();
                size_t end = std::min(list.size(), i + kBaselineBatch);
                for (size_t k = i; k < end; ++k) b.record(mix, list[k]);
                b.commit();
                res.wal_max = std::max(res.wal_max, wal_size(path));
            }
        };
        batches(warm);
        before = log_rows(path);
        int64_t warm_statements = b.statements();
        auto t0 = Clock::now();
        batches(gens);
        auto t1 = Clock::now();
        statements = b.statements() - warm_statements;
        res.rate =
            static_cast<double>(gens.size()) / std::chrono::duration<double>(t1 - t0).count();
    }
    malloc_trim(0);
    res.dropped = static_cast<int64_t>(gens.size()) - (log_rows(path) - before);
    res.statements_per_record = static_cast<double>(statements) / static_cast<double>(gens.size());
    return res;
}

// ---- Databases ---------------------------------------------------------------

// A database with the engine's schema and nothing recorded, made once by the
// engine itself.
std::string empty_template(const std::string& dir) {
    std::string tpl = dir + "/empty.db";
    if (fs::exists(tpl)) return tpl;
    std::string made = dir + "/make-empty/retail.db";
    fs::create_directories(dir + "/make-empty");
    remove_db(made);
    if (tlx_open_dbU8(made.c_str()) != TLX_OK) die("engine open failed on", made.c_str());
    tlx_close_db();
    fs::copy_file(made, tpl + ".tmp", fs::copy_options::overwrite_existing);
    fs::rename(tpl + ".tmp", tpl);
    return tpl;
}

// The rows a run adds to a prefilled database's face log and visits, found
// by the largest row ids before it, and removed after it.
struct Added {
    int64_t log_rowid = -1, entry_id = -1;
    static Added mark(const std::string& path) {
        Added a;
        a.log_rowid = sql_int(path, "select coalesce(max(ROWID), 0) from FACE_RECOGNITION_LOG");
        a.entry_id =
            sql_int(path, "select coalesce(max(ENTRY_ID), 0) from FACE_RECOGNITION_DETAIL");
        return a;
    }
    void remove(const std::string& path) const {
        if (log_rowid < 0) return;
        sqlite3* db = sql_open(path);
        sql_exec(db, "begin");
        sql_exec(db, ("delete from FACE_RECOGNITION_LOG where ROWID > " + std::to_string(log_rowid))
                         .c_str());
        sql_exec(
            db, ("delete from FACE_RECOGNITION_DETAIL where ENTRY_ID > " + std::to_string(entry_id))
                    .c_str());
        sql_exec(db, "commit");
        sql_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
    }
};

// Deletes every identity row; the face log's triggers move the counted
// rows of the faces listed back under '10000'.
void forget_faces(const std::string& path) {
    sqlite3* db = sql_open(path);
    sql_exec(db, "delete from FACE_DATA");
    sql_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

std::string prefill_path(const std::string& dir, int64_t rows) {
    return dir + "/prefill-" + std::to_string(rows) + ".db";
}

// Face log rows of the 60 days before the mix's start, written with plain
// SQLite in large transactions; made once and kept for later runs.
void prefill(const std::string& dir, const std::string& tpl, int64_t rows, Mix& mix) {
    std::string path = prefill_path(dir, rows);
    std::string tmp = path + ".tmp";
    copy_db(tpl, tmp);
    fprintf(stderr, "face_ingest: prefilling %lld face log rows into %s\n",
            static_cast<long long>(rows), path.c_str());
    sqlite3* db = sql_open(tmp);
    sql_exec(db, "PRAGMA journal_mode=DELETE");
    sql_exec(db, "PRAGMA synchronous=OFF");
    sql_exec(db, "PRAGMA cache_size=-1048576");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kSqlInsertLog, -1, &st, nullptr) != SQLITE_OK)
        die("prepare", sqlite3_errmsg(db));
    std::mt19937_64 rng(99);
    time_t start = mix.clock - 60 * 86400;
    double step = 60.0 * 86400 / static_cast<double>(rows);
    sql_exec(db, "begin");
    for (int64_t i = 0; i < rows; ++i) {
        time_t t = start + static_cast<time_t>(static_cast<double>(i) * step);
        struct tm tm;
        localtime_r(&t, &tm);
        std::string local = tlx::format_time(tm);
        bool known = static_cast<int>(rng() % 100) >= kUnknownPercent;
        int face = static_cast<int>(rng() % kFaces);
        char uuid[40];
        if (known)
            memcpy(uuid, mix.faces[face].uuid, sizeof uuid);
        else
            snprintf(uuid, sizeof uuid, "%08x-%04x-4000-8000-%012llx", static_cast<unsigned>(rng()),
                     static_cast<unsigned>(rng() & 0xffff),
                     static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, kDevice, -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 2, static_cast<int>(i % kCameras));
        sqlite3_bind_int(st, 3, known ? face + 1 : 0);
        sqlite3_bind_int(st, 4, static_cast<int>(rng() % 3));
        sqlite3_bind_int(st, 5, 10 + static_cast<int>(rng() % 70));
        sqlite3_bind_int(st, 6, static_cast<int>(t));
        sqlite3_bind_text(st, 7, local.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 8, "", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 9, uuid, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 10, 90);
        sqlite3_bind_int(st, 11, 40);
        if (known) {
            const std::string& f = mix.features_of(face);
            sqlite3_bind_blob(st, 12, f.data(), static_cast<int>(f.size()), SQLITE_STATIC);
        } else {
            sqlite3_bind_zeroblob(st, 12, 0);
        }
        sqlite3_bind_text(st, 13, "", -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 14, 0);
        if (sqlite3_step(st) != SQLITE_DONE) die("prefill insert", sqlite3_errmsg(db));
        if ((i + 1) % 200000 == 0) {
            sql_exec(db, "commit");
            sql_exec(db, "begin");
        }
    }
    sql_exec(db, "commit");
    sqlite3_finalize(st);
    sql_exec(db, "PRAGMA journal_mode=WAL");
    sqlite3_close(db);
    fs::rename(tmp, path);
}

// Prefills in a child process, so its large page cache stays out of the
// resident sizes measured here. The engine is closed, so no thread runs.
void ensure_prefilled(const std::string& dir, const std::string& tpl, int64_t rows, Mix& mix) {
    if (rows <= 0 || fs::exists(prefill_path(dir, rows))) return;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        prefill(dir, tpl, rows, mix);
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !fs::exists(prefill_path(dir, rows)))
        die("prefill failed for", prefill_path(dir, rows).c_str());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Options {
    bool quick = false;
    bool keep = false;        // keep the empty-database results for comparison
    bool steady = false;      // the empty database grows and its visits go on
    bool time_uuids = false;  // unknown faces get time-ordered uuids
    bool slave = false;       // a slave-mode pipeline phase per round as well
    OsCache os_cache = OsCache::all;
    std::string dir = "/tmp/tallyra-bench";
    int records = 20000;
    int rounds = 3;
    int warm = -1;  // warm-up records per phase; -1: as many as timed ones
    std::vector<int64_t> sizes{0, 1000000, 10000000};
    std::vector<int64_t> face_triggers;  // rule counts to compare; empty: no comparison
    bool log_hours_ab = false;           // compare with and without the event list's counts
    int paired_turn = 0;                 // records per turn of the paired comparison; 0: none
    bool paired_control = false;         // the paired comparison with nothing dropped
    bool paired_export = false;          // the pair compares export tracking on and off
    bool export_face_log = false;        // the tracking covers the face log too
    bool paired_metrics = false;         // the paired comparison of a scraped metrics page
    bool unlisted_history = false;       // prefilled phases start without identity rows
    bool pipeline_only = false;          // no baseline phases
    int cache_ab = -1;                   // MiB of the pipeline in the baseline's place; -1: none
};

std::vector<int64_t> number_list(const std::string& s) {
    std::vector<int64_t> out;
    for (size_t p = 0; p <= s.size();) {
        size_t q = s.find(',', p);
        if (q == std::string::npos) q = s.size();
        out.push_back(atoll(s.substr(p, q - p).c_str()));
        p = q + 1;
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    bool records_set = false, rounds_set = false, sizes_set = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after", a.c_str());
            return argv[++i];
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--steady") {
            o.steady = true;
        } else if (a == "--cache-ab") {
            o.cache_ab = atoi(value().c_str());
        } else if (a == "--pipeline-only") {
            o.pipeline_only = true;
        } else if (a == "--baseline-cache-mib") {
            g_baseline_cache_kib = atoll(value().c_str()) * 1024;
        } else if (a == "--time-uuids") {
            o.time_uuids = true;
        } else if (a == "--without-log-hours") {
            g_without_log_hours = true;
        } else if (a == "--log-hours-ab") {
            o.log_hours_ab = true;
        } else if (a == "--log-hours-paired") {
            o.paired_turn = atoi(value().c_str());
            if (o.paired_turn < 1) die("--log-hours-paired takes a positive number of records");
        } else if (a == "--export-paired") {
            o.paired_turn = atoi(value().c_str());
            o.paired_export = true;
            if (o.paired_turn < 1) die("--export-paired takes a positive number of records");
        } else if (a == "--export-face-log") {
            o.export_face_log = true;
        } else if (a == "--metrics-paired") {
            o.paired_turn = atoi(value().c_str());
            o.paired_metrics = true;
            if (o.paired_turn < 1) die("--metrics-paired takes a positive number of records");
        } else if (a == "--named-faces") {
            g_named_faces = true;
        } else if (a == "--unlisted-history") {
            o.unlisted_history = true;
        } else if (a == "--paired-control") {
            o.paired_control = true;
        } else if (a == "--slave") {
            o.slave = true;
        } else if (a == "--os-cache") {
            std::string m = value();
            auto it = std::find(std::begin(kOsCacheNames), std::end(kOsCacheNames), m);
            if (it == std::end(kOsCacheNames))
                die("--os-cache takes all, hot, cold or keep, not", m.c_str());
            o.os_cache = static_cast<OsCache>(it - std::begin(kOsCacheNames));
        } else if (a == "--data-dir") {
            o.dir = value();
        } else if (a == "--records") {
            o.records = atoi(value().c_str());
            records_set = true;
        } else if (a == "--warm") {
            o.warm = atoi(value().c_str());
        } else if (a == "--rounds") {
            o.rounds = atoi(value().c_str());
            rounds_set = true;
        } else if (a == "--sizes") {
            o.sizes = number_list(value());
            sizes_set = true;
        } else if (a == "--face-triggers") {
            o.face_triggers = number_list(value());
        } else {
            die("unknown option", a.c_str());
        }
    }
    if (o.quick) {
        if (!records_set) o.records = 2000;
        if (!rounds_set) o.rounds = 1;
        if (!sizes_set) o.sizes = {0};
    }
    if (o.warm < 0) o.warm = o.unlisted_history ? 0 : o.records;
    // The paired comparison runs on fresh empty databases only.
    if (o.paired_turn > 0) o.sizes = {0};
    if (o.paired_control && o.paired_turn == 0) die("--paired-control needs --log-hours-paired");
    if (o.records < 1 || o.rounds < 1) die("records and rounds must be positive");
    return o;
}

// A rules file of n face rules spread over the cameras and the face rule
// types (group, age range, one face, any face), each bound to a camera
// output, and no other rules.
void write_face_rules(const std::string& path, int64_t n) {
    std::string text = "[TRIGGER]\ncount=" + std::to_string(n) + "\n";
    for (int64_t i = 0; i < n; ++i) {
        text += "[TRIGGER-" + std::to_string(i) +
                "]\nenable=1\naction_idx=0\ncam_idx=" + std::to_string(i % kCameras) + "\n";
        switch (i % 4) {
            case 0:
                text += "event_type=2\nvalue1=" + std::to_string(i % 5) + "\n";
                break;
            case 1:
                text += "event_type=4\nvalue1=" + std::to_string(15 + i % 40) +
                        "\nvalue2=" + std::to_string(25 + i % 40) + "\nvalue3=255\n";
                break;
            case 2: {
                char uuid[40];
                snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", static_cast<int>(i),
                         static_cast<int>(i * 7919));
                text += std::string("event_type=1\nvalue1=") + uuid + "\n";
                break;
            }
            default:
                text += "event_type=6\n";
        }
    }
    text += "[ACTION-0]\naction_type=8\nvalue1=1\nvalue2=2\n";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size())
        die("cannot write", path.c_str());
    fclose(f);
}

// The face rule test alone, as the writer runs it after a commit, on the
// same records against the database they were stored in: microseconds per
// record. Steadier than the pipeline's rate on a busy machine.
double rule_test_us(const std::string& db, const std::vector<Gen>& gens) {
    if (tlx_open_dbU8(db.c_str()) != TLX_OK) die("engine open failed on", db.c_str());
    auto t0 = Clock::now();
    for (const Gen& g : gens)
        tlx::tlx_cond_test_internal(g.uuid, static_cast<uint16_t>(g.cam),
                                    static_cast<uint16_t>(g.age), static_cast<uint16_t>(g.gender),
                                    0, std::string());
    auto t1 = Clock::now();
    tlx_close_db();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() /
           static_cast<double>(gens.size());
}

// The pipeline on a fresh empty database with each number of face rules,
// rounds outermost so drift hits every count alike.
int compare_face_triggers(const Options& opt, const std::string& tpl, const std::string& run_dir) {
    std::string db = run_dir + "/retail.db";
    std::string rules = opt.dir + "/app/bench_rules.ini";
    printf(
        "face_ingest: %d records per phase, %d round(s), pipeline on a fresh empty database "
        "with face rules loaded\n",
        opt.records, opt.rounds);
    printf("%9s %5s %14s %10s %12s %8s\n", "triggers", "round", "pipeline r/s", "vs none",
           "test us/rec", "dropped");
    std::vector<std::vector<double>> rates(opt.face_triggers.size());
    std::vector<std::vector<double>> test_us(opt.face_triggers.size());
    int64_t dropped = 0;
    for (int round = 0; round < opt.rounds; ++round) {
        Mix mix;
        std::vector<Gen> gens = generate(mix, opt.records);
        for (size_t i = 0; i < opt.face_triggers.size(); ++i) {
            write_face_rules(rules, opt.face_triggers[i]);
            if (tlx_cond_setup(rules.c_str(), nullptr, nullptr) != 0) die("rules set-up failed");
            if (tlx::rule_trigger_count() != opt.face_triggers[i]) die("rules not all loaded");
            copy_db(tpl, db);
            // Every count starts as after a start: the face cache lives for
            // the process, and the same faces come in each phase, so
            // otherwise only the first count with rules would read them
            // from the database and the later ones would find them cached.
            tlx_refresh_face_cache("");
            Result r = run_pipeline(db, mix, {}, gens);
            rates[i].push_back(r.rate);
            dropped += r.dropped;
            double us = rule_test_us(db, gens);
            test_us[i].push_back(us);
            printf("%9lld %5d %14.0f %9.1f%% %12.2f %8lld\n",
                   static_cast<long long>(opt.face_triggers[i]), round + 1, r.rate,
                   100.0 * r.rate / rates[0].back(), us, static_cast<long long>(r.dropped));
            fflush(stdout);
        }
    }
    printf("\nmedians over rounds\n%9s %14s %10s %12s\n", "triggers", "pipeline r/s", "vs none",
           "test us/rec");
    double none = median(rates[0]);
    for (size_t i = 0; i < rates.size(); ++i)
        printf("%9lld %14.0f %9.1f%% %12.2f\n", static_cast<long long>(opt.face_triggers[i]),
               median(rates[i]), 100.0 * median(rates[i]) / none, median(test_us[i]));
    printf("rate with %lld face triggers: %.1f%% of the rate with %lld\n",
           static_cast<long long>(opt.face_triggers.back()), 100.0 * median(rates.back()) / none,
           static_cast<long long>(opt.face_triggers.front()));
    if (dropped != 0) {
        printf("FAIL: %lld record(s) dropped\n", static_cast<long long>(dropped));
        return 1;
    }
    return 0;
}

// ---- The counts' cost, paired ------------------------------------------------

// What a child reports of one turn.
struct TurnResult {
    double seconds = 0;         // first record fed to last committed
    double writer_seconds = 0;  // the writer thread's processor time meanwhile
    int64_t dropped = 0;
};

// The parent and a side talk over a socket pair, with the library's own
// send and receive; a message that cannot be sent or received whole ends
// the run.
void send_message(int fd, const void* data, size_t size) {
    if (tlx::send_all(fd, data, size) != static_cast<ssize_t>(size)) die("a side's socket failed");
}

// False when the other end closed.
bool receive_message(int fd, void* data, size_t size) {
    return tlx::recv_exact(fd, data, size) == static_cast<ssize_t>(size);
}

// The triggers a first export pass leaves on the database, set up through
// a connection of its own beside the open engine, as the exporter does.
void install_export_tracking(const std::string& path, bool face_log) {
    tlx::CppSQLite3DB db;
    db.open(path.c_str());
    std::string log_id;
    std::vector<tlx::TrackedTable> tracked;
    if (!tlx::ensure_tracking(db, tlx::export_tables(db, face_log), log_id, tracked))
        die("export tracking set-up failed on", path.c_str());
}

// The host program's metrics page on a loopback port, scraped every second
// by a thread of its own until stop, which says whether every scrape was
// answered (and, on stderr, how many there were).
class Scraper {
  public:
    Scraper() {
        port_ = tallyra_cli::start_metrics("127.0.0.1:0");
        if (port_ == 0) die("the metrics page cannot be served");
        thread_ = std::thread([this] { run(); });
    }
    bool stop() {
        done_.set();
        thread_.join();
        tallyra_cli::stop_metrics();
        fprintf(stderr, "face_ingest: the page was scraped %d times\n", scrapes_);
        return failed_ == 0;
    }

  private:
    void run() {
        tlx::HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port_) + "/metrics";
        req.timeout_ms = 5000;
        while (!done_.wait(1000)) {
            tlx::HttpResponse rsp;
            tlx::curl_do_request(req, rsp);
            ++scrapes_;
            if (rsp.http_code != 200) ++failed_;
        }
    }
    int port_ = 0;
    int scrapes_ = 0, failed_ = 0;
    tlx::Event done_{true, false};
    std::thread thread_;
};

// Every known face of the mix named, written with plain SQLite.
void name_faces(const std::string& path, const Mix& mix) {
    sqlite3* db = sql_open(path);
    sql_exec(db, "begin");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "insert or replace into FACE_EXTRA_DATA(FACE_UUID, NAME) values(?, ?)",
                           -1, &st, nullptr) != SQLITE_OK)
        die("prepare", sqlite3_errmsg(db));
    for (int i = 0; i < kFaces; ++i) {
        std::string name = "Person " + std::to_string(i);
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, mix.faces[i].uuid, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) die("name insert", sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    sql_exec(db, "commit");
    sqlite3_close(db);
}

// One side of the paired comparison, in its own process: its engine on a
// fresh copy of the empty database, the warm-up, then a turn of records
// each time the parent says so ('t'), until it says stop ('q').
[[noreturn]] void paired_side(const Options& opt, const std::string& tpl, const std::string& dir,
                              bool without, Mix& mix, int parent) {
    fs::create_directories(dir);
    std::string path = dir + "/retail.db";
    copy_db(tpl, path);
    if (g_named_faces) name_faces(path, mix);
    open_for_phase(
        path, without && !opt.paired_control && !opt.paired_metrics && !opt.paired_export, false);
    if (opt.paired_export && !without && !opt.paired_control)
        install_export_tracking(path, opt.export_face_log);
    std::unique_ptr<Scraper> scraper;
    if (opt.paired_metrics && !without) scraper = std::make_unique<Scraper>();
    feed_and_wait(mix, generate(mix, opt.warm), nullptr, path);
    char ready = 'r';
    send_message(parent, &ready, 1);
    char order = 0;
    while (receive_message(parent, &order, 1) && order == 't') {
        std::vector<Gen> gens = generate(mix, opt.paired_turn);
        int64_t before = log_rows(path);
        TurnResult turn;
        double writer0 = bench::writer_cpu_seconds();
        auto t0 = Clock::now();
        feed_and_wait(mix, gens, nullptr, path);
        turn.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        turn.writer_seconds = bench::writer_cpu_seconds() - writer0;
        turn.dropped = static_cast<int64_t>(gens.size()) + 1 - (log_rows(path) - before);
        send_message(parent, &turn, sizeof turn);
    }
    if (scraper && !scraper->stop()) die("a scrape of the metrics page failed");
    tlx_close_db();
    _exit(0);
}

// The median of v and a 95% bootstrap interval of it (fixed seed, so the
// same ratios always give the same interval).
void median_interval(const std::vector<double>& v, double& mid, double& lo, double& hi) {
    mid = median(v);
    std::mt19937_64 rng(7);
    std::vector<double> meds, pick(v.size());
    for (int k = 0; k < 2000; ++k) {
        for (double& x : pick) x = v[rng() % v.size()];
        meds.push_back(median(pick));
    }
    std::sort(meds.begin(), meds.end());
    lo = meds[50];
    hi = meds[1949];
}

// Groups of four turns per round: each side times at least its turn's
// records twice, and about --records in all.
int paired_quads(const Options& opt) {
    return std::max(1, opt.records / (2 * opt.paired_turn));
}

// What one round of the paired comparison measured: the rates of both
// sides over all their turns, and the writers' processor time.
struct PairedRound {
    double with_rate = 0, without_rate = 0;
    double with_writer = 0, without_writer = 0;  // seconds over all turns
    int64_t dropped = 0;
};

// One round: both sides forked afresh (the side forked first alternates
// from round to round), warmed up, then taking turns with, without,
// without, with, ... until each has timed its records.
PairedRound paired_round(const Options& opt, const std::string& tpl, const std::string& run_dir,
                         Mix mix, int round) {
    struct Side {
        pid_t pid = -1;
        int fd = -1;
    } sides[2];
    fflush(nullptr);
    for (int n = 0; n < 2; ++n) {
        int k = (n + round) % 2;  // 0: with the counts, 1: without
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair failed");
        pid_t pid = fork();
        if (pid < 0) die("fork failed");
        if (pid == 0) {
            close(pair[0]);
            if (n == 1) close(sides[1 - k].fd);
            paired_side(opt, tpl, run_dir + (k == 0 ? "/with" : "/without"), k == 1, mix, pair[1]);
        }
        close(pair[1]);
        sides[k] = Side{pid, pair[0]};
    }
    for (Side& side : sides) {
        char ready = 0;
        if (!receive_message(side.fd, &ready, 1) || ready != 'r') die("a side failed its warm-up");
    }
    auto take_turn = [&](int k) {
        char order = 't';
        send_message(sides[k].fd, &order, 1);
        TurnResult turn;
        if (!receive_message(sides[k].fd, &turn, sizeof turn)) die("a side failed in its turn");
        return turn;
    };
    PairedRound r;
    double seconds[2] = {0, 0};
    double writer[2] = {0, 0};
    int quads = paired_quads(opt);
    for (int q = 0; q < quads; ++q) {
        for (int k : {0, 1, 1, 0}) {
            TurnResult turn = take_turn(k);
            seconds[k] += turn.seconds;
            writer[k] += turn.writer_seconds;
            r.dropped += turn.dropped;
        }
    }
    for (Side& side : sides) {
        char stop = 'q';
        send_message(side.fd, &stop, 1);
        close(side.fd);
        int status = 0;
        if (waitpid(side.pid, &status, 0) != side.pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            die("a side did not end cleanly");
    }
    double records = 2.0 * quads * opt.paired_turn;
    r.with_rate = records / seconds[0];
    r.without_rate = records / seconds[1];
    r.with_writer = writer[0];
    r.without_writer = writer[1];
    return r;
}

// The pipeline with the event list's counts against the pipeline without
// them, side by side, round after round of fresh process pairs: a process
// runs several percent faster or slower than its twin for its whole life,
// so only many independent pairs settle a difference of a few percent.
int compare_log_hours_paired(const Options& opt, const std::string& tpl, const std::string& run_dir,
                             const Mix& mix) {
    int quads = paired_quads(opt);
    const char* what = opt.paired_metrics ? "the metrics page served and scraped every second"
                       : opt.paired_export
                           ? (opt.export_face_log ? "the export's change tracking (face log too)"
                                                  : "the export's change tracking")
                           : "the face log's hour and group counts";
    printf(
        "face_ingest: the pipeline with and without %s, side by side in two processes on fresh "
        "empty databases, %d round(s); per round and side %d warm-up records, then %d turns of "
        "%d records (with, without, without, with, ...); %d%% unknown faces, %d known faces%s\n",
        what, opt.rounds, opt.warm, 2 * quads, opt.paired_turn, kUnknownPercent, kFaces,
        opt.paired_control ? "; control: nothing dropped on either side" : "");
    printf("%5s %14s %14s %7s %13s\n", "round", "with r/s", "without r/s", "ratio", "writer ratio");
    std::vector<double> ratios, writer_ratios;
    int64_t dropped = 0;
    for (int round = 0; round < opt.rounds; ++round) {
        PairedRound r = paired_round(opt, tpl, run_dir, mix, round);
        double ratio = r.with_rate / r.without_rate;
        double writer = r.with_writer > 0 ? r.without_writer / r.with_writer : 0;
        ratios.push_back(ratio);
        writer_ratios.push_back(writer);
        dropped += r.dropped;
        printf("%5d %14.0f %14.0f %7.3f %13.3f\n", round + 1, r.with_rate, r.without_rate, ratio,
               writer);
        fflush(stdout);
    }
    double mid, lo, hi, wmid, wlo, whi;
    median_interval(ratios, mid, lo, hi);
    median_interval(writer_ratios, wmid, wlo, whi);
    printf("rate with %s / rate without: %.3f, median of %zu rounds (95%% interval %.3f-%.3f)\n",
           opt.paired_metrics  ? "the page"
           : opt.paired_export ? "tracking"
                               : "the counts",
           mid, ratios.size(), lo, hi);
    printf(
        "the writer's processor time without / with: %.3f, median of %zu rounds (95%% interval "
        "%.3f-%.3f)\n",
        wmid, writer_ratios.size(), wlo, whi);
    if (dropped != 0) {
        printf("FAIL: %lld record(s) dropped\n", static_cast<long long>(dropped));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    // TLX_SQLITE_MEMSTATUS=off takes effect only before SQLite's first use,
    // which here is the benchmark's own.
    tlx::apply_sqlite_memstatus_setting();
    fs::create_directories(opt.dir + "/app");
    setenv("TLX_APP_DIR", (opt.dir + "/app").c_str(), 1);
    // The log sink is the host's choice; the benchmark measures the data
    // path, so lines go nowhere (and are not formatted) unless asked for.
    setenv("TLX_LOG", "none", 0);

    Mix mix;
    std::string tpl = empty_template(opt.dir);
    std::string run_dir = opt.dir + "/run";
    fs::create_directories(run_dir);
    if (!opt.face_triggers.empty()) return compare_face_triggers(opt, tpl, run_dir);
    for (int64_t size : opt.sizes) ensure_prefilled(opt.dir, tpl, size, mix);
    // Prefilled databases stay as made, with random uuids, whichever kind
    // the run's unknown faces get.
    if (opt.time_uuids) {
        setenv("TLX_UNKNOWN_UUID", "time", 1);
    } else {
        unsetenv("TLX_UNKNOWN_UUID");
    }
    if (opt.paired_turn > 0) return compare_log_hours_paired(opt, tpl, run_dir, mix);

    printf(
        "face_ingest: %d records per phase, %d round(s), %d%% unknown faces, %d cameras, "
        "%d known faces, %d-byte features, %s uuids for unknown faces, %s file cache, %s the face "
        "log's hour counts\n",
        opt.records, opt.rounds, kUnknownPercent, kCameras, kFaces, kFeatureBytes,
        opt.time_uuids ? "time-ordered" : "random", kOsCacheNames[static_cast<int>(opt.os_cache)],
        g_without_log_hours ? "without" : "with");
    if (opt.log_hours_ab)
        printf(
            "baseline columns: the pipeline without the face log's hour and group counts, and "
            "their "
            "triggers (--log-hours-ab)\n");
    printf("%12s %5s %14s %14s %7s %9s %10s %10s %9s %9s %8s %6s %6s\n", "log rows", "round",
           "pipeline r/s", "baseline r/s", "ratio", "rss0 MiB", "rss25 MiB", "rssEnd MiB",
           "walP MiB", "walB MiB", "dropped", "osP %", "osB %");
    struct Row {
        int64_t size;
        double pipe, base, ratio, ratio_lo, ratio_hi, stmts;
        long rss_0, rss_q, rss_e;
        int64_t wal_p, wal_b, dropped;
    };
    // Each size keeps its own database, record mix and visits. Rounds are the
    // outer loop, so every size runs in every round and drift of the
    // machine's speed over a run hits all sizes alike.
    struct SizeRun {
        Row row;
        std::string db;
        Mix mix;
        bool fresh = false;
        Added added;
        std::vector<double> pipe, base, ratios, slave_ratios, writer_ratios;
    };
    std::vector<SizeRun> runs(opt.sizes.size());
    int64_t dropped_total = 0;
    for (size_t i = 0; i < opt.sizes.size(); ++i) {
        SizeRun& s = runs[i];
        int64_t size = opt.sizes[i];
        s.row = Row{size, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        s.db = size > 0 ? prefill_path(opt.dir, size) : run_dir + "/retail.db";
        s.mix.time_uuids = opt.time_uuids;
        if (size > 0) {
            // Records carry on after the newest row of earlier runs, so visits
            // are not refused as older than the ones already stored.
            time_t newest = static_cast<time_t>(
                sql_int(s.db, "select max(UTC_TIMESTAMP) from FACE_RECOGNITION_LOG"));
            if (newest + 3600 > s.mix.clock) s.mix.clock = newest + 3600;
            s.added = Added::mark(s.db);
        }
        // Without --steady an empty database starts each phase afresh, so
        // most records open a face's first visit, and nothing warms up. With
        // it, the empty database is made once and grows through the rounds
        // while the visits go on, as on the prefilled ones. Those phases
        // each begin with untimed warm-up records on the same connection.
        s.fresh = size == 0 && !opt.steady;
        if (size == 0 && opt.steady) copy_db(tpl, s.db);
    }
    for (int round = 0; round < opt.rounds; ++round) {
        for (SizeRun& s : runs) {
            Mix& mix = s.mix;
            Result p, b, sl;
            std::vector<Gen> shared, shared_warm;
            if (s.fresh) {
                mix.reset_visits();
                // Comparing the counts, fresh phases warm up too (the same
                // records for both), so the known faces have their identity
                // rows before the timed ones, as in a long-running store.
                if (opt.log_hours_ab) shared_warm = generate(mix, opt.warm);
                shared = generate(mix, opt.records);
            }
            bool pipeline_first = round % 2 == 0;
            // With --slave the slave phase sits between the other two, which
            // swap places from round to round.
            int phases = opt.slave ? 3 : 2;
            for (int k = 0; k < phases; ++k) {
                bool slave = opt.slave && k == 1;
                int pk = opt.slave && k == 2 ? 1 : k;
                bool pipeline = slave || (pk == 0) == pipeline_first;
                if (!pipeline && opt.pipeline_only && !opt.log_hours_ab) continue;
                if (s.fresh) copy_db(tpl, s.db);
                if (opt.unlisted_history && s.row.size > 0) forget_faces(s.db);
                std::vector<Gen> warm = s.fresh ? shared_warm : generate(mix, opt.warm);
                std::vector<Gen> gens = s.fresh ? shared : generate(mix, opt.records);
                if (opt.os_cache == OsCache::cold || (round == 0 && k == 0))
                    set_os_cache(s.db, opt.os_cache);
                double held = os_cached_percent(s.db);
                Result& r = slave ? sl : pipeline ? p : b;
                if (pipeline) {
                    r = run_pipeline(s.db, mix, warm, gens, slave);
                } else if (opt.log_hours_ab) {
                    g_without_log_hours = true;
                    r = run_pipeline(s.db, mix, warm, gens);
                    g_without_log_hours = false;
                } else if (opt.cache_ab >= 0) {
                    const char* own = getenv("TLX_DB_CACHE_MIB");
                    std::string kept = own ? own : "";
                    setenv("TLX_DB_CACHE_MIB", std::to_string(opt.cache_ab).c_str(), 1);
                    r = run_pipeline(s.db, mix, warm, gens);
                    if (own)
                        setenv("TLX_DB_CACHE_MIB", kept.c_str(), 1);
                    else
                        unsetenv("TLX_DB_CACHE_MIB");
                } else {
                    r = run_baseline(s.db, mix, warm, gens);
                }
                r.os_cached = held;
                if (s.fresh && opt.keep && !slave)
                    copy_db(s.db, run_dir + (pipeline ? "/pipeline.db" : "/baseline.db"));
            }
            double ratio = b.rate > 0 ? p.rate / b.rate : 0;
            printf(
                "%12lld %5d %14.0f %14.0f %7.2f %9.1f %10.1f %10.1f %9.1f %9.1f %8lld %6.0f "
                "%6.0f\n",
                static_cast<long long>(s.row.size), round + 1, p.rate, b.rate, ratio,
                mib(p.rss_open_kib), mib(p.rss_quarter_kib), mib(p.rss_end_kib),
                mib(p.wal_max / 1024), mib(b.wal_max / 1024),
                static_cast<long long>(p.dropped + b.dropped), p.os_cached, b.os_cached);
            if (opt.log_hours_ab) {
                printf(
                    "%12lld %5d processor time per record: %.1f us with the counts, %.1f us "
                    "without; the writer's %.1f us and %.1f us\n",
                    static_cast<long long>(s.row.size), round + 1, p.cpu_us, b.cpu_us, p.writer_us,
                    b.writer_us);
                if (p.writer_us > 0) s.writer_ratios.push_back(b.writer_us / p.writer_us);
            }
            if (opt.slave) {
                printf(
                    "%12lld %5d slave mode %9.0f r/s, %5.2f of the pipeline, %lld sync objects, "
                    "%lld dropped\n",
                    static_cast<long long>(s.row.size), round + 1, sl.rate, sl.rate / p.rate,
                    static_cast<long long>(sl.sync_objects), static_cast<long long>(sl.dropped));
                s.slave_ratios.push_back(sl.rate / p.rate);
                s.row.dropped += sl.dropped;
                // Every face of the phase (warm-up, timed, sentinel) is
                // valid and accepted, so each has its object; identical
                // texts are stored once.
                if (sl.sync_objects == 0) {
                    printf("FAIL: no sync objects stored in slave mode\n");
                    return 1;
                }
            }
            fflush(stdout);
            s.pipe.push_back(p.rate);
            s.base.push_back(b.rate);
            s.ratios.push_back(ratio);
            Row& row = s.row;
            row.stmts = b.statements_per_record;
            row.rss_0 = std::max(row.rss_0, p.rss_open_kib);
            row.rss_q = std::max(row.rss_q, p.rss_quarter_kib);
            row.rss_e = std::max(row.rss_e, p.rss_end_kib);
            row.wal_p = std::max(row.wal_p, p.wal_max);
            row.wal_b = std::max(row.wal_b, b.wal_max);
            row.dropped += p.dropped + b.dropped;
            // Without --steady a prefilled database goes back to its size after
            // every round, so each round measures the size it names.
            if (s.row.size > 0 && !opt.steady) s.added.remove(s.db);
        }
    }
    std::vector<Row> rows;
    for (SizeRun& s : runs) {
        // A prefilled database goes back to its prefilled rows, so every run
        // measures the size it names.
        if (s.row.size > 0) s.added.remove(s.db);
        s.row.pipe = median(s.pipe);
        s.row.base = median(s.base);
        s.row.ratio = median(s.ratios);
        s.row.ratio_lo = *std::min_element(s.ratios.begin(), s.ratios.end());
        s.row.ratio_hi = *std::max_element(s.ratios.begin(), s.ratios.end());
        dropped_total += s.row.dropped;
        rows.push_back(s.row);
    }
    printf("\nmedians over rounds\n");
    printf("%12s %14s %14s %7s %11s %10s %9s %10s %10s %9s %9s %8s\n", "log rows", "pipeline r/s",
           "baseline r/s", "ratio", "ratio range", "stmts/rec", "rss0 MiB", "rss25 MiB",
           "rssEnd MiB", "walP MiB", "walB MiB", "dropped");
    for (const Row& r : rows)
        printf(
            "%12lld %14.0f %14.0f %7.2f %5.2f-%5.2f %10.1f %9.1f %10.1f %10.1f %9.1f %9.1f %8lld\n",
            static_cast<long long>(r.size), r.pipe, r.base, r.ratio, r.ratio_lo, r.ratio_hi,
            r.stmts, mib(r.rss_0), mib(r.rss_q), mib(r.rss_e), mib(r.wal_p / 1024),
            mib(r.wal_b / 1024), static_cast<long long>(r.dropped));
    if (opt.log_hours_ab)
        for (SizeRun& s : runs)
            if (!s.writer_ratios.empty())
                printf(
                    "%lld rows: the writer's processor time per record without the counts is "
                    "%.3f of the time with them (median of %zu rounds)\n",
                    static_cast<long long>(s.row.size), median(s.writer_ratios),
                    s.writer_ratios.size());
    if (rows.size() > 1 && rows.front().size == 0 && rows.front().pipe > 0)
        printf("pipeline at %lld rows: %.0f%% of its empty-database rate%s\n",
               static_cast<long long>(rows.back().size),
               100.0 * rows.back().pipe / rows.front().pipe,
               opt.steady ? " (same mix on both)"
                          : " (fresh empty database, most records a first visit; --steady "
                            "compares the same mix)");
    if (opt.slave)
        for (SizeRun& s : runs)
            printf(
                "slave mode at %lld rows: %.0f%% of the master-less pipeline's rate (median "
                "over %zu rounds, %.2f-%.2f)\n",
                static_cast<long long>(s.row.size), 100.0 * median(s.slave_ratios),
                s.slave_ratios.size(),
                *std::min_element(s.slave_ratios.begin(), s.slave_ratios.end()),
                *std::max_element(s.slave_ratios.begin(), s.slave_ratios.end()));
    printf("peak RSS (VmHWM): %.1f MiB\n", mib(status_kib("VmHWM:")));
    if (dropped_total != 0) {
        printf("FAIL: %lld record(s) dropped\n", static_cast<long long>(dropped_total));
        return 1;
    }
    return 0;
}
