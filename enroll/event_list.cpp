// The face event list: recognised faces over a time range from the face log
// joined with the identity tables, page by page, each event with its
// snapshot file as stored. Runs on the caller's connection.
#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/db/db.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "enroll/enroll.h"
#include "enroll/list_util.h"
#include "tallyra.h"

namespace tlx {

namespace {

constexpr int32_t kDefaultTimeEnd = 1924991999;  // 2030-12-31 23:59:59 UTC
constexpr int32_t kUnknownGroup = 10000;

// Every listed event is one face log row with its face's identity. The
// list runs in (UTC_TIMESTAMP, ROWID) order, the order of the face log's
// time index, and with at most one FACE_DATA row per face each face log row
// is at most one event: the count and the page are then found on the
// face log's indexes and the hour counts (FACE_RECOGNITION_LOG_HOURS, with
// the rows after the last counted one read here), and only the rows of the
// page are joined with the identity tables.
constexpr const char* kEventSelect =
    "select TA.ROWID, TA.*, TB.FACE_GROUP, TC.ID, TC.ID2, TC.NAME, TC.CARD_NO, "
    "TD.FACE_GROUP_NAME from FACE_RECOGNITION_LOG TA left join FACE_DATA TB on TA.FACE_UUID = "
    "TB.FACE_UUID left join FACE_EXTRA_DATA TC on TC.[FACE_UUID] = TB.FACE_UUID left join "
    "FACE_GROUP TD on TB.FACE_GROUP = TD.FACE_GROUP_ID ";
constexpr const char* kIdentityJoins =
    "left join FACE_DATA TB on TA.FACE_UUID = TB.FACE_UUID left join FACE_EXTRA_DATA TC on "
    "TC.[FACE_UUID] = TB.FACE_UUID ";
constexpr const char* kTimeIndex = "INDEXED BY IX1_FACE_RECOGNITION_LOG ";
constexpr const char* kUuidIndex = "INDEXED BY IX4_FACE_RECOGNITION_LOG ";
constexpr int64_t kHour = 3600;

struct EventListFree {
    void operator()(FaceEventList* list) const { tlx2_face_event_list_free(list); }
};

struct EventConditions {
    std::string sql;
    bool name = false;
    std::string pattern;
    bool group = false;
    int32_t group_id = 0;

