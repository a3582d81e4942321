// Report benchmark: `tallyra report` on years of summaries. Builds (or
// reuses) a database whose summary_hour holds every camera, opening hour,
// age band and gender of every day (summary_day and summary_month summed
// from it), then times the host program's report read whole by one
// connection and read in rowid ranges by several, and compares the two
// outputs byte for byte.
//
//   tlx_bench_report [--quick] [--data-dir DIR] [--days N] [--cameras N]
//                    [--repeat R] [--cli PATH]
//
// Exits 1 when a run fails or the two outputs differ; never on speed.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/provisioning/provisioning.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Times a report command run as a child process on a generated SQLite database and checks that two
// ways of reading it print the same bytes. parse settles the options, main calls fill when no
// database of that size exists yet, and report is then run several times per mode for median
// times. The modes differ in one environment variable, which main sets before the fork so that the
// child inherits it. Output passes through one scratch file that the next run overwrites, so runs
// must follow one another.
constexpr int kFirstHour = 9, kLastHour = 20;  // twelve opening hours
constexpr int kAges = 9, kGenders = 2;

[[noreturn]] void die(const char* what, const char* detail = "") {
    fprintf(stderr, "report: %s %s\n", what, detail);
    exit(1);
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    // On failure err holds SQLite's message; it is not freed because die ends the process.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(sql, err ? err : "");
}

struct Options {
    std::string dir = "/tmp/tallyra-bench";
    // The defaults give 1095 days x 12 hours x 16 cameras x 9 ages x 2 genders = 3784320 hour
    // rows; --quick gives 30 x 12 x 4 x 9 x 2 = 25920.
    int days = 1095;
    int cameras = 16;
    int repeat = 3;
    // Empty means that parse derives the path from argv[0].
    std::string cli;
    bool quick = false;
};

Options parse(int argc, char** argv) {
    Options o;
    // These record explicit settings, so --quick replaces defaults alone, wherever it stands among
    // the arguments.
    bool days_set = false, cameras_set = false, repeat_set = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the value it returns, so the loop does not then read that value as an
        // option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after", a.c_str());
            return argv[++i];
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--data-dir") {
            o.dir = value();
        } else if (a == "--days") {
            o.days = atoi(value().c_str());
            days_set = true;
        } else if (a == "--cameras") {
            o.cameras = atoi(value().c_str());
            cameras_set = true;
        } else if (a == "--repeat") {
            o.repeat = atoi(value().c_str());
            repeat_set = true;
        } else if (a == "--cli") {
            o.cli = value();
        } else {
            die("unknown option", a.c_str());
        }
    }
    if (o.quick) {
        if (!days_set) o.days = 30;
        if (!cameras_set) o.cameras = 4;
        if (!repeat_set) o.repeat = 1;
    }
    // atoi gives 0 for text that is not a number, so such input for these three options ends here
    // too.
    if (o.days < 1 || o.cameras < 1 || o.cameras > 16 || o.repeat < 1)
        die("days and repeat must be positive, cameras 1 to 16");
    if (o.cli.empty())
        o.cli = (fs::path(argv[0]).parent_path().parent_path() / "cli" / "tallyra").string();
    return o;
}

