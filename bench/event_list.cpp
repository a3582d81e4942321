// Event-list benchmark: tlx2_face_event_list against the joined query it
// replaced (tests/support/event_list_reference.h), on a face log prefilled
// by the face-ingest benchmark (prefill-N.db in its data directory, made by
// running it when missing), in the same run on the same database. Each case
// is timed as the management interface meets it: the count and one page of
// 10 events, whole history or one day, without or with a name or group
// filter, at the first, the middle and the last page. The results of both
// forms are compared whole; a difference fails the run.
//
//   tlx_bench_event_list [--quick] [--data-dir DIR] [--rows N] [--repeat R]
//                        [--cases TEXT] [--pages first,middle,last] [--no-joined]
//                        [--tail N]
//
// --cases runs only the cases whose name contains TEXT, --pages only the
// pages named (the joined query takes minutes a page at 10M rows);
// --no-joined times the new form alone, without comparing. --tail N adds
// copies of the last N face log rows after the open, through another
// connection, so no count holds them and every list reads them back by
// ROWID (as it reads the rows the writer has not counted yet); they are
// deleted again at the end.
// The first open of a prefilled database adds the face log's hour counts;
// that one-time cost is printed. Exits 1 when a run fails or the
// forms differ; never on speed.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/provisioning/provisioning.h"
#include "support/event_list_reference.h"
#include "tallyra.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFaces = 10000;  // the face-ingest mix's known faces

[[noreturn]] void die(const char* what, const char* detail = "") {
    fprintf(stderr, "event_list: %s %s\n", what, detail);
    exit(1);
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(sql, err ? err : "");
}

int64_t one_int(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db));
    int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    return v;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string face_uuid(int i) {
    char uuid[40];
    snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", i, i * 7919);
    return uuid;
}

// The face-ingest mix's known faces as enrolled faces: FACE_DATA in groups
// 0-3 and a name each, a first and a last name of 20 and 25 and the face's
// number ("Joanna Falk (Person 00042)"): "ann" is in four of the first
// names, a fifth of the faces. Identity rows there already are kept; names
// are set anew.
void add_identities(sqlite3* db) {
    exec(db, "begin");
    sqlite3_stmt* fd = nullptr;
    sqlite3_stmt* fx = nullptr;
    sqlite3_prepare_v2(db,
                       "insert or ignore into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, "
                       "GENDER, UPDATE_TIME, FACE_GROUP) values('00000000-5150-2468-0000-"
                       "000000000000', ?, ?, 30, 1, '2024-01-01 00:00:00', ?)",
                       -1, &fd, nullptr);
    sqlite3_prepare_v2(db,
                       "insert into FACE_EXTRA_DATA(FACE_UUID, ID, ID2, NAME) values(?, ?, '', "
                       "?) on conflict(FACE_UUID) do update set NAME = excluded.NAME",
                       -1, &fx, nullptr);
    if (fd == nullptr || fx == nullptr) die("identity statements", sqlite3_errmsg(db));
    for (int i = 0; i < kFaces; ++i) {
        static const char* const first[] = {"Anna",  "Hannah", "Joanna", "Annika", "Brian",
                                            "Carla", "Dmitri", "Elena",  "Felix",  "Greta",
                                            "Hugo",  "Ines",   "Jonas",  "Karin",  "Liam",
                                            "Mara",  "Nils",   "Olga",   "Pavel",  "Rita"};
        static const char* const last[] = {
            "Berg", "Costa", "Dahl",  "Eder",  "Falk",   "Gross", "Holm",  "Ivers", "Jung",
            "Koch", "Lund",  "Moser", "Nagel", "Ott",    "Pohl",  "Quist", "Roth",  "Stein",
            "Thal", "Ulm",   "Vogt",  "Wolf",  "Xander", "Yeo",   "Zorn"};
        char name[64], id[16];
        std::string uuid = face_uuid(i);
        snprintf(name, sizeof name, "%s %s (Person %05d)", first[i % 20], last[i / 20 % 25], i);
        snprintf(id, sizeof id, "ID-%d", i);
        sqlite3_reset(fd);
        sqlite3_bind_int(fd, 1, i + 1);
        sqlite3_bind_text(fd, 2, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fd, 3, std::to_string(i % 4).c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(fd) != SQLITE_DONE) die("FACE_DATA", sqlite3_errmsg(db));
        sqlite3_reset(fx);
        sqlite3_bind_text(fx, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fx, 2, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(fx, 3, name, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(fx) != SQLITE_DONE) die("FACE_EXTRA_DATA", sqlite3_errmsg(db));
    }
    sqlite3_finalize(fd);
    sqlite3_finalize(fx);
    exec(db, "commit");
}

// The identity rows above are written here, not through the library: the
// event list's group counts (when the database has them) are told, as the
// library's own identity writes do. A no-op for faces already listed.
void regroup_identities(const std::string& path) {
    tlx::CppSQLite3DB db;
    db.open(path.c_str());
    db.setBusyTimeout(5000);
    if (!tlx::face_log_hours_ready(db)) return;
    tlx::DbTransaction txn(db, "begin immediate transaction");
    for (int i = 0; i < kFaces; ++i) tlx::regroup_face(db, face_uuid(i));
    txn.commit();
}

struct Case {
    std::string what;
    int32_t start, end;  // end 0: the default end
    uint32_t flags;
    std::string keyword;
    int32_t group;
};

FaceEventFilter filter_of(const Case& c, int32_t offset, int32_t limit) {
    FaceEventFilter f;
    memset(&f, 0, sizeof f);
    f.time_start = c.start;
    f.time_end = c.end;
    f.flags = c.flags;
    f.group = c.group;
    snprintf(f.keyword, sizeof f.keyword, "%s", c.keyword.c_str());
    f.offset = offset;
    f.limit = limit;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Options {
    std::string dir = "/tmp/tallyra-bench";
    int64_t rows = 10000000;
    int repeat = 3;
    std::string cases;  // empty: all
    std::string pages = "first,middle,last";
    bool joined = true;
    int64_t tail = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    bool rows_set = false, repeat_set = false, quick = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after", a.c_str());
            return argv[++i];
        };
        if (a == "--quick") {
            quick = true;
        } else if (a == "--data-dir") {
            o.dir = value();
        } else if (a == "--rows") {
            o.rows = atoll(value().c_str());
            rows_set = true;
        } else if (a == "--cases") {
            o.cases = value();
        } else if (a == "--pages") {
            o.pages = value();
        } else if (a == "--tail") {
            o.tail = atoll(value().c_str());
        } else if (a == "--no-joined") {
            o.joined = false;
        } else if (a == "--repeat") {
            o.repeat = atoi(value().c_str());
            repeat_set = true;
        } else {
            die("unknown option", a.c_str());
        }
    }
    if (quick) {
        if (!rows_set) o.rows = 20000;
        if (!repeat_set) o.repeat = 1;
    }
    if (o.rows < 1 || o.repeat < 1) die("rows and repeat must be positive");
    return o;
}