    int bind(CppSQLite3Statement& st, int32_t start, int32_t end) const {
        bind_args(st, {start, end});
        return bind_values(st, 3);
    }
    // The pattern and the group alone, from parameter first on.
    int bind_values(CppSQLite3Statement& st, int first) const {
        int next = first;
        if (name) bind_args(st, {pattern}, next++);
        if (group) bind_args(st, {group_id}, next++);
        return next;
    }
};

void fill_event(FaceEvent& ev, CppSQLite3Query& q) {
    ev.utc_timestamp = static_cast<uint32_t>(q.getIntField("UTC_TIMESTAMP", 0));
    put_text(ev.face_uuid, sizeof ev.face_uuid, q.getStringField("FACE_UUID", ""));
    ev.age = static_cast<uint16_t>(q.getIntField("AGE", 0));
    ev.gender = static_cast<uint16_t>(q.getIntField("GENDER", 0));
    put_text(ev.name, sizeof ev.name, q.getStringField("NAME", ""));
    put_text_full(ev.id, sizeof ev.id, q.getStringField("ID", ""));
    put_text_full(ev.id2, sizeof ev.id2, q.getStringField("ID2", ""));
    if (q.fieldIsNull("FACE_GROUP")) {
        ev.group = static_cast<uint16_t>(kUnknownGroup);
        put_text_full(ev.group_name, sizeof ev.group_name, "Unknown");
    } else {
        ev.group = static_cast<uint16_t>(q.getIntField("FACE_GROUP", 0));
        put_text_full(ev.group_name, sizeof ev.group_name, q.getStringField("FACE_GROUP_NAME", ""));
    }
    // The file as stored: an enciphered snapshot is handed over enciphered.
    std::string path = q.getStringField("SNAPSHOT_PATH", "");
    if (path.empty()) return;
    std::string bytes = read_whole_file(path);
    if (bytes.empty() || bytes.size() > UINT32_MAX) return;
    ev.snapshot = static_cast<unsigned char*>(malloc(bytes.size()));
    if (ev.snapshot == nullptr) return;
    memcpy(ev.snapshot, bytes.data(), bytes.size());
    ev.snapshot_size = static_cast<uint32_t>(bytes.size());
}

int64_t one_int(CppSQLite3Statement& st) {
    CppSQLite3Query q = st.execQuery();
    return q.eof() ? 0 : q.getInt64Field(0, 0);
}

// Where the rows of one face group come from: the group counts, and the
// faces listed under each group (a face not listed is in group 10000).
struct GroupCounts {
    bool on = false;
    int32_t group = 0;
    std::string member() const {
        return group == kUnknownGroup
                   ? " AND TA.FACE_UUID NOT IN (select FACE_UUID from "
                     "FACE_RECOGNITION_LOG_FACE_GROUPS)"
                   : " AND TA.FACE_UUID IN (select FACE_UUID from FACE_RECOGNITION_LOG_FACE_GROUPS "
                     "where FACE_GROUP = ?)";
    }
    // The group alone, at parameter `next`.
    int bind(CppSQLite3Statement& st, int next) const {
        if (!on || group == kUnknownGroup) return next;
        bind_args(st, {group}, next);
        return next + 1;
    }
};

class EventQuery {
  public:
    EventQuery(CppSQLite3DB& db, const EventConditions& cond, int32_t start, int32_t end)
        : db_(db), cond_(cond), start_(start), end_(end) {
        // Without the counts and both indexes (a database that could not take
        // them), or with a face under two FACE_DATA rows, the joined form
        // answers.
        keyed_ = face_log_hours_ready(db) && !two_rows_of_a_face();
        if (keyed_) {
            counted_ = face_log_last_counted(db);
            face_counted_ = face_log_face_last_counted(db);
            uncounted_ = face_log_last_row(db) > face_counted_;
        }
        if (!cond.name && !cond.group) {
            member_.clear();
        } else if (cond.group && !cond.name) {
            groups_.on = true;
            groups_.group = cond.group_id;
            member_ = groups_.member();
        } else if (keyed_) {
            // The matching faces, found once and handed to every statement
            // as a JSON array: matching the name anew in each would cost
            // more than the counts they read.
            std::string sql =
                "select TB.FACE_UUID from FACE_DATA TB left join FACE_EXTRA_DATA TC on "
                "TC.[FACE_UUID] = TB.FACE_UUID where 1" +
                cond.sql;
            CppSQLite3Statement st = db.compileStatement(sql.c_str());
            cond.bind_values(st, 1);
            Json::Value faces(Json::arrayValue);
            for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow())
                faces.append(q.getStringField(0, ""));
            faces_ = json_write(faces);
            member_ = " AND TA.FACE_UUID IN (select value from json_each(?))";
        }
    }

    // The joined form's count.
    int64_t total() {
        std::string sql = std::string("select count(1) from FACE_RECOGNITION_LOG TA ") +
                          kIdentityJoins + "where TA.UTC_TIMESTAMP >= ? AND TA.UTC_TIMESTAMP <= ?" +
                          cond_.sql;
        CppSQLite3Statement st = db_.compileStatement(sql.c_str());
        cond_.bind(st, static_cast<int32_t>(start_), static_cast<int32_t>(end_));
        return one_int(st);
    }

    // The count and the page's face log ROWIDs, in list order.
    void keyed(int32_t offset, int32_t limit, int64_t& total, std::vector<int64_t>& page) {
        if (member_.empty() || groups_.on) {
            total = count_in(start_, end_, true, groups_.on);
            if (limit > 0) counted_page(offset, limit, page);
        } else {
            bool counted = faces_counted();
            if (few_rows_of_faces(counted ? kFewRowsCounted : kFewRows)) {
                by_face(offset, limit, total, page);
            } else if (counted) {
                by_periods(offset, limit, total, page);
            } else {
                walk(offset, limit, total, page);
            }
        }
    }