// Every camera, hour, age band and gender of every day from 2024-01-01 on,
// with figures from a fixed stream; sales in cents.
void fill(const std::string& path, const Options& o) {
    // Must come first: the inserts below rely on summary tables that this function does not create
    // itself.
    tlx::tlx_restore_org_db(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot open", path.c_str());
    // SQLite cannot switch to WAL inside a transaction, so this precedes begin.
    exec(db, "pragma journal_mode=wal");
    // One transaction spans the inserts and both roll-ups, which avoids a commit per row.
    exec(db, "begin");
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "insert into summary_hour(device_id, cam_idx, date_time, dim_hour, dim_weekday, dim_age, "
        "dim_gender, sum_stay_min, sum_face, sum_visitor, sum_amount, sum_transaction_count, "
        "sum_shopping_time_min, sum_shopping_count) values('bench', ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?)";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db));
    // A xorshift state must not be zero, or it would stay zero. Starting from the same value makes
    // equal options give equal figures.
    uint64_t x = 88172645463325252ull;
    auto next = [&](int n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder is taken before narrowing, which keeps the result in 0 to n - 1; narrowing
        // first could make it negative.
        return static_cast<int>(x % static_cast<uint64_t>(n));
    };
    for (int d = 0; d < o.days; ++d) {
        struct tm day {};
        day.tm_year = 124;
        day.tm_mon = 0;
        // Runs past the end of January on purpose: timegm normalizes it, so d = 31 gives January
        // 32, which becomes February 1.
        day.tm_mday = 1 + d;
        day.tm_hour = 12;
        // Called for its side effect on day: it also fills tm_wday, which is stored as
        // dim_weekday.
        timegm(&day);
        char date[32];
        strftime(date, sizeof date, "%Y-%m-%d 00:00:00", &day);
        for (int hour = kFirstHour; hour <= kLastHour; ++hour)
            for (int cam = 0; cam < o.cameras; ++cam)
                for (int age = 0; age < kAges; ++age)
                    for (int gender = 0; gender < kGenders; ++gender) {
                        int visitors = next(10);
                        // In the order of the statement's parameters. The zeros at 1 and 9 hold
                        // the places of the date and the amount, bound separately below. Braced
                        // initializers run left to right, so the order of the random draws is
                        // fixed.
                        int values[] = {cam,        0,        hour,     day.tm_wday, age,
                                        gender + 1, next(60), visitors, visitors,    0,
                                        next(4),    next(30), next(4)};
                        for (int i = 0; i < 13; ++i) {
                            if (i == 1) {
                                // Parameters count from 1, so slot 1 is parameter 2. SQLITE_STATIC
                                // makes no copy: date must stay unchanged until the step.
                                sqlite3_bind_text(st, 2, date, -1, SQLITE_STATIC);
                            } else if (i == 9) {
                                // Draws 0 to 19999 cents: 12345 is stored as 123.45.
                                sqlite3_bind_double(st, 10, next(20000) / 100.0);
                            } else {
                                sqlite3_bind_int(st, i + 1, values[i]);
                            }
                        }
                        if (sqlite3_step(st) != SQLITE_DONE) die("insert", sqlite3_errmsg(db));
                        sqlite3_reset(st);
                    }
    }
    sqlite3_finalize(st);
    // Leaving dim_hour out of the grouping folds twelve hour rows into one day row.
    exec(db,
         "insert into summary_day(device_id, cam_idx, date_time, dim_weekday, dim_age, "
         "dim_gender, sum_stay_min, sum_face, sum_visitor, sum_amount, sum_transaction_count, "
         "sum_shopping_time_min, sum_shopping_count) select device_id, cam_idx, date_time, "
         "dim_weekday, dim_age, dim_gender, sum(sum_stay_min), sum(sum_face), sum(sum_visitor), "
         "sum(sum_amount), sum(sum_transaction_count), sum(sum_shopping_time_min), "
         "sum(sum_shopping_count) from summary_hour group by device_id, cam_idx, date_time, "
         "dim_weekday, dim_age, dim_gender");
    // The quarter uses integer division: month 3 gives 5 / 3 = 1, month 4 gives 6 / 3 = 2. The
    // group by numbers are the first seven selected columns.
    exec(db,
         "insert into summary_month(device_id, cam_idx, dim_year, dim_month, dim_quarter, "
         "dim_age, dim_gender, sum_stay_min, sum_face, sum_visitor, sum_amount, "
         "sum_transaction_count, sum_shopping_time_min, sum_shopping_count) select device_id, "
         "cam_idx, cast(substr(date_time, 1, 4) as int), cast(substr(date_time, 6, 2) as int), "
         "(cast(substr(date_time, 6, 2) as int) + 2) / 3, dim_age, dim_gender, "
         "sum(sum_stay_min), sum(sum_face), sum(sum_visitor), sum(sum_amount), "
         "sum(sum_transaction_count), sum(sum_shopping_time_min), sum(sum_shopping_count) from "
         "summary_day group by 1, 2, 3, 4, 5, 6, 7");
    exec(db, "commit");
    // Moves the committed pages into the main file and empties the log, so the timed runs do not
    // start with a large WAL to read through. It has to follow the commit.
    exec(db, "pragma wal_checkpoint(truncate)");
    sqlite3_close(db);
}

struct Run {
    double real = 0, cpu = 0;
    std::string out;
};

