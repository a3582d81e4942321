// tallyra report: reads the engine's summary tables and prints, per day and
// per hour, the store's traffic, stay and shopping times, sales, people
// counts, heat map stops and alarms. A table that is missing or empty prints
// nothing for its group. --html also writes the page of html.cpp.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"

namespace tallyra_cli {

namespace {

using Row = std::function<void(sqlite3_stmt*)>;

// Runs a fixed statement over every row; a missing table is no error.
void each_row(sqlite3* db, const char* table, const char* sql, const Row& row) {
    // Asked before preparing, because SQLite cannot prepare a statement on an unknown table. An
    // absent table thus stays silent, while any other failure is printed.
    if (!table_exists(db, table)) return;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        fprintf(stderr, "tallyra report: cannot read %s: %s\n", table, sqlite3_errmsg(db));
        // After a failed prepare st is null, and finalizing null does nothing.
        sqlite3_finalize(st);
        return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
}

// SQLite returns a null pointer for a NULL column, which must not reach the std::string
// constructor, so it becomes an empty string. The text is copied, since SQLite's own buffer does
// not outlast the next step.
std::string text(sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// SQLite reads NULL as 0 here, so an empty sum adds nothing to a bucket.
int64_t num(sqlite3_stmt* st, int col) {
    return sqlite3_column_int64(st, col);
}

// The date part of a date_time value, whatever time text follows it.
std::string day_of(sqlite3_stmt* st, int col) {
    // "2024-03-05" and "2024-03-05 00:00:00" both give "2024-03-05" and so share a bucket. Text of
    // fewer than ten characters is kept whole.
    return text(st, col).substr(0, 10);
}

std::string month_key(sqlite3_stmt* st, int ycol, int mcol) {
    // The zero padding makes the map's text order the order of time as well: "2024-02" comes
    // before "2024-10", which "2024-2" would not.
    char buf[16];
    snprintf(buf, sizeof buf, "%04d-%02d", static_cast<int>(num(st, ycol)),
             static_cast<int>(num(st, mcol)));
    return buf;
}

// Serves both as the key of a bucket's stops and as the label printed for them, so one region must
// get the same text in every hour and day.
std::string region_label(sqlite3_stmt* st, int cam_col, int region_col) {
    return "cam " + std::to_string(num(st, cam_col)) + " region " +
           std::to_string(num(st, region_col));
}

// Counter device ids the engine derives for virtual counters: "V" and the
// counter's id.
bool is_virtual(const std::string& id) {
    // "V12" is virtual, while "V" alone, "v12" and "V12a" are not.
    if (id.size() < 2 || id[0] != 'V') return false;
    for (size_t i = 1; i < id.size(); ++i)
        if (id[i] < '0' || id[i] > '9') return false;
    return true;
}

// The face figures of a bucket: visitors, completed visits, stay and
// shopping minutes, shopping visits, sales and transactions, from column c on.
void add_face_sums(Bucket& b, sqlite3_stmt* st, int c) {
    // The seven columns must stand in this order from c on, and both kHourRows and TLX_FACE_SUMS
    // list them so. c equals the number of key columns before them: 1 for days, 2 for hours and
    // months.
    b.visitors += num(st, c);
    b.completed += num(st, c + 1);
    b.stay_min += num(st, c + 2);
    b.shopping_min += num(st, c + 3);
    b.shopping_count += num(st, c + 4);
    b.sales += sqlite3_column_double(st, c + 5);
    b.transactions += num(st, c + 6);
}

// Merges a bucket summed by one of the reader threads. A figure added to the overload above must
// be added here as well, or it would be lost whenever the hours are read in parallel.
void add_face_sums(Bucket& b, const Bucket& part) {
    b.visitors += part.visitors;
    b.completed += part.completed;
    b.stay_min += part.stay_min;
    b.shopping_min += part.shopping_min;
    b.shopping_count += part.shopping_count;
    b.sales += part.sales;
    b.transactions += part.transactions;
}

using HourBuckets = std::map<std::string, std::map<int, Bucket>>;

// Used as it stands for reading the whole table and with a where clause appended for a rowid
// range. It must therefore end where such a clause can follow.
constexpr const char* kHourRows =
    "select date_time, dim_hour, sum_visitor, sum_face, sum_stay_min, sum_shopping_time_min, "
    "sum_shopping_count, sum_amount, sum_transaction_count from summary_hour";

// Sums summary_hour rows into their day and hour, in one pass over the rows
// the statement gives: a group by would sort the whole table, years of
// hours from every camera and age and gender. Rows of one hour mostly follow
// each other, so the last bucket is kept.
void sum_hour_rows(sqlite3_stmt* st, HourBuckets& hours) {
    std::string last_day;
    int last_hour = -1;
    // Points into hours. Elements of a std::map stay where they are when others are inserted, so
    // the pointer remains good while the map grows.
    Bucket* bucket = nullptr;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        // Asked after sqlite3_column_text, so that the length belongs to the text form. For NULL
        // it is 0 and the day becomes an empty string.
        int n = sqlite3_column_bytes(st, 0);
        std::string day(t ? reinterpret_cast<const char*>(t) : "",
                        static_cast<size_t>(n < 10 ? n : 10));
        int hour = int(num(st, 1));
        // Looks the bucket up again when the day or the hour changes. Rows that jump back to an
        // earlier hour are still added correctly, because the lookup finds the bucket made before.
        if (bucket == nullptr || hour != last_hour || day != last_day) {
            bucket = &hours[day][hour];
            last_day = day;
            last_hour = hour;
        }
        add_face_sums(*bucket, st, 2);
    }
}

// Tables of years of hours are read in rowid ranges by several threads, each
// on a connection of its own, while the caller reads the other tables; the
// sums of the ranges are added in rowid order.
class HourReaders {
  public:
    // False when the table is small, or the machine has one processor: the
    // caller then reads it alone.
    bool start(sqlite3* db, const std::string& path) {
        // Apart: SQLite finds a lone min() or max() of the rowid at the
        // b-tree's end, but scans the table for both in one statement.
        int64_t lo = 0, hi = 0;
        // An empty table still returns one row, holding NULL. Both ends are then 0, the span is 1
        // and the table counts as small.
        if (!one(db, "select min(rowid) from summary_hour", lo) ||
            !one(db, "select max(rowid) from summary_hour", hi))
            return false;
        // hardware_concurrency may return 0 when the number is unknown. Raising that to 1 keeps n
        // between 1 and kMaxReaders.
        unsigned n = std::min(kMaxReaders, std::max(1u, std::thread::hardware_concurrency()));
        // The span counts rowids and not rows. Gaps in the numbering make the ranges unequal in
        // work, but the sums stay right.
        int64_t span = hi - lo + 1, least = rows_per_reader();
        // There must be enough for two readers. At 250,000 each, a span of 499,999 is left to the
        // caller and one of 500,000 gets two threads.
        if (n < 2 || span / 2 < least) return false;
        n = static_cast<unsigned>(std::min<int64_t>(n, span / least));
        // Sized before the first thread starts. Every reader writes to its own element, and
        // growing the vector later would move elements away under running threads.
        parts_.resize(n);
        // Holds char because std::vector<bool> packs its values into shared words, and readers
        // setting neighbouring flags would then race.
        ok_.assign(n, 0);
        sql_ = std::string(kHourRows) + " where rowid >= ? and rowid <= ?";
        for (unsigned k = 0; k < n; ++k) {
            // The ranges meet without a gap or an overlap. With lo 1, hi 10 and three readers they
            // are 1 to 3, 4 to 6 and 7 to 10. Taking hi for the last one keeps rounding from
            // losing rows.
            int64_t first = lo + span * k / n;
            int64_t last = k + 1 == n ? hi : lo + span * (k + 1) / n - 1;
            // The path and the bounds are copied into the thread, but this is captured as a
            // pointer. The object must stay in place until the threads are joined.
            threads_.emplace_back([this, path, k, first, last] { read(path, k, first, last); });
        }
        return true;
    }