    // Whether the name's faces' own rows are few enough to read them all:
    // beside their counts per period (which cost about as much as reading
    // a few thousand rows) only when fewer than this; without them, when
    // fewer than a sixteenth of the window's rows, up to this.
    static constexpr int64_t kFewRowsCounted = 4096;
    static constexpr int64_t kFewRows = 100000;

    bool keyed() const { return keyed_; }

    // The conditions' values of member_, from parameter next on.
    int bind_member(CppSQLite3Statement& st, int next) const {
        if (groups_.on) return groups_.bind(st, next);
        if (member_.empty()) return next;
        bind_args(st, {faces_}, next);
        return next + 1;
    }

    // The joined form, for faces with more than one FACE_DATA row: each of
    // them is an event, in FACE_DATA's order within the face log row.
    CppSQLite3Query joined_rows(CppSQLite3Statement& st, int32_t offset, int32_t limit) {
        std::string sql = std::string(kEventSelect) +
                          "where TA.UTC_TIMESTAMP >= ? AND TA.UTC_TIMESTAMP < ?" + cond_.sql +
                          " order by TA.UTC_TIMESTAMP, TA.ROWID, TB.ROWID limit ?, ?";
        st = db_.compileStatement(sql.c_str());
        int next = cond_.bind(st, start_, end_);
        bind_args(st, {offset, limit}, next);
        return st.execQuery();
    }

  private:
    // The engine writes identity rows under one device id, so a face has
    // two rows only when another device id is there; looked at on the
    // primary key's ends before the faces are gone through.
    bool two_rows_of_a_face() {
        {
            // Two subqueries: SQLite finds a lone min() or max() at the
            // key's end, but scans the table for both in one.
            CppSQLite3Query q = db_.execQuery(
                "select (select min(DEVICE_ID) from FACE_DATA) is (select max(DEVICE_ID) from "
                "FACE_DATA)");
            if (!q.eof() && q.getIntField(0, 0) == 1) return false;
        }
        CppSQLite3Query q =
            db_.execQuery("select 1 from FACE_DATA group by FACE_UUID having count(*) > 1 limit 1");
        return !q.eof();
    }

    // Unfiltered or by group: the page starts at the offset-th row of the
    // window, found hour by hour through the counts, and is read from there
    // on, an hour at a time.
    void counted_page(int64_t skip, int32_t limit, std::vector<int64_t>& page) {
        int64_t first = 0, last = -1;
        whole_hours(start_, end_, first, last);
        auto segment = [&](int64_t lo, int64_t hi, int64_t rows) {
            if (skip >= rows) {
                skip -= rows;
                return false;
            }
            read_rows(lo, hi, skip, limit - static_cast<int32_t>(page.size()), page);
            skip = 0;
            return static_cast<int32_t>(page.size()) >= limit;
        };
        if (first > last) {
            segment(start_, end_, range_count(start_, end_, false, groups_.on));
            return;
        }
        if (segment(start_, first * kHour, range_count(start_, first * kHour, false, groups_.on)))
            return;
        std::string sql = std::string("select HOUR, ROWS from ") + hour_table(groups_.on) +
                          " HOUR >= ? and HOUR <= ? and ROWS > 0 order by HOUR";
        CppSQLite3Statement st = db_.compileStatement(sql.c_str());
        bind_args(st, {first, last}, groups_.bind(st, 1));
        // The rows not counted yet join their hours' counts.
        std::map<int64_t, int64_t> more = uncounted_hours(first, last, groups_.on);
        auto extra = more.begin();
        auto hour_segment = [&](int64_t hour, int64_t rows) {
            return segment(hour * kHour, (hour + 1) * kHour, rows);
        };
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow()) {
            int64_t hour = q.getInt64Field(0);
            int64_t rows = q.getInt64Field(1);
            for (; extra != more.end() && extra->first < hour; ++extra)
                if (hour_segment(extra->first, extra->second)) return;
            if (extra != more.end() && extra->first == hour) rows += (extra++)->second;
            if (hour_segment(hour, rows)) return;
        }
        for (; extra != more.end(); ++extra)
            if (hour_segment(extra->first, extra->second)) return;
        int64_t tail = (last + 1) * kHour;
        segment(tail, end_, range_count(tail, end_, false, groups_.on));
    }