// One report run: wall time, the child's processor time, its output.
Run report(const Options& o, const std::string& db, const std::string& out_path) {
    // Text still buffered at the fork would be copied into the child and printed a second time
    // when freopen flushes it.
    fflush(stdout);
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        if (freopen(out_path.c_str(), "w", stdout) == nullptr) _exit(127);
        execl(o.cli.c_str(), o.cli.c_str(), "report", "--db", db.c_str(),
              static_cast<char*>(nullptr));
        // Reached when execl fails. _exit skips the parent's exit handlers and buffers, and the
        // nonzero status makes the parent die.
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    // wait4 reports the usage of this child rather than a total over earlier runs.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("tallyra report failed:", o.cli.c_str());
    Run r;
    // Taken before the output is read back, so it covers process start and the report but not this
    // program's own file reading.
    r.real = std::chrono::duration<double>(Clock::now() - t0).count();
    // Adds user and system time over the child's threads, so it can exceed the wall time.
    r.cpu =
        ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::ifstream in(out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    r.out = ss.str();
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Needs a non-empty list, which repeat >= 1 ensures. An even count takes the upper middle: of
    // 1, 2, 3, 4 it returns 3.
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    // Checked before the database is built, so a wrong path fails at once.
    if (access(opt.cli.c_str(), X_OK) != 0) die("no host program at", opt.cli.c_str());
    fs::create_directories(opt.dir);
    // The final 0 keeps a value the caller has already set.
    setenv("TLX_LOG", "none", 0);
    // Days and cameras are the options that shape the data, so they name the file. After a change
    // to fill, delete old files, or they are reused as they are.
    std::string db = opt.dir + "/report-" + std::to_string(opt.days) + "d-" +
                     std::to_string(opt.cameras) + "c.db";
    if (!fs::exists(db)) {
        auto t0 = Clock::now();
        fill(db, opt);
        fprintf(stderr, "report: made %s in %.0f s\n", db.c_str(),
                std::chrono::duration<double>(Clock::now() - t0).count());
    }
    long long rows = 0;
    {
        sqlite3* h = nullptr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(h, "select count(*) from summary_hour", -1, &st, nullptr) !=
                SQLITE_OK)
            die("cannot read", db.c_str());
        if (sqlite3_step(st) == SQLITE_ROW) rows = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(h);
    }
    printf("report: %s, %d days, %d cameras, %lld summary_hour rows, %u processors\n", db.c_str(),
           opt.days, opt.cameras, rows, std::thread::hardware_concurrency());
    // Read whole: a reader's least share above any table. In rowid ranges:
    // the program's own share, or in the quick mode one small enough for
    // its small table.
    const struct {
        const char* name;
        const char* rows_per_reader;
    } modes[] = {{"one connection", "9223372036854775807"},
                 {"rowid ranges", opt.quick ? "2000" : nullptr}};
    printf("%-16s %10s %10s %10s %8s\n", "reading", "real s", "cpu s", "lines", "same");
    std::string first_out;
    bool all_same = true;
    for (const auto& m : modes) {
        if (m.rows_per_reader != nullptr) {
            setenv("TLX_REPORT_ROWS_PER_READER", m.rows_per_reader, 1);
        } else {
            // Clears a value inherited from the caller too, so the child falls back to its own
            // default.
            unsetenv("TLX_REPORT_ROWS_PER_READER");
        }
        std::vector<double> real, cpu;
        std::string out;
        for (int k = 0; k < opt.repeat; ++k) {
            Run r = report(opt, db, opt.dir + "/report.out");
            real.push_back(r.real);
            cpu.push_back(r.cpu);
            out = r.out;
        }
        // The first mode becomes the reference, so its own row reads yes; the second row carries
        // the real comparison.
        if (first_out.empty()) first_out = out;
        bool same = out == first_out;
        all_same = all_same && same;
        printf("%-16s %10.2f %10.2f %10zu %8s\n", m.name, median(real), median(cpu),
               static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), same ? "yes" : "NO");
        fflush(stdout);
    }
    unsetenv("TLX_REPORT_ROWS_PER_READER");
    fs::remove(opt.dir + "/report.out");
    if (!all_same) {
        printf("FAIL: the report read in ranges differs from the report read whole\n");
        return 1;
    }
    return 0;
}