    // Joins the readers; false (and nothing added) when one of them failed.
    bool finish(HourBuckets& hours) {
        // No lock guards parts_ and ok_. Joining first is what makes it right to read here what
        // the threads wrote.
        for (std::thread& t : threads_) t.join();
        // Emptied so that the destructor does not join the same threads again, which would throw.
        threads_.clear();
        // Every flag is checked before anything is merged. If a failure turned up halfway, the
        // parts already added would be counted a second time by the caller's own reading.
        for (char done : ok_)
            if (!done) return false;
        // A range border can fall inside an hour, leaving that hour in two parts. Adding into the
        // shared bucket puts them together again.
        for (const HourBuckets& part : parts_)
            for (const auto& day : part)
                for (const auto& hour : day.second)
                    add_face_sums(hours[day.first][hour.first], hour.second);
        return true;
    }

    // Covers leaving the scope before finish was called, for example through an exception.
    // Destroying a thread that is still joinable ends the program.
    ~HourReaders() {
        for (std::thread& t : threads_) t.join();
    }

  private:
    static constexpr unsigned kMaxReaders = 4;

    // Rowids a reader takes at least: TLX_REPORT_ROWS_PER_READER, else
    // 250,000 (a quarter of a second of reading).
    static int64_t rows_per_reader() {
        // atoll gives 0 for text that is not a number, so an unset, unreadable, zero or negative
        // value leads to the default.
        const char* value = getenv("TLX_REPORT_ROWS_PER_READER");
        long long n = value != nullptr ? atoll(value) : 0;
        return n > 0 ? n : 250000;
    }

