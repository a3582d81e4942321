// Export benchmark: rows per second copied into PostgreSQL from a master
// holding the roll-ups of many shops, against a server started for the run
// (the tests' own fixture: a fresh cluster on a loopback port).
//
//   tlx_bench_export [--quick] [--shops N] [--days N] [--data-dir DIR]
//
// The master's database gets, per shop and day, the visitor hours of four
// cameras over fourteen opening hours in ten age and gender classes, their
// days and months, three people counters' hours and days, and two queues'
// hours in their three row types: about 750 rows per shop and day. Then:
// the first pass (every table copied whole), a pass after 1% of the hour
// rows changed (late records), and a pass with nothing changed. The ingest
// cost of the change tracking is measured by tlx_bench_face_ingest
// --export-paired.
//
// Exits 1 when a pass fails; never on speed.
#include "export/export.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/util/util.h"
#include "records/summary/face_summary.h"
#include "support/pg_server.h"
#include "support/support.h"
#include "tallyra.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "export bench: %s\n", what.c_str());
    exit(1);
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
        die(std::string(sql) + ": " + (err ? err : "?"));
}

struct Stmt {
    sqlite3_stmt* st = nullptr;
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(st); }
    // Binds the texts and integers in order and runs the statement.
    template <typename... A>
    void run(A... args) {
        int i = 0;
        (bind(++i, args), ...);
        if (sqlite3_step(st) != SQLITE_DONE) die("insert failed");
        sqlite3_reset(st);
    }
    void bind(int i, const std::string& v) {
        sqlite3_bind_text(st, i, v.c_str(), -1, SQLITE_TRANSIENT);
    }
    void bind(int i, int v) { sqlite3_bind_int(st, i, v); }
    void bind(int i, double v) { sqlite3_bind_double(st, i, v); }
};

int64_t fill(const std::string& path, int shops, int days) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot open " + path);
    exec(db, "begin");
    Stmt hour(db,
              "insert into summary_hour(device_id, cam_idx, date_time, dim_hour, dim_weekday, "
              "dim_age, dim_gender, sum_stay_min, sum_face, sum_visitor, sum_amount, "
              "sum_transaction_count) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Stmt day(db,
             "insert into summary_day(device_id, cam_idx, date_time, dim_weekday, dim_age, "
             "dim_gender, sum_face, sum_visitor, sum_amount) values (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Stmt month(db,
               "insert or ignore into summary_month(device_id, cam_idx, dim_year, dim_month, "
               "dim_quarter, dim_age, dim_gender, sum_face) values (?, ?, 2024, ?, ?, ?, ?, ?)");
    Stmt pc_hour(db,
                 "insert into summary_people_counter_hour(device_id, cam_idx, counter_device_id, "
                 "date_time, dim_hour, dim_weekday, sum_in, sum_out) values (?, 0, ?, ?, ?, ?, ?, "
                 "?)");
    Stmt pc_day(db,
                "insert into summary_people_counter_day(device_id, cam_idx, counter_device_id, "
                "date_time, dim_weekday, sum_in, sum_out) values (?, 0, ?, ?, ?, ?, ?)");
    Stmt queue(db,
               "insert into summary_queue_hour(device_id, cam_idx, queue_idx, date_time, "
               "dim_hour, dim_weekday, dim_alarm_type, sum_count, sum_queue_length) values (?, 2, "
               "?, ?, ?, ?, ?, ?, ?)");
    int64_t rows = 0;
    for (int s = 0; s < shops; ++s) {
        char shop[40];
        snprintf(shop, sizeof shop, "shop-%04d", s);
        for (int d = 0; d < days; ++d) {
            int month_no = 1 + d / 28, mday = 1 + d % 28, wday = d % 7;
            char date[32];
            snprintf(date, sizeof date, "2024-%02d-%02d", month_no, mday);
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 10; ++k) {
                    int age = (k % 5) * 10 + 10, gender = 1 + k / 5;
                    for (int h = 9; h < 23; ++h) {
                        hour.run(std::string(shop), c, std::string(date), h, wday, age, gender,
                                 (h + k) * 3, h + k, h, 12.5 * k, k);
                        ++rows;
                    }
                    day.run(std::string(shop), c, std::string(date) + " 00:00:00", wday, age,
                            gender, 100 + k, 90 + k, 125.0 * k);
                    month.run(std::string(shop), c, month_no, (month_no + 2) / 3, age, gender,
                              3000);
                    rows += 2;
                }
            for (int pc = 0; pc < 3; ++pc) {
                std::string counter = std::to_string(101 + pc);
                for (int h = 9; h < 23; ++h) {
                    pc_hour.run(std::string(shop), counter, std::string(date), h, wday, 40 + h,
                                38 + h);
                    ++rows;
                }
                pc_day.run(std::string(shop), counter, std::string(date), wday, 700, 690);
                ++rows;
            }
            for (int q = 0; q < 2; ++q)
                for (int type = 0; type < 3; ++type)
                    for (int h = 9; h < 23; ++h) {
                        queue.run(std::string(shop), q, std::string(date), h, wday, type, 12, 40);
                        ++rows;
                    }
        }
    }
    // The month rows are inserted once per day; the rows stored count.
    rows = sqlite3_total_changes(db);
    exec(db, "commit");
    sqlite3_close(db);
    return rows;
}

