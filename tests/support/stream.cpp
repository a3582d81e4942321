// The record stream of the storage-fault and crash trials.
#include "support/stream.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "records/summary/summary.h"
#include "tallyra.h"

namespace tlx_test {

namespace {

// The sale queries in read_stream_counts spell the same 5 in their SQL, so both must change
// together.
constexpr int kCheckoutCam = 5;
constexpr const char* kDevice = "dev-stream";

// Zeroes the whole field, then copies at most N - 1 bytes, so the result is terminated: a 40-byte
// text in a 32-byte field keeps its first 31.
template <size_t N>
void put(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

TlxTime now_local() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return tlx::from_tm(t);
}

}  // namespace

// Queues one record of each kind, all with the same time and device, so one step cannot straddle
// an hour, day or month. The number seq makes the face uuid unique and varies the other fields in
// short cycles. Results of the calls are dropped: a refused record shows up only in the counts
// read later.
void queue_stream_step(int seq) {
    // Static, so the pointer handed over below stays valid after this call returns.
    static const std::vector<float> features(1024, 0.25f);
    const TlxTime t = now_local();
    const std::string uuid = "stream-" + std::to_string(seq);

    FaceRecordA f;
    std::memset(&f, 0, sizeof f);
    put(f.device_id, kDevice);
    put(f.face_uuid, uuid);
    f.face_id = seq;
    f.group = 12;
    f.place = TLX_FACE_PLACE_IN;
    f.age = 30;
    f.gender = 1;
    f.confidence = 90;
    f.face_features = features.data();
    f.face_features_size = static_cast<int32_t>(features.size() * sizeof(float));
    f.time = t;
    tlx_face_record_updateU8(&f);

    // When no transaction can be started the step goes on without its sale. One item at 250
    // matches the total of 250, and the face uuid is that of the face record above.
    if (TlxPosTrans* trans = tlx_pos_trans_start()) {
        PosTransDetailA item;
        std::memset(&item, 0, sizeof item);
        put(item.item, "item-" + std::to_string(seq % 7));
        item.quantity = 1;
        item.unit_price = 250;
        item.time = t;
        tlx_pos_trans_detail_addA(trans, &item);
        PosTransEndA end;
        std::memset(&end, 0, sizeof end);
        put(end.device_id, kDevice);
        put(end.face_uuid, uuid);
        end.cam_idx = kCheckoutCam;
        end.face_id = seq;
        end.total = 250;
        end.time = t;
        tlx_pos_trans_endA(trans, &end);
    }

    PeopleCountRecordA p;
    std::memset(&p, 0, sizeof p);
    put(p.device_id, kDevice);
    put(p.counter_device_id, "counter-" + std::to_string(seq % 3));
    put(p.counter_device_name, "door");
    p.count_in = 2;
    p.count_out = 1;
    p.time = t;
    tlx_people_count_record_updateA(&p);

    HeatmapRecordA h;
    std::memset(&h, 0, sizeof h);
    put(h.device_id, kDevice);
    h.cam_idx = 1;
    h.region_idx = seq % 4;
    h.time = t;
    h.stops = 1;
    h.stay_sec = 5;
    tlx_heatmap_record_updateA(&h);

    OosRecordA o;
    std::memset(&o, 0, sizeof o);
    put(o.device_id, kDevice);
    o.cam_idx = 2;
    o.region_idx = seq % 2;
    // Two regions take turns: steps 0 and 1 send is_begin 1 for regions 0 and 1, steps 2 and 3
    // send 0 for the same two, and step 4 starts over.
    o.is_begin = (seq / 2) % 2 == 0 ? 1 : 0;
    o.time = t;
    tlx_oos_record_updateA(&o);

    QueueStatRecordA q;
    std::memset(&q, 0, sizeof q);
    put(q.device_id, kDevice);
    q.cam_idx = 3;
    q.checkout_sec = 30;
    q.queue_length = seq % 6;
    q.waiting_sec = 20;
    q.max_checkout_sec = 60;
    q.max_queue_length = 3;
    q.time = t;
    tlx_queue_stat_updateA(&q);

    SuspectRecordA s;
    std::memset(&s, 0, sizeof s);
    put(s.device_id, kDevice);
    s.cam_idx = 4;
    s.alarm_type = seq % 2;
    s.time = t;
    tlx_suspect_record_updateA(&s);

    SysLogRecordA l;
    std::memset(&l, 0, sizeof l);
    put(l.device_id, kDevice);
    l.time = t;
    l.category = 0;
    l.event_id = seq % 5;
    tlx_sys_log_updateA(&l);

    HumanCountRecordA c;
    std::memset(&c, 0, sizeof c);
    put(c.device_id, kDevice);
    c.cam_idx = 6;
    c.in = 1;
    c.out = 1;
    c.time = t;
    tlx_human_count_record_updateA(&c);
}

namespace {

// Reads the first column of the first row. *out is left alone when the statement fails or gives no
// row.
bool read_int(sqlite3* db, const char* sql, int64_t* out) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) *out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return rc == SQLITE_ROW;
}

}  // namespace