    // Reads one integer. When the query fails, value is left as it was, so the caller must check
    // the result.
    static bool one(sqlite3* db, const char* sql, int64_t& value) {
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
                  sqlite3_step(st) == SQLITE_ROW;
        if (ok) value = num(st, 0);
        sqlite3_finalize(st);
        return ok;
    }

    // Runs on a reader thread with a connection of its own, independent of the caller's. Of the
    // shared members it writes parts_[k] and ok_[k] alone. An early return leaves ok_[k] at 0,
    // which finish takes as a failure.
    void read(const std::string& path, unsigned k, int64_t first, int64_t last) {
        sqlite3* own = open_readonly(path);
        if (own == nullptr) return;
        sqlite3_stmt* range = nullptr;
        if (sqlite3_prepare_v2(own, sql_.c_str(), -1, &range, nullptr) == SQLITE_OK) {
            // Parameters are numbered from 1. Both bounds are inclusive, as start calculates them.
            sqlite3_bind_int64(range, 1, first);
            sqlite3_bind_int64(range, 2, last);
            sum_hour_rows(range, parts_[k]);
            ok_[k] = 1;
        }
        sqlite3_finalize(range);
        sqlite3_close(own);
    }

    std::string sql_;
    std::vector<HourBuckets> parts_;
    std::vector<char> ok_;
    std::vector<std::thread> threads_;
};

// An empty path keeps the reading on db alone (its own views in force).
void read_faces(sqlite3* db, const std::string& path, Figures& f) {
    // The hour readers are started first and work while db reads the day and month tables. Their
    // sums are collected last, and db reads the hours itself if the readers did not start or one
    // of them failed.
    bool hour_table = table_exists(db, "summary_hour");
    HourReaders readers;
    bool parallel = hour_table && !path.empty() && readers.start(db, path);
#define TLX_FACE_SUMS                                                                  \
    "sum(sum_visitor), sum(sum_face), sum(sum_stay_min), sum(sum_shopping_time_min), " \
    "sum(sum_shopping_count), sum(sum_amount), sum(sum_transaction_count)"
    // SQL groups by the full date_time text, while the bucket is chosen by its date part. Groups
    // that differ in the time part alone are added up in the same day.
    each_row(db, "summary_day",
             "select date_time, " TLX_FACE_SUMS " from summary_day group by date_time",
             [&](sqlite3_stmt* st) { add_face_sums(f.days[day_of(st, 0)], st, 1); });
    each_row(db, "summary_month",
             "select dim_year, dim_month, " TLX_FACE_SUMS
             " from summary_month group by dim_year, dim_month",
             [&](sqlite3_stmt* st) { add_face_sums(f.months[month_key(st, 0, 1)], st, 2); });
#undef TLX_FACE_SUMS
    // Finished when there is no hour table or the readers delivered everything. After a failed
    // finish nothing has been added, so the reading below counts no row twice.
    if (!hour_table || (parallel && readers.finish(f.hours))) return;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kHourRows, -1, &st, nullptr) == SQLITE_OK) {
        sum_hour_rows(st, f.hours);
    } else {
        fprintf(stderr, "tallyra report: cannot read summary_hour: %s\n", sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
}

void read_people(sqlite3* db, Figures& f) {
    // Loaded before the summaries, because add looks names up while their rows come in. Without
    // the device table it stays empty and the ids serve as labels.
    std::map<std::string, std::string> names;
    each_row(db, "COUNTER_DEVICE_INFO", "select DEVICE_ID, DEVICE_NAME from COUNTER_DEVICE_INFO",
             [&](sqlite3_stmt* st) { names[text(st, 0)] = text(st, 1); });
    auto add = [&](Bucket& b, sqlite3_stmt* st, int c) {
        std::string id = text(st, c);
        int64_t in = num(st, c + 1), out = num(st, c + 2);
        // Asking count first keeps operator[] from inserting an empty name for an unknown id.
        std::string label = names.count(id) && !names[id].empty() ? names[id] : id;
        // Virtual counters get a line of their own but stay out of the totals. If a real counter
        // has 10 in and V1 has 4, both are listed and people_in is 10.
        if (is_virtual(id)) {
            label += " (virtual)";
        } else {
            b.people_in += in;
            b.people_out += out;
        }
        // Counters with the same label are added together, for example two ids that carry one
        // name.
        b.counters[label].first += in;
        b.counters[label].second += out;
    };
    each_row(db, "summary_people_counter_day",
             "select date_time, counter_device_id, sum(sum_in), sum(sum_out) from "
             "summary_people_counter_day group by date_time, counter_device_id",
             [&](sqlite3_stmt* st) { add(f.days[day_of(st, 0)], st, 1); });
    each_row(db, "summary_people_counter_hour",
             "select date_time, dim_hour, counter_device_id, sum(sum_in), sum(sum_out) from "
             "summary_people_counter_hour group by date_time, dim_hour, counter_device_id",
             [&](sqlite3_stmt* st) { add(f.hours[day_of(st, 0)][int(num(st, 1))], st, 2); });
    each_row(db, "summary_people_counter_month",
             "select dim_year, dim_month, counter_device_id, sum(sum_in), sum(sum_out) from "
             "summary_people_counter_month group by dim_year, dim_month, counter_device_id",
             [&](sqlite3_stmt* st) { add(f.months[month_key(st, 0, 1)], st, 2); });
}

void read_store(sqlite3* db, Figures& f) {
    // Each figure has one lambda that serves its day and its hour table. c is the first column
    // after the keys: 1 for days, where the date is the only key, and 2 for hours.
    auto human = [](Bucket& b, sqlite3_stmt* st, int c) {
        b.human_in += num(st, c);
        b.human_out += num(st, c + 1);
    };
    each_row(db, "summary_human_counter_day",
             "select date_time, sum(sum_in), sum(sum_out) from summary_human_counter_day group by "
             "date_time",
             [&](sqlite3_stmt* st) { human(f.days[day_of(st, 0)], st, 1); });
    each_row(db, "summary_human_counter_hour",
             "select date_time, dim_hour, sum(sum_in), sum(sum_out) from "
             "summary_human_counter_hour group by date_time, dim_hour",
             [&](sqlite3_stmt* st) { human(f.hours[day_of(st, 0)][int(num(st, 1))], st, 2); });

    auto stops = [](Bucket& b, sqlite3_stmt* st, int c) {
        // Takes three columns from c on: camera, region and stops. The first two make up the
        // label.
        b.stops[region_label(st, c, c + 1)] += num(st, c + 2);
    };
    each_row(db, "summary_heatmap_day",
             "select date_time, cam_idx, region_idx, sum(sum_stops) from summary_heatmap_day "
             "group by date_time, cam_idx, region_idx",
             [&](sqlite3_stmt* st) { stops(f.days[day_of(st, 0)], st, 1); });
    each_row(db, "summary_heatmap_hour",
             "select date_time, dim_hour, cam_idx, region_idx, sum(sum_stops) from "
             "summary_heatmap_hour group by date_time, dim_hour, cam_idx, region_idx",
             [&](sqlite3_stmt* st) { stops(f.hours[day_of(st, 0)][int(num(st, 1))], st, 2); });

    auto oos = [](Bucket& b, sqlite3_stmt* st, int c) {
        b.oos_alarms += num(st, c);
        b.oos_sec += num(st, c + 1);
    };
    each_row(db, "summary_oos_alarm_day",
             "select date_time, sum(sum_count), sum(sum_alarm_sec) from summary_oos_alarm_day "
             "group by date_time",
             [&](sqlite3_stmt* st) { oos(f.days[day_of(st, 0)], st, 1); });
    each_row(db, "summary_oos_alarm_hour",
             "select date_time, dim_hour, sum(sum_count), sum(sum_alarm_sec) from "
             "summary_oos_alarm_hour group by date_time, dim_hour",
             [&](sqlite3_stmt* st) { oos(f.hours[day_of(st, 0)][int(num(st, 1))], st, 2); });

    // Type 0 rows count every sample; types 1 and 2 the two alarms.
    auto queue = [](Bucket& b, sqlite3_stmt* st, int c) {
        // The length is summed from type 0 rows alone, so dividing by the samples gives the
        // average: 30 over 12 samples is 2.5. A type other than these three is ignored.
        int64_t type = num(st, c), count = num(st, c + 1);
        if (type == 0) {
            b.queue_samples += count;
            b.queue_length_sum += num(st, c + 2);
        } else if (type == 1) {
            b.queue_length_alarms += count;
        } else if (type == 2) {
            b.queue_checkout_alarms += count;
        }
    };
    each_row(db, "summary_queue_day",
             "select date_time, dim_alarm_type, sum(sum_count), sum(sum_queue_length) from "
             "summary_queue_day group by date_time, dim_alarm_type",
             [&](sqlite3_stmt* st) { queue(f.days[day_of(st, 0)], st, 1); });
    each_row(db, "summary_queue_hour",
             "select date_time, dim_hour, dim_alarm_type, sum(sum_count), sum(sum_queue_length) "
             "from summary_queue_hour group by date_time, dim_hour, dim_alarm_type",
             [&](sqlite3_stmt* st) { queue(f.hours[day_of(st, 0)][int(num(st, 1))], st, 2); });

    each_row(db, "summary_suspect_day",
             "select date_time, sum(sum_count) from summary_suspect_day group by date_time",
             [&](sqlite3_stmt* st) { f.days[day_of(st, 0)].suspects += num(st, 1); });
    each_row(
        db, "summary_suspect_hour",
        "select date_time, dim_hour, sum(sum_count) from summary_suspect_hour group by "
        "date_time, dim_hour",
        [&](sqlite3_stmt* st) { f.hours[day_of(st, 0)][int(num(st, 1))].suspects += num(st, 2); });
}

// Tells whether a bucket has anything to show for a group. Groups may share a figure: one
// completed visit counts for both kTraffic and kStay. Sales are compared with 0, so a negative sum
// counts as well. A value outside the listed groups gives false.
bool has(const Bucket& b, Group g) {
    switch (g) {
        case kTraffic:
            return b.visitors || b.completed;
        case kStay:
            return b.completed || b.shopping_count;
        case kSales:
            return b.transactions || b.sales != 0;
        case kPeople:
            return !b.counters.empty();
        case kHuman:
            return b.human_in || b.human_out;
        case kHeatmap:
            return !b.stops.empty();
        case kOos:
            return b.oos_alarms != 0;
        case kQueue:
            return b.queue_samples || b.queue_length_alarms || b.queue_checkout_alarms;
        case kSuspect:
            return b.suspects != 0;
        default:
            return false;
    }
}

// Returns 0.0 for a zero count, so averages of empty buckets can be printed without a check. The
// cast comes before the division, which makes 7 over 2 give 3.5 and not 3.
double ratio(int64_t a, int64_t b) {
    return b ? static_cast<double>(a) / b : 0.0;
}

// Text that does not parse as a date gives an empty name. Otherwise weekday_of supplies the index,
// counted from Sunday as 0.
const char* weekday_name(const std::string& date) {
    static const char* kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                   "Thursday", "Friday", "Saturday"};
    int y, m, d;
    return parse_date(date, y, m, d) ? kNames[weekday_of(y, m, d)] : "";
}

// present describes the whole report, not this bucket. A group found on one day is printed for the
// others too, with zeros where they have nothing.
void print_totals(const bool* present, const Bucket& b) {
    if (present[kTraffic]) {
        printf("  visitors               %lld\n", (long long)b.visitors);
        printf("  completed visits       %lld\n", (long long)b.completed);
    }
    if (present[kStay]) {
        // The stay is divided by completed visits and not by visitors: 90 minutes over 3 completed
        // visits give 30.0, however many people came in.
        printf("  average stay           %.1f min (%lld min in all)\n",
               ratio(b.stay_min, b.completed), (long long)b.stay_min);
        printf("  shopping time          %lld min in %lld visits, average %.1f min\n",
               (long long)b.shopping_min, (long long)b.shopping_count,
               ratio(b.shopping_min, b.shopping_count));
    }
    if (present[kSales])
        printf("  sales                  %.2f in %lld transactions\n", b.sales,
               (long long)b.transactions);
    if (present[kPeople]) {
        printf("  people in / out        %lld / %lld\n", (long long)b.people_in,
               (long long)b.people_out);
        for (const auto& c : b.counters)
            printf("    %-26s %lld / %lld\n", c.first.c_str(), (long long)c.second.first,
                   (long long)c.second.second);
    }
    if (present[kHuman])
        printf("  human counter in / out %lld / %lld\n", (long long)b.human_in,
               (long long)b.human_out);
    if (present[kHeatmap]) {
        // The total is printed above the list of regions, so it takes a pass of its own first.
        int64_t all = 0;
        for (const auto& s : b.stops) all += s.second;
        printf("  heat map stops         %lld\n", (long long)all);
        for (const auto& s : b.stops)
            printf("    %-26s %lld\n", s.first.c_str(), (long long)s.second);
    }
    if (present[kOos])
        printf("  out-of-stock alarms    %lld, %.1f min in all\n", (long long)b.oos_alarms,
               b.oos_sec / 60.0);
    if (present[kQueue])
        printf(
            "  queue                  %lld samples, average length %.1f, %lld length alarms, "
            "%lld checkout-time alarms\n",
            (long long)b.queue_samples, ratio(b.queue_length_sum, b.queue_samples),
            (long long)b.queue_length_alarms, (long long)b.queue_checkout_alarms);
    if (present[kSuspect]) printf("  suspect alarms         %lld\n", (long long)b.suspects);
}

void print_hours(const Figures& f, const std::map<int, Bucket>& hours) {
    // The heading follows the same flags in the same order as the rows below, so a new column has
    // to be added in both places. Widths must agree too: " visitors" takes nine characters, as
    // does a figure printed with " %8lld".
    std::string head = "  hour";
    if (f.present[kTraffic]) head += " visitors visits";
    if (f.present[kStay]) head += " avg-stay shop-min";
    if (f.present[kSales]) head += "     sales trans";
    if (f.present[kPeople]) head += " people-in people-out";
    if (f.present[kHuman]) head += " human-in human-out";
    if (f.present[kHeatmap]) head += " stops";
    if (f.present[kOos]) head += " oos";
    if (f.present[kQueue]) head += " q-len-alarms q-time-alarms";
    if (f.present[kSuspect]) head += " suspects";
    printf("Per hour\n%s\n", head.c_str());
    // The map is in hour order. An hour without a bucket gets no line, so the hours shown need not
    // be consecutive.
    for (const auto& h : hours) {
        const Bucket& b = h.second;
        printf("  %02d  ", h.first);
        if (f.present[kTraffic])
            printf(" %8lld %6lld", (long long)b.visitors, (long long)b.completed);
        if (f.present[kStay])
            printf(" %8.1f %8lld", ratio(b.stay_min, b.completed), (long long)b.shopping_min);
        if (f.present[kSales]) printf(" %9.2f %5lld", b.sales, (long long)b.transactions);
        if (f.present[kPeople])
            printf(" %9lld %10lld", (long long)b.people_in, (long long)b.people_out);
        if (f.present[kHuman])
            printf(" %8lld %9lld", (long long)b.human_in, (long long)b.human_out);
        if (f.present[kHeatmap]) {
            int64_t all = 0;
            for (const auto& s : b.stops) all += s.second;
            printf(" %5lld", (long long)all);
        }
        if (f.present[kOos]) printf(" %3lld", (long long)b.oos_alarms);
        if (f.present[kQueue])
            printf(" %12lld %13lld", (long long)b.queue_length_alarms,
                   (long long)b.queue_checkout_alarms);
        if (f.present[kSuspect]) printf(" %8lld", (long long)b.suspects);
        printf("\n");
    }
    if (!f.present[kHeatmap]) return;
    // Collects the regions of all hours of the day first, so that every row has the same columns.
    // A region without stops in an hour then prints 0 and does not shift the others to the left.
    std::set<std::string> regions;
    for (const auto& h : hours)
        for (const auto& s : h.second.stops) regions.insert(s.first);
    printf("Heat map stops by region, per hour\n  hour");
    for (const std::string& r : regions) printf(" %16s", r.c_str());
    printf("\n");
    for (const auto& h : hours) {
        // An hour with other figures but no heat map rows is left out of this table, though the
        // one above lists it.
        if (h.second.stops.empty()) continue;
        printf("  %02d  ", h.first);
        for (const std::string& r : regions) {
            auto it = h.second.stops.find(r);
            printf(" %16lld", (long long)(it == h.second.stops.end() ? 0 : it->second));
        }
        printf("\n");
    }
}

}  // namespace