double timed_pass(const tlx::ExportRequest& req, tlx::ExportCounts& c) {
    auto t0 = Clock::now();
    if (tlx::export_pass(req, &c) != 0) die("export pass failed");
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int shops = 50, days = 28;
    std::string dir = "/tmp/tallyra-bench-export";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--quick") {
            shops = 5;
            days = 7;
        } else if (a == "--shops") {
            shops = atoi(value().c_str());
        } else if (a == "--days") {
            days = atoi(value().c_str());
        } else if (a == "--data-dir") {
            dir = value();
        } else {
            die("unknown option " + a);
        }
    }
    if (shops < 1 || days < 1 || days > 28 * 12) die("shops and days must be positive");
    tlx::delete_tree(dir);
    tlx::make_folders(dir + "/app/DB");
    setenv("TLX_APP_DIR", (dir + "/app").c_str(), 1);
    setenv("TLX_LOG", "none", 0);
    std::string db = dir + "/app/DB/retail.db";
    if (tlx_open_dbU8(db.c_str()) != TLX_OK) die("engine open failed");
    tlx_close_db();
    auto f0 = Clock::now();
    int64_t rows = fill(db, shops, days);
    double fill_s = std::chrono::duration<double>(Clock::now() - f0).count();

    tlx_test::PgServer server;
    if (!server.missing().empty()) die(server.missing());
    if (!server.running()) die(server.error());
    tlx::ExportRequest req;
    req.db_path = db;
    req.url = server.url();
    printf("export: %d shops, %d days of roll-ups, %lld rows in the master (filled in %.1f s)\n",
           shops, days, static_cast<long long>(rows), fill_s);
    printf("%-34s %10s %9s %12s\n", "pass", "rows", "seconds", "rows/s");
    tlx::ExportCounts c;
    double s = timed_pass(req, c);
    printf("%-34s %10lld %9.2f %12.0f\n", "first (every table whole)",
           static_cast<long long>(c.rows), s, c.rows / s);
    {
        // Late records: one more face in every hundredth hour row, through
        // the engine's summary upsert (which notes the rows for the export).
        tlx::CppSQLite3DB h;
        h.open(db.c_str());
        struct Row {
            std::string device;
            int cam, hour, wday, age, gender;
            std::string date;
        };
        std::vector<Row> rows_due;
        {
            tlx::CppSQLite3Query q = h.execQuery(
                "select device_id, cam_idx, date_time, dim_hour, dim_weekday, dim_age, dim_gender "
                "from summary_hour where rowid % 100 = 0");
            for (; !q.eof(); q.nextRow())
                rows_due.push_back({q.getStringField(0), q.getIntField(1), q.getIntField(3),
                                    q.getIntField(4), q.getIntField(5), q.getIntField(6),
                                    q.getStringField(2)});
        }
        tlx::DbTransaction txn(h);
        for (const Row& r : rows_due) {
            struct tm t = {};
            int y = 0, m = 0, d = 0;
            sscanf(r.date.c_str(), "%d-%d-%d", &y, &m, &d);
            t.tm_year = y - 1900;
            t.tm_mon = m - 1;
            t.tm_mday = d;
            t.tm_hour = r.hour;
            t.tm_wday = r.wday;
            tlx::tlx_update_summary_hour_face(&h, r.device, r.cam, r.age, r.gender, 0, t, 0, 1, 0,
                                              0);
        }
        txn.commit();
    }
    s = timed_pass(req, c);
    printf("%-34s %10lld %9.2f %12.0f\n", "after 1% of the hour rows changed",
           static_cast<long long>(c.rows), s, c.rows / s);
    s = timed_pass(req, c);
    printf("%-34s %10lld %9.2f %12s\n", "nothing changed", static_cast<long long>(c.rows), s, "-");
    tlx::delete_tree(dir);
    // The server's fixture kept its program output in a folder of its own.
    tlx::delete_tree(tlx_test::app_dir());
    return 0;
}