    // The window's rows of lo <= UTC_TIMESTAMP < hi (at most an hour) from
    // the skip-th on, in list order.
    // Descending: from the last on, skip rows before the end.
    void read_rows(int64_t lo, int64_t hi, int64_t skip, int32_t want, std::vector<int64_t>& page,
                   bool descending = false) {
        std::string sql = std::string("select TA.ROWID from FACE_RECOGNITION_LOG TA ") +
                          kTimeIndex + "where TA.UTC_TIMESTAMP >= ? and TA.UTC_TIMESTAMP < ?" +
                          member_ +
                          (descending ? " order by TA.UTC_TIMESTAMP desc, TA.ROWID desc"
                                      : " order by TA.UTC_TIMESTAMP, TA.ROWID") +
                          " limit ? offset ?";
        CppSQLite3Statement st = db_.compileStatement(sql.c_str());
        bind_args(st, {lo, hi});
        bind_args(st, {want, skip}, bind_member(st, 3));
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow())
            page.push_back(q.getInt64Field(0));
    }

    // Whether every face the name filter matches is counted per face (has
    // its rows counted per period): all of them but a face given its name
    // by another program while the engine ran.
    bool faces_counted() {
        CppSQLite3Statement st = db_.compileStatement(
            "select exists(select 1 from json_each(?) where value not in (select FACE_UUID from "
            "FACE_RECOGNITION_LOG_NAMED))");
        bind_args(st, {faces_});
        return one_int(st) == 0;
    }

    // A stretch of the window: rows read on the time index (kWalk), a whole
    // UTC hour or a whole UTC day counted per face, with its matching rows.
    enum Kind { kWalk, kHourSpan, kDaySpan };
    struct Span {
        Kind kind;
        int64_t lo, hi;  // lo <= UTC_TIMESTAMP < hi
        int64_t rows;
    };

    // The matching faces' rows per period from first to last (hours, or
    // days), summed over the faces, the rows not counted yet (per hour in
    // extra) added. Hours come from their days' rows.
    std::map<int64_t, int64_t> face_periods(int64_t first, int64_t last,
                                            const std::map<int64_t, int64_t>& extra, bool days) {
        std::map<int64_t, int64_t> periods;
        if (first > last) return periods;
        // A day's own count alone: its hours cost a column each to read.
        static const std::string sql = [] {
            std::string s = "select P.DAY, P.ROWS";
            for (int h = 0; h < 24; ++h) s += ", P.H" + std::to_string(h);
            return s +
                   " from FACE_RECOGNITION_LOG_FACE_DAYS P where P.FACE_UUID in (select value "
                   "from json_each(?)) and P.DAY >= ? and P.DAY <= ?";
        }();
        CppSQLite3Statement st = db_.compileStatement(
            days ? "select P.DAY, P.ROWS from FACE_RECOGNITION_LOG_FACE_DAYS P where P.FACE_UUID "
                   "in (select value from json_each(?)) and P.DAY >= ? and P.DAY <= ?"
                 : sql.c_str());
        int next = bind_member(st, 1);
        if (days) {
            bind_args(st, {first, last}, next);
        } else {
            bind_args(st, {first / 24, last / 24}, next);
        }
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow()) {
            int64_t day = q.getInt64Field(0);
            if (days) {
                periods[day] += q.getInt64Field(1);
                continue;
            }
            for (int h = 0; h < 24; ++h) {
                int64_t hour = day * 24 + h;
                if (hour < first || hour > last) continue;
                if (int64_t rows = q.getInt64Field(2 + h)) periods[hour] += rows;
            }
        }
        for (const auto& [hour, rows] : extra) {
            int64_t period = days ? hour / 24 : hour;
            if (period >= first && period <= last) periods[period] += rows;
        }
        return periods;
    }

    // Adds the spans of whole hours first .. last, each with its rows.
    void hour_spans(int64_t first, int64_t last, const std::map<int64_t, int64_t>& extra,
                    std::vector<Span>& spans) {
        for (const auto& [hour, rows] : face_periods(first, last, extra, false))
            if (rows > 0) spans.push_back({kHourSpan, hour * kHour, (hour + 1) * kHour, rows});
    }

    // The rows skip .. skip + want of a span holding rows matching rows in
    // list order, read from whichever end of the span is nearer.
    void read_span(const Span& span, int64_t skip, int32_t want, std::vector<int64_t>& page) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(want, span.rows - skip));
        if (n <= 0) return;
        if (skip * 2 <= span.rows) {
            read_rows(span.lo, span.hi, skip, n, page);
            return;
        }
        std::vector<int64_t> last;
        read_rows(span.lo, span.hi, span.rows - skip - n, n, last, true);
        page.insert(page.end(), last.rbegin(), last.rend());
    }

    // The window's stretch [lo, hi) where its rows are: lowered to the first
    // row's UTC day and raised to the last one's when the window reaches
    // beyond them, so whole days are counted there instead of hours.
    void rows_stretch(int64_t& lo, int64_t& hi) {
        constexpr int64_t kDay = 24 * kHour;
        lo = start_;
        hi = end_;
        // Numbers sort before texts: the first and last numeric times.
        CppSQLite3Query q = db_.execQuery(
            "select (select min(UTC_TIMESTAMP) from FACE_RECOGNITION_LOG), (select "
            "max(UTC_TIMESTAMP) from FACE_RECOGNITION_LOG where UTC_TIMESTAMP < '')");
        if (q.eof() || q.fieldIsNull(0) || q.fieldIsNull(1)) return;
        double first = q.getFloatField(0), last = q.getFloatField(1);
        if (first >= 0 && static_cast<double>(lo) <= first)
            lo = std::min(lo, static_cast<int64_t>(first) / kDay * kDay);
        int64_t after = (static_cast<int64_t>(last) / kDay + 1) * kDay;
        if (last >= 0 && static_cast<double>(hi) > last) hi = std::min(hi, after);
    }

    // Filtered by a name matching faces with many rows: the count and the
    // page's start from the faces' rows per day and hour, the window's
    // partial hours at its edges read on the time index, and then only the
    // page's hour read.
    void by_periods(int32_t offset, int32_t limit, int64_t& total, std::vector<int64_t>& page) {
        constexpr int64_t kDay = 24 * kHour;
        std::vector<Span> spans;
        int64_t lo = start_, hi = end_;
        if (end_ > start_) rows_stretch(lo, hi);
        int64_t first = 0, last = -1;
        whole_hours(lo, hi, first, last);
        // The rows not counted yet, read once: the page's day takes its
        // hours' share from them too, so its hours add up to its count.
        std::map<int64_t, int64_t> extra;
        if (first > last) {
            spans.push_back({kWalk, lo, hi, range_count(lo, hi, false, true)});
        } else {
            extra = uncounted_hours(first, last, true, face_counted_);
            spans.push_back(
                {kWalk, lo, first * kHour, range_count(lo, first * kHour, false, true)});
            int64_t day0 = (first + 23) / 24, day1 = (last + 1) / 24 - 1;
            if (day0 <= day1) {
                hour_spans(first, day0 * 24 - 1, extra, spans);
                for (const auto& [day, rows] : face_periods(day0, day1, extra, true))
                    if (rows > 0) spans.push_back({kDaySpan, day * kDay, (day + 1) * kDay, rows});
                hour_spans((day1 + 1) * 24, last, extra, spans);
            } else {
                hour_spans(first, last, extra, spans);
            }
            int64_t tail = (last + 1) * kHour;
            spans.push_back({kWalk, tail, hi, range_count(tail, hi, false, true)});
        }
        // The count includes the rows at the window's last second.
        total = end_ >= start_ ? range_count(end_, end_, true, true) : 0;
        for (const Span& span : spans) total += span.rows;
        if (limit <= 0) return;
        int64_t skip = offset;
        for (const Span& span : spans) {
            if (static_cast<int32_t>(page.size()) >= limit) return;
            if (skip >= span.rows) {
                skip -= span.rows;
                continue;
            }
            if (span.kind != kDaySpan) {
                read_span(span, skip, limit - static_cast<int32_t>(page.size()), page);
                skip = 0;
                continue;
            }
            // Into the day's hours.
            int64_t day = span.lo / kDay;
            std::vector<Span> hours;
            hour_spans(day * 24, day * 24 + 23, extra, hours);
            for (const Span& hour : hours) {
                if (static_cast<int32_t>(page.size()) >= limit) return;
                if (skip >= hour.rows) {
                    skip -= hour.rows;
                    continue;
                }
                read_span(hour, skip, limit - static_cast<int32_t>(page.size()), page);
                skip = 0;
            }
        }
    }

    // Filtered, one pass over the window's rows on the time index: every
    // match counts, those before the end and from the offset on fill the
    // page.
    void walk(int32_t offset, int32_t limit, int64_t& total, std::vector<int64_t>& page) {
        std::string sql =
            std::string("select TA.UTC_TIMESTAMP, TA.ROWID from FACE_RECOGNITION_LOG TA ") +
            kTimeIndex + "where TA.UTC_TIMESTAMP >= ? AND TA.UTC_TIMESTAMP <= ?" + member_ +
            " order by TA.UTC_TIMESTAMP, TA.ROWID";
        CppSQLite3Statement st = db_.compileStatement(sql.c_str());
        bind_args(st, {start_, end_});
        bind_member(st, 3);
        total = 0;
        int64_t listed = 0;
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow()) {
            ++total;
            if (q.getFloatField(0) >= static_cast<double>(end_)) continue;
            if (listed++ >= offset && static_cast<int64_t>(page.size()) < limit)
                page.push_back(q.getInt64Field(1));
        }
    }

    // Filtered to faces with few rows in all: their rows over the face
    // log's (FACE_UUID, LOCAL_TIME) index, put in list order here.
    void by_face(int32_t offset, int32_t limit, int64_t& total, std::vector<int64_t>& page) {
        std::string sql =
            std::string("select TA.UTC_TIMESTAMP, TA.ROWID from FACE_RECOGNITION_LOG TA ") +
            kUuidIndex + "where TA.UTC_TIMESTAMP >= ? AND TA.UTC_TIMESTAMP <= ?" + member_;
        CppSQLite3Statement st = db_.compileStatement(sql.c_str());
        bind_args(st, {start_, end_});
        bind_member(st, 3);
        std::vector<std::pair<double, int64_t>> rows;
        total = 0;
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow()) {
            ++total;
            double t = q.getFloatField(0);
            if (t < static_cast<double>(end_)) rows.emplace_back(t, q.getInt64Field(1));
        }
        std::sort(rows.begin(), rows.end());
        for (size_t i = static_cast<size_t>(offset);
             i < rows.size() && static_cast<int64_t>(page.size()) < limit; ++i)
            page.push_back(rows[i].second);
    }

    // Whether the matching faces have so few rows in all that reading each
    // of them costs less than walking the window: counted on the face log's
    // (FACE_UUID, ...) index up to a sixteenth of the window's rows.
    bool few_rows_of_faces(int64_t most) {
        if (!uuid_index_present()) return false;
        int64_t cap = std::min<int64_t>(count_in(start_, end_, true, false) / 16, most);
        if (cap < 1) return false;
        std::string sql =
            std::string("select count(1) from (select 1 from FACE_RECOGNITION_LOG TA ") +
            kUuidIndex + "where 1" + member_ + " limit ?)";
        CppSQLite3Statement st = db_.compileStatement(sql.c_str());
        int next = bind_member(st, 1);
        bind_args(st, {cap}, next);
        return one_int(st) < cap;
    }

    bool uuid_index_present() {
        CppSQLite3Query q = db_.execQuery(
            "select 1 from pragma_index_info('IX4_FACE_RECOGNITION_LOG') where seqno = 0 and "
            "name = 'FACE_UUID'");
        return !q.eof();
    }

    // The counts to read, up to the conditions on their hours.
    const char* hour_table(bool grouped) const {
        if (!grouped) return "FACE_RECOGNITION_LOG_HOURS where";
        return groups_.group == kUnknownGroup
                   ? "FACE_RECOGNITION_LOG_GROUP_HOURS where FACE_GROUP = '10000' and"
                   : "FACE_RECOGNITION_LOG_GROUP_HOURS where FACE_GROUP = ? and";
    }

    // Face log rows with lo <= UTC_TIMESTAMP < hi (<= hi when inclusive),
    // of the group when grouped.
    int64_t range_count(int64_t lo, int64_t hi, bool inclusive, bool grouped) {
        if (hi < lo) return 0;
        std::string sql = std::string("select count(1) from FACE_RECOGNITION_LOG TA ") +
                          kTimeIndex + "where TA.UTC_TIMESTAMP >= ? and TA.UTC_TIMESTAMP " +
                          (inclusive ? "<= ?" : "< ?") + (grouped ? member_ : "");
        CppSQLite3Statement st = db_.compileStatement(sql.c_str());
        bind_args(st, {lo, hi});
        if (grouped) bind_member(st, 3);
        return one_int(st);
    }

    // The whole hours inside [lo, hi): first .. last, empty when first > last.
    static void whole_hours(int64_t lo, int64_t hi, int64_t& first, int64_t& last) {
        first = lo <= 0 ? 0 : (lo + kHour - 1) / kHour;
        last = hi < kHour ? -1 : hi / kHour - 1;
    }

    // Face log rows in the window (of the group when grouped), from the
    // counts of its whole hours and the rows of the hours it cuts.
    int64_t count_in(int64_t lo, int64_t hi, bool inclusive, bool grouped) {
        int64_t first = 0, last = -1;
        whole_hours(lo, hi, first, last);
        if (first > last) return range_count(lo, hi, inclusive, grouped);
        std::string sql = std::string("select coalesce(sum(ROWS), 0) from ") + hour_table(grouped) +
                          " HOUR >= ? and HOUR <= ?";
        CppSQLite3Statement st = db_.compileStatement(sql.c_str());
        bind_args(st, {first, last}, grouped ? groups_.bind(st, 1) : 1);
        int64_t rows = one_int(st) + range_count(lo, first * kHour, false, grouped) +
                       range_count((last + 1) * kHour, hi, inclusive, grouped);
        for (const auto& hour : uncounted_hours(first, last, grouped)) rows += hour.second;
        return rows;
    }

    // The rows after the last counted one per whole hour first .. last (of
    // the group when grouped), read from the face log by ROWID: those the
    // writer has gathered and not written yet (a few thousand at most) and
    // any another program added since.
    std::map<int64_t, int64_t> uncounted_hours(int64_t first, int64_t last, bool grouped) {
        return uncounted_hours(first, last, grouped, counted_);
    }

    // The same after ROWID after (the per-face counts' last one for a name).
    std::map<int64_t, int64_t> uncounted_hours(int64_t first, int64_t last, bool grouped,
                                               int64_t after) {
        std::map<int64_t, int64_t> hours;
        if (!uncounted_ || first > last) return hours;
        std::string sql = std::string(
                              "select cast(TA.UTC_TIMESTAMP / 3600 as integer), count(1) from "
                              "FACE_RECOGNITION_LOG TA NOT INDEXED where TA.ROWID > ? and "
                              "TA.UTC_TIMESTAMP >= ? and TA.UTC_TIMESTAMP < ?") +
                          (grouped ? member_ : "") + " group by 1";
        CppSQLite3Statement st = db_.compileStatement(sql.c_str());
        bind_args(st, {after, first * kHour, (last + 1) * kHour});
        if (grouped) bind_member(st, 4);
        for (CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow())
            hours[q.getInt64Field(0)] += q.getInt64Field(1);
        return hours;
    }

    CppSQLite3DB& db_;
    const EventConditions& cond_;
    int64_t start_, end_;
    bool keyed_ = true;
    int64_t counted_ = 0;
    int64_t face_counted_ = 0;  // the last ROWID the per-face counts hold
    bool uncounted_ = false;    // rows after face_counted_ (so after counted_)
    GroupCounts groups_;
    std::string member_;
    std::string faces_;  // the faces a name filter matches, as a JSON array
};