const char* group_title(Group g) {
    // Indexed by Group, so the titles must stand in the order of the enumeration. A value from
    // kGroups on gives an empty title and does not read past the table.
    static const char* kTitles[] = {"Visitors and completed visits",
                                    "Average stay and shopping time",
                                    "Sales",
                                    "People counting",
                                    "Human counter",
                                    "Heat map stops by region",
                                    "Out-of-stock alarms",
                                    "Queue alarms",
                                    "Suspect alarms"};
    return g < kGroups ? kTitles[g] : "";
}

// Adds the figures of a database to f over a connection of its own, so f should start out empty.
// An empty device means all devices. False means that the database could not be opened or narrowed
// to the device; f is then untouched.
bool read_figures(const std::string& db_path, Figures& f, const std::string& device) {
    sqlite3* db = open_readonly(db_path);
    if (db == nullptr) return false;
    if (!device.empty() && !filter_to_device(db, device)) {
        sqlite3_close(db);
        return false;
    }
    // With a device chosen the path is withheld. The narrowing is in force on this connection, and
    // reader threads that open the file anew would add up the hours of every device.
    read_faces(db, device.empty() ? db_path : std::string(), f);
    read_people(db, f);
    read_store(db, f);
    sqlite3_close(db);
    // Derived from the day buckets alone, once all tables are read. One day with figures is enough
    // to set a group's flag, and no later day clears it.
    for (const auto& d : f.days)
        for (int g = 0; g < kGroups; ++g) f.present[g] = f.present[g] || has(d.second, Group(g));
    return true;
}