#define TLX_UNCOUNTED                                                                       \
    "from FACE_RECOGNITION_LOG L where L.ROWID > (select LAST_ROWID from "                  \
    "FACE_RECOGNITION_LOG_COUNTED) and typeof(L.UTC_TIMESTAMP) in ('integer', 'real') and " \
    "L.UTC_TIMESTAMP >= 0"
const char* const kFaceLogGroupCounts =
    "select coalesce(group_concat(g || '/' || h || ':' || n), '') from (select g, h, sum(n) as n "
    "from (select FACE_GROUP as g, HOUR as h, ROWS as n from FACE_RECOGNITION_LOG_GROUP_HOURS "
    "union all select coalesce((select FACE_GROUP from FACE_RECOGNITION_LOG_FACE_GROUPS K where "
    "K.FACE_UUID = L.FACE_UUID), '10000'), cast(L.UTC_TIMESTAMP / 3600 as integer), "
    "1 " TLX_UNCOUNTED ") group by g, h having sum(n) <> 0 order by g, h)";
const char* const kFaceLogHourCounts =
    "select coalesce(group_concat(h || ':' || n), '') from (select h, sum(n) as n from (select "
    "HOUR as h, ROWS as n from FACE_RECOGNITION_LOG_HOURS union all select cast(L.UTC_TIMESTAMP "
    "/ 3600 as integer), 1 " TLX_UNCOUNTED ") group by h having sum(n) <> 0 order by h)";
// Per named face and period (its UTC hours, and its UTC days as -1 - day):
// the per-face counts' days and hours, and the rows after the last they
// hold.
#define TLX_FACE_UNCOUNTED                                                                  \
    "from FACE_RECOGNITION_LOG L where L.ROWID > (select FACE_LAST_ROWID from "             \
    "FACE_RECOGNITION_LOG_COUNTED) and typeof(L.UTC_TIMESTAMP) in ('integer', 'real') and " \
    "L.UTC_TIMESTAMP >= 0 and L.FACE_UUID in (select FACE_UUID from FACE_RECOGNITION_LOG_NAMED)"