// A read snapshot over the count and the page, so rows the writer adds or
// removes meanwhile do not shift the page against its count.
class ReadSnapshot {
  public:
    explicit ReadSnapshot(CppSQLite3DB& db) : db_(db) { db_.execDML("savepoint event_list"); }
    ~ReadSnapshot() {
        try {
            db_.execDML("release event_list");
        } catch (CppSQLite3Exception& e) {
            log_db_error("tlx2_face_event_list", e);
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  private:
    CppSQLite3DB& db_;
};

}  // namespace

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx2_face_event_list(void* handle, const FaceEventFilter* filter,
                                     FaceEventList** out) {
    log("tlx2_face_event_list: Start...");
    if (out == nullptr) return TLX_OK;
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr) return TLX_ERR_INVALID_ARG;

    int32_t offset = 0;
    int32_t limit = 10;
    int32_t time_start = static_cast<int32_t>(time(nullptr));
    int32_t time_end = kDefaultTimeEnd;
    EventConditions cond;
    if (filter != nullptr) {
        offset = clamp_offset(filter->offset);
        limit = clamp_limit(filter->limit);
        log("tlx2_face_event_list: filter: offset(%d) limit(%d)", offset, limit);
        if (filter->time_start != 0) time_start = filter->time_start;
        if (filter->time_end != 0) time_end = filter->time_end;
        std::string keyword = bounded(filter->keyword, sizeof filter->keyword);
        if ((filter->flags & TLX_EVENT_FILTER_NAME) != 0 && !keyword.empty()) {
            cond.name = true;
            cond.pattern = like_pattern(keyword);
            cond.sql += " AND (TC.NAME like ? ESCAPE '\\')";
        }
        if ((filter->flags & TLX_EVENT_FILTER_GROUP) != 0) {
            cond.group = true;
            cond.group_id = filter->group;
            cond.sql += filter->group == kUnknownGroup
                            ? " AND (TB.FACE_GROUP = ? OR TB.FACE_GROUP IS NULL)"
                            : " AND (TB.FACE_GROUP = ?)";
        }
    }
    log("tlx2_face_event_list: filter: time_start(%d) time_end(%d)", time_start, time_end);