// Checks the device, reads the figures and prints the days and then the months before it turns to
// the HTML page. Returns 2 for wrong usage, 1 when the database, the device or the page fails, and
// 0 otherwise. The text report is already printed when the page step fails.
int cmd_report(const Options& o) {
    if (!o.args.empty()) {
        fprintf(stderr, "tallyra report: unexpected argument %s\n", o.args[0].c_str());
        return 2;
    }
    sqlite3* db = open_readonly(o.db);
    if (db == nullptr) return 1;
    std::vector<std::string> devices = report_devices(db);
    // An unknown device is turned down here and the known ones are listed. Reading on would give a
    // report without figures, which looks the same as a store that has none.
    if (!o.device.empty() && std::find(devices.begin(), devices.end(), o.device) == devices.end()) {
        std::string list;
        for (const std::string& d : devices) list += (list.empty() ? "" : ", ") + d;
        fprintf(stderr, "tallyra report: no device %s in %s (it holds %s)\n", o.device.c_str(),
                o.db.c_str(), list.empty() ? "none" : list.c_str());
        sqlite3_close(db);
        return 1;
    }
    Figures f;
    // Opens the database a second time for itself. db stays open beside it because the chain table
    // is printed from it below.
    if (!read_figures(o.db, f, o.device)) {
        sqlite3_close(db);
        return 1;
    }
    printf("Report of %s%s\n", o.db.c_str(),
           o.device.empty() ? "" : (", device " + o.device).c_str());
    if (o.device.empty() && devices.size() > 1) {
        print_chain_table(db, devices);
        printf("\nThe figures below add up every device; --device ID gives one.\n");
    }
    sqlite3_close(db);
    bool any = false;
    for (int g = 0; g < kGroups; ++g) any = any || f.present[g];
    if (!any) printf("\nThe summary tables hold no figures yet.\n");
    for (const auto& d : f.days) {
        // Judged by this day's own figures and not by f.present, so a day whose buckets hold
        // nothing but zeros gets no section.
        bool day_has = false;
        for (int g = 0; g < kGroups; ++g) day_has = day_has || has(d.second, Group(g));
        if (!day_has) continue;
        printf("\n== %s (%s) ==\nDay totals\n", d.first.c_str(), weekday_name(d.first));
        print_totals(f.present, d.second);
        // Uses find because operator[] would insert an empty day into f.hours, and the page's
        // default day is later taken from the end of that map.
        auto h = f.hours.find(d.first);
        if (h != f.hours.end()) print_hours(f, h->second);
    }
    for (const auto& m : f.months) {
        if (!has(m.second, kTraffic) && !has(m.second, kSales) && !has(m.second, kPeople)) continue;
        printf("\n== month %s ==\n", m.first.c_str());
        bool month_groups[kGroups];
        // Only face and people figures are read per month, so the groups from kHuman on are
        // switched off. They would otherwise be printed as zeros although no month table was read
        // for them.
        for (int g = 0; g < kGroups; ++g) month_groups[g] = g < kHuman && f.present[g];
        print_totals(month_groups, m.second);
    }
    if (!o.html.empty()) {
        PageInfo info;
        info.db_path = o.db;
        // Starts with a space because it is appended directly to a finished sentence in both cases
        // below.
        const char* kMasterFigures =
            " A master has no sales of its shops (they are not forwarded), and it skips their "
            "known faces it has not enrolled itself, so its visitors of a shop can be fewer than "
            "the shop's own.";
        if (!o.device.empty())
            info.devices = "Figures of device " + o.device + " alone." + kMasterFigures;
        else if (devices.size() > 1)
            info.devices = "Figures of the " + std::to_string(devices.size()) +
                           " devices of this database added up (tallyra report --device ID "
                           "gives one)." +
                           kMasterFigures;
        general_value(o, "device_name", info.store_name);
        info.currency = o.currency;
        // A currency given as an option wins. The stored setting is asked for when there was none.
        if (info.currency.empty()) general_value(o, "currency", info.currency);
        // The hourly charts show the chosen day, by default the last one.
        if (!o.day.empty() && !f.hours.count(o.day)) {
            // Checked before anything is written, so asking for a day without hourly figures
            // leaves no page behind.
            fprintf(stderr, "tallyra report: no hourly figures of %s in %s\n", o.day.c_str(),
                    o.db.c_str());
            return 1;
        }
        // Keys are dates that start with the year, so the last one in the map is the latest day.
        // The empty check must come before rbegin, which may not be dereferenced on an empty map;
        // the day then stays empty.
        info.day = !o.day.empty() ? o.day : f.hours.empty() ? "" : f.hours.rbegin()->first;
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        char when[32];
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        info.generated = when;
        if (!write_html(f, info, o.html)) return 1;
        printf("\nHTML page: %s\n", o.html.c_str());
    }
    return 0;
}

}  // namespace tallyra_cli