// Makes the prefilled database with the face-ingest benchmark beside this
// program, so both measure the same face log.
void ensure_prefill(const char* argv0, const Options& o, const std::string& db) {
    if (fs::exists(db)) return;
    std::string ingest = (fs::path(argv0).parent_path() / "tlx_bench_face_ingest").string();
    std::string cmd = "'" + ingest + "' --data-dir '" + o.dir + "' --sizes " +
                      std::to_string(o.rows) +
                      " --records 1 --warm 0 --rounds 1 --os-cache keep > /dev/null";
    fprintf(stderr, "event_list: %s\n", cmd.c_str());
    if (system(cmd.c_str()) != 0 || !fs::exists(db)) die("prefill failed for", db.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    fs::create_directories(opt.dir + "/app");
    setenv("TLX_APP_DIR", (opt.dir + "/app").c_str(), 1);
    setenv("TLX_LOG", "none", 0);
    std::string path = opt.dir + "/prefill-" + std::to_string(opt.rows) + ".db";
    ensure_prefill(argv[0], opt, path);

    sqlite3* ref = nullptr;
    if (sqlite3_open(path.c_str(), &ref) != SQLITE_OK) die("cannot open", path.c_str());
    sqlite3_busy_timeout(ref, 5000);
    add_identities(ref);
    regroup_identities(path);

    auto t0 = Clock::now();
    void* handle = tlx2_open_db(path.c_str());
    if (handle == nullptr) die("tlx2_open_db failed on", path.c_str());
    double open_ms = ms_since(t0);

    int64_t tail_after = 0;
    if (opt.tail > 0) {
        tail_after = one_int(ref, "select max(ROWID) from FACE_RECOGNITION_LOG");
        std::string sql =
            "insert into FACE_RECOGNITION_LOG select * from FACE_RECOGNITION_LOG where ROWID > " +
            std::to_string(tail_after - opt.tail);
        exec(ref, sql.c_str());
    }
    int64_t rows = one_int(ref, "select count(*) from FACE_RECOGNITION_LOG");
    int32_t first =
        static_cast<int32_t>(one_int(ref, "select min(UTC_TIMESTAMP) from FACE_RECOGNITION_LOG"));
    int32_t last =
        static_cast<int32_t>(one_int(ref, "select max(UTC_TIMESTAMP) from FACE_RECOGNITION_LOG"));
    // A day in the middle of the history, from local midnight.
    time_t mid = first + (last - first) / 2;
    struct tm day;
    localtime_r(&mid, &day);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    int32_t day_start = static_cast<int32_t>(mktime(&day));
    int32_t day_end = day_start + 86400;
    // Thirty days around it.
    int32_t month_start = day_start - 15 * 86400;
    int32_t month_end = day_start + 15 * 86400;

    printf(
        "event_list: %s, %lld face log rows, %d known faces in groups 0-3, pages of 10; "
        "first open %.0f ms (adds the hour counts once); %lld of them not counted\n",
        path.c_str(), static_cast<long long>(rows), kFaces, open_ms,
        static_cast<long long>(opt.tail));
    const Case cases[] = {
        {"whole history", first, 0, 0, "", 0},
        {"one day", day_start, day_end, 0, "", 0},
        {"name 'Person 0001'", first, 0, TLX_EVENT_FILTER_NAME, "Person 0001", 0},
        {"group 1", first, 0, TLX_EVENT_FILTER_GROUP, "", 1},
        {"group 10000", first, 0, TLX_EVENT_FILTER_GROUP, "", 10000},
        {"one day, group 1", day_start, day_end, TLX_EVENT_FILTER_GROUP, "", 1},
        {"name 'ann'", first, 0, TLX_EVENT_FILTER_NAME, "ann", 0},
        {"name 'ann', group 3", first, 0, TLX_EVENT_FILTER_NAME | TLX_EVENT_FILTER_GROUP, "ann", 3},
        {"month, name 'ann'", month_start, month_end, TLX_EVENT_FILTER_NAME, "ann", 0},
        {"one day, name 'ann'", day_start, day_end, TLX_EVENT_FILTER_NAME, "ann", 0},
    };
    printf("%-24s %-6s %10s %10s %12s %10s %12s %9s %5s\n", "case", "page", "total", "offset",
           "joined ms", "new 1st ms", "new ms", "speed-up", "same");
    bool all_same = true;
    double worst_ms = 0, least_speedup = 1e9;
    for (const Case& c : cases) {
        if (c.what.find(opt.cases) == std::string::npos) continue;
        int32_t end = c.end == 0 ? 1924991999 : c.end;
        // The pages' offsets from the new form's count; each page's
        // comparison checks that count against the joined query's.
        FaceEventFilter probe = filter_of(c, 0, 0);
        FaceEventList* counted = nullptr;
        if (tlx2_face_event_list(handle, &probe, &counted) != TLX_OK) die("event list failed");
        int32_t total = counted->total_count;
        tlx2_face_event_list_free(counted);
        const struct {
            const char* name;
            int32_t offset;
        } pages[] = {{"first", 0}, {"middle", total / 2}, {"last", total > 10 ? total - 10 : 0}};
        for (const auto& p : pages) {
            if (opt.pages.find(p.name) == std::string::npos) continue;
            FaceEventFilter f = filter_of(c, p.offset, 10);
            auto r0 = Clock::now();
            tlx_reference::List want;
            if (opt.joined)
                want = tlx_reference::event_list(ref, c.start, end, c.flags, c.keyword, c.group,
                                                 p.offset, 10);
            double ref_ms = opt.joined ? ms_since(r0) : 0;
            std::vector<double> times;
            bool same = want.ok || !opt.joined;
            for (int k = 0; k < opt.repeat; ++k) {
                FaceEventList* list = nullptr;
                auto n0 = Clock::now();
                int32_t rc = tlx2_face_event_list(handle, &f, &list);
                times.push_back(ms_since(n0));
                same =
                    same && rc == TLX_OK && (!opt.joined || tlx_reference::from_list(list) == want);
                tlx2_face_event_list_free(list);
            }
            double new_ms = median(times);
            all_same = all_same && same;
            worst_ms = std::max(worst_ms, new_ms);
            if (opt.joined) least_speedup = std::min(least_speedup, ref_ms / new_ms);
            printf("%-24s %-6s %10d %10d %12.1f %10.2f %12.2f %8.0fx %5s\n", c.what.c_str(), p.name,
                   total, p.offset, ref_ms, times.front(), new_ms,
                   opt.joined ? ref_ms / new_ms : 0.0,
                   !opt.joined ? "-"
                   : same      ? "yes"
                               : "NO");
            fflush(stdout);
        }
    }
    printf("slowest page %.2f ms, least speed-up %.0fx\n", worst_ms, least_speedup);
    tlx2_close_db(handle);
    if (tail_after > 0) {
        std::string sql =
            "delete from FACE_RECOGNITION_LOG where ROWID > " + std::to_string(tail_after);
        exec(ref, sql.c_str());
    }
    sqlite3_close(ref);
    if (!all_same) {
        printf("FAIL: the new form and the joined query differ\n");
        return 1;
    }
    return 0;
}