    std::unique_ptr<FaceEventList, EventListFree> list(
        static_cast<FaceEventList*>(calloc(1, sizeof(FaceEventList))));
    if (!list) return TLX_ERR_DB;
    try {
        ReadSnapshot snapshot(*db);
        EventQuery query(*db, cond, time_start, time_end);
        int64_t total = 0;
        std::vector<int64_t> page;
        if (query.keyed()) {
            query.keyed(offset, limit, total, page);
        } else {
            total = query.total();
        }
        list->total_count = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
        list->items =
            static_cast<FaceEvent*>(calloc(static_cast<size_t>(limit) + 10, sizeof(FaceEvent)));
        if (list->items == nullptr) return TLX_ERR_DB;
        // Counted before it is filled, so the free after a failed step also
        // releases this item's snapshot.
        if (query.keyed()) {
            std::string sql = std::string(kEventSelect) + "where TA.ROWID = ?";
            CppSQLite3Statement st = db->compileStatement(sql.c_str());
            for (int64_t rowid : page) {
                st.reset();
                bind_args(st, {rowid});
                CppSQLite3Query q = st.execQuery();
                if (q.eof()) continue;
                fill_event(list->items[list->count++], q);
            }
        } else {
            CppSQLite3Statement st;
            CppSQLite3Query q = query.joined_rows(st, offset, limit);
            for (; !q.eof() && list->count < limit; q.nextRow())
                fill_event(list->items[list->count++], q);
        }
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_event_list", e);
        return TLX_ERR_DB;
    } catch (const std::exception& e) {
        // A snapshot too large to copy: the list goes as after a database error.
        log("tlx2_face_event_list: %s", e.what());
        return TLX_ERR_DB;
    }
    list->time_start = time_start;
    list->time_end = time_end;
    list->offset = offset;
    list->limit = limit;
    *out = list.release();
    return TLX_OK;
}

TLX_API int32_t tlx2_face_event_list_free(FaceEventList* list) {
    if (list == nullptr) return TLX_OK;
    if (list->items != nullptr) {
        for (int32_t i = 0; i < list->count; ++i) free(list->items[i].snapshot);
        free(list->items);
    }
    free(list);
    return TLX_OK;
}

}  // extern "C"