namespace {
const std::string& face_log_face_counts() {
    static const auto* sql = [] {
        std::string periods =
            "select FACE_UUID as f, -1 - DAY as p, ROWS as n from FACE_RECOGNITION_LOG_FACE_DAYS";
        for (int h = 0; h < 24; ++h)
            periods += " union all select FACE_UUID, DAY * 24 + " + std::to_string(h) + ", H" +
                       std::to_string(h) + " from FACE_RECOGNITION_LOG_FACE_DAYS";
        return new std::string(
            "select coalesce(group_concat(f || '/' || p || ':' || n), '') from (select f, p, "
            "sum(n) as n from (" +
            periods +
            " union all select L.FACE_UUID, cast(L.UTC_TIMESTAMP / 3600 as integer), "
            "1 " TLX_FACE_UNCOUNTED
            " union all select L.FACE_UUID, -1 - cast(L.UTC_TIMESTAMP / "
            "3600 as integer) / 24, 1 " TLX_FACE_UNCOUNTED
            ") group by f, p having sum(n) <> 0 order by f, p)");
    }();
    return *sql;
}
}  // namespace
const char* const kFaceLogFaceCounts = face_log_face_counts().c_str();
#undef TLX_FACE_UNCOUNTED
#undef TLX_UNCOUNTED
const char* const kFaceLogFaceRows =
    "select coalesce(group_concat(f || '/' || p || ':' || n), '') from (select f, p, count(*) as n "
    "from (select FACE_UUID as f, cast(UTC_TIMESTAMP / 3600 as integer) as p from "
    "FACE_RECOGNITION_LOG L where typeof(UTC_TIMESTAMP) in ('integer', 'real') and UTC_TIMESTAMP "
    ">= 0 and FACE_UUID in (select FACE_UUID from FACE_RECOGNITION_LOG_NAMED union select "
    "FACE_UUID from FACE_EXTRA_DATA where NAME <> '') union all select FACE_UUID, -1 - "
    "cast(UTC_TIMESTAMP / 3600 as integer) / 24 from FACE_RECOGNITION_LOG L where "
    "typeof(UTC_TIMESTAMP) in ('integer', 'real') and UTC_TIMESTAMP >= 0 and FACE_UUID in (select "
    "FACE_UUID from FACE_RECOGNITION_LOG_NAMED union select FACE_UUID from FACE_EXTRA_DATA where "
    "NAME <> '')) group by f, p order by f, p)";
const char* const kFaceLogGroupRows =
    "select coalesce(group_concat(g || '/' || h || ':' || n), '') from (select g, h, count(*) as "
    "n from (select cast(UTC_TIMESTAMP / 3600 as integer) as h, coalesce((select "
    "min(coalesce(D.FACE_GROUP, '10000')) from FACE_DATA D where D.FACE_UUID = L.FACE_UUID), "
    "'10000') as g from FACE_RECOGNITION_LOG L where typeof(UTC_TIMESTAMP) in ('integer', "
    "'real') and UTC_TIMESTAMP >= 0) group by g, h order by g, h)";
const char* const kFaceLogHourRows =
    "select coalesce(group_concat(h || ':' || n), '') from (select cast(UTC_TIMESTAMP / 3600 as "
    "integer) as h, count(*) as n from FACE_RECOGNITION_LOG where typeof(UTC_TIMESTAMP) in "
    "('integer', 'real') and UTC_TIMESTAMP >= 0 group by h order by h)";

bool read_stream_counts(const std::string& db_path, StreamCounts* out) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    StreamCounts c;
    // One read transaction: every count comes from the same commit.
    bool ok = sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
    struct Query {
        const char* sql;
        int64_t* into;
    } queries[] = {
        {"select count(*) from FACE_RECOGNITION_LOG where CAM_IDX = 0 and FACE_UUID like "
         "'stream-%'",
         &c.face_log},
        {"select count(*) from FACE_RECOGNITION_DETAIL where FACE_UUID like 'stream-%'", &c.visits},
        {"select count(*) from FACE_DATA where FACE_UUID like 'stream-%'", &c.faces},
        {"select ifnull(sum(sum_visitor), 0) from summary_hour where cam_idx = 0",
         &c.visitors_hour},
        {"select ifnull(sum(sum_visitor), 0) from summary_day where cam_idx = 0", &c.visitors_day},
        {"select ifnull(sum(sum_visitor), 0) from summary_month where cam_idx = 0",
         &c.visitors_month},
        {"select count(*) from POS_TRANSACTION where CAM_IDX = 5", &c.sales},
        {"select count(*) from POS_DETAIL", &c.sale_items},
        {"select ifnull(sum(sum_transaction_count), 0) from summary_hour where cam_idx = 5",
         &c.sales_hour},
        {"select ifnull(sum(sum_transaction_count), 0) from summary_day where cam_idx = 5",
         &c.sales_day},
        {"select ifnull(sum(sum_transaction_count), 0) from summary_month where cam_idx = 5",
         &c.sales_month},
        {"select ifnull(sum(sum_in), 0) from summary_people_counter_hour", &c.people_hour},
        {"select ifnull(sum(sum_in), 0) from summary_people_counter_day", &c.people_day},
        {"select ifnull(sum(sum_in), 0) from summary_people_counter_month", &c.people_month},
    };
    for (const Query& q : queries) {
        ok = ok && read_int(db, q.sql, q.into);
        if (!ok && getenv("TLX_STREAM_DEBUG"))
            fprintf(stderr, "%s: %s\n", q.sql, sqlite3_errmsg(db));
    }
    // The event list's counts, where the database has them.
    int64_t counted = 0;
    ok = ok && read_int(db,
                        "select count(*) from sqlite_master where name = "
                        "'FACE_RECOGNITION_LOG_COUNTED'",
                        &counted);
    if (ok && counted == 1) {
        const std::string sql = std::string("select (") + kFaceLogGroupCounts + ") is not (" +
                                kFaceLogGroupRows + ") or (" + kFaceLogHourCounts + ") is not (" +
                                kFaceLogHourRows + ") or (" + kFaceLogFaceCounts + ") is not (" +
                                kFaceLogFaceRows + ")";
        ok = read_int(db, sql.c_str(), &c.face_log_counts_off);
    }
    sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (ok) *out = c;
    return ok;
}

// Returns an empty string when all is consistent. A step adds one face and one sale, so rows and
// summaries must agree whatever number of steps survived: 7 log rows with 6 visitors in the day
// summary means a step was stored in part. Steps lost whole do not show here; lost_since looks for
// those.
std::string broken_invariants(const StreamCounts& c) {
    char buf[512];
    std::string out;
    if (!(c.face_log == c.visits && c.visits == c.faces && c.faces == c.visitors_hour &&
          c.visitors_hour == c.visitors_day && c.visitors_day == c.visitors_month)) {
        snprintf(buf, sizeof buf,
                 "faces: log %lld visits %lld FACE_DATA %lld visitors hour %lld day %lld month "
                 "%lld; ",
                 (long long)c.face_log, (long long)c.visits, (long long)c.faces,
                 (long long)c.visitors_hour, (long long)c.visitors_day,
                 (long long)c.visitors_month);
        out += buf;
    }
    if (!(c.sales == c.sale_items && c.sale_items == c.sales_hour && c.sales_hour == c.sales_day &&
          c.sales_day == c.sales_month)) {
        snprintf(buf, sizeof buf,
                 "sales: rows %lld items %lld transactions hour %lld day %lld month %lld; ",
                 (long long)c.sales, (long long)c.sale_items, (long long)c.sales_hour,
                 (long long)c.sales_day, (long long)c.sales_month);
        out += buf;
    }
    if (c.face_log_counts_off != 0) out += "face log counts differ from the rows; ";
    // The people counter has no row count to compare with, so its three summaries are checked
    // against each other.
    if (!(c.people_hour == c.people_day && c.people_day == c.people_month)) {
        snprintf(buf, sizeof buf, "people: hour %lld day %lld month %lld; ",
                 (long long)c.people_hour, (long long)c.people_day, (long long)c.people_month);
        out += buf;
    }
    return out;
}

// Expects before to be an earlier reading of the same database. Growth is fine, only a drop is
// named: 10 sales before and 9 now gives "sales; ". Sale items and the other summaries are left
// out because broken_invariants ties them to the figures compared here.
std::string lost_since(const StreamCounts& before, const StreamCounts& now) {
    std::string out;
    if (now.face_log < before.face_log) out += "face log rows; ";
    if (now.visits < before.visits) out += "visits; ";
    if (now.faces < before.faces) out += "faces; ";
    if (now.sales < before.sales) out += "sales; ";
    if (now.people_month < before.people_month) out += "people counts; ";
    return out;
}

// Gives "ok" for a sound database, otherwise the first problem SQLite reports or an error text.
std::string integrity_of(const std::string& db_path) {
    sqlite3* db = nullptr;
    std::string out = "cannot open";
    // Without the create flag a missing file gives "cannot open" and no new, empty database that
    // would pass the check.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
            // Both texts belong to SQLite, so they are copied into out before the statement and
            // the connection are released.
            if (sqlite3_step(st) == SQLITE_ROW)
                out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            else
                out = sqlite3_errmsg(db);
        } else {
            out = sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace tlx_test
