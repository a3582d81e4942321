// A store day end to end through the exported functions: faces enter, pass
// the counter and leave on several cameras; the test derives every figure
// of the face log, the visits and the summaries from the visits it fed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "core/util/util.h"
#include "face_fixture.h"
#include "support/support.h"

using namespace face_test;

namespace {

// Both constants serve as index into cfg.groups and as the group of the visits below.
constexpr int kExcluded = 3;   // counting_exclude 1
constexpr int kTemporary = 4;  // auto-enrolled: a temporary registration

// One stay of one person, from which both the records sent and the expected figures are derived.
// It yields one to three records; -1 means that the counter passage or the exit did not take
// place.
struct Visit {
    std::string dev;
    std::string uuid;
    int group;
    int age;
    int gender;
    int in_cam, in_s;  // seconds after midnight
    int ctr_cam = -1, ctr_s = -1;
    int out_cam = -1, out_s = -1;
    bool place100 = false;  // queued as place 100 (an IN of group 65535)
};

int hms(int h, int m, int s) {
    return h * 3600 + m * 60 + s;
}

// Turns seconds after midnight back into a time of today: 35130 gives 9, 585 % 60 = 45 and 30, so
// 09:45:30.
TlxTime clock_at(int s) {
    return today_at(s / 3600, s / 60 % 60, s % 60);
}

// Expected sums of one summary row. visitor grows at entrances, face and stay at exits, shop and
// shop_count at counter passages; times are whole minutes.
struct Counters {
    int stay = 0, face = 0, visitor = 0, shop = 0, shop_count = 0;
};

// Expected sums of one face over the day. face_id 0 means not filled in yet, which works because
// the ids handed out below start at 100.
struct FaceDay {
    int face_id = 0;
    int entry = 0, stay = 0, shop = 0, shop_count = 0;
};

}  // namespace

TEST(FaceStoreDay, FiguresMatchTheVisitsFedIn) {
    tlx::Config cfg = base_config();
    cfg.groups[kExcluded].counting_exclude = 1;
    cfg.groups[kTemporary].auto_enrolled = true;
    open_engine(cfg);

    // The list must stay in entry order: the visit rows are compared in that order, and the latest
    // data of a face is taken from its last entry here. Positions 0, 2, 3 and 5 are also picked by
    // index further down. The first uuid returns at 18:00 to test adding up over two visits.
    const std::vector<Visit> visits = {
        {kLocal, "aaaaaaaa-0000-0000-0000-000000000001", 5, 34, 1, 0, hms(9, 0, 0), 2,
         hms(9, 20, 0), 1, hms(9, 45, 30)},
        {kLocal, "aaaaaaaa-0000-0000-0000-000000000002", 6, 37, 1, 3, hms(10, 5, 0), -1, -1, 1,
         hms(11, 5, 59)},
        {kLocal, "aaaaaaaa-0000-0000-0000-000000000003", 0, 52, 2, 0, hms(12, 0, 0), 2,
         hms(12, 30, 10)},
        {kLocal, "aaaaaaaa-0000-0000-0000-000000000004", kExcluded, 25, 2, 0, hms(13, 0, 0), 2,
         hms(13, 10, 0), 1, hms(13, 30, 0)},
        {kLocal, "unknown-1", 10000, 41, 1, 0, hms(14, 0, 0)},
        {kLocal, "unknown-2", 10000, 44, 1, 3, hms(14, 10, 0)},
        {kLocal, "auto-enrolled-1", 65535, 61, 2, 0, hms(15, 0, 0)},
        {kLocal, "aaaaaaaa-0000-0000-0000-000000000007", kTemporary, 29, 2, 3, hms(15, 10, 0), -1,
         -1, 1, hms(15, 50, 0)},
        {"dev-remote", "bbbbbbbb-0000-0000-0000-000000000008", 10000, 33, 1, 0, hms(16, 0, 0), -1,
         -1, 1, hms(16, 20, 0)},
        {kLocal, "aaaaaaaa-0000-0000-0000-000000000009", 7, 45, 1, 0, hms(17, 0, 0), -1, -1, -1, -1,
         true},
        {kLocal, "aaaaaaaa-0000-0000-0000-000000000001", 5, 34, 1, 3, hms(18, 0, 0), -1, -1, 1,
         hms(18, 30, 0)},
    };
    // Unknown faces from this store get a fresh uuid on every record.
    auto renamed = [](const Visit& v) {
        // An unknown face of the other device keeps its uuid, so the device is part of the test.
        return v.dev == kLocal && (v.group == 10000 || v.group == 65535);
    };

    // The record is held by value so that it can still be edited and sorted; s is the sort key.
    struct Event {
        int s;
        FaceRecordA rec;
    };
    std::vector<Event> events;
    std::map<std::string, int> face_ids;
    // Hands out ids on first use, 100, 101 and so on, and returns the same one for a uuid from
    // then on. Records and expected rows both draw from it.
    auto face_id_of = [&](const std::string& uuid) {
        auto it = face_ids.find(uuid);
        if (it == face_ids.end()) it = face_ids.emplace(uuid, 100 + (int)face_ids.size()).first;
        return it->second;
    };
    std::map<std::string, std::string> last_snapshot;  // FACE_DATA: IN and COUNTER records
    // Builds one record with a snapshot name unique to it, taken from its position in events, so
    // that FACE_DATA shows which record wrote it last. Exits and renamed faces do not touch the
    // expected snapshot.
    auto add = [&](const Visit& v, int place, int cam, int s, bool identity = true) {
        FaceRecordA r = face(v.uuid, v.group, place, cam, v.age, v.gender, clock_at(s), v.dev);
        r.face_id = face_id_of(v.uuid);
        std::string snap = "/nonexistent/snap-" + std::to_string(events.size()) + ".jpg";
        set_text(r.snapshot_path, sizeof r.snapshot_path, snap);
        if (identity && place != TLX_FACE_PLACE_OUT && !renamed(v)) last_snapshot[v.uuid] = snap;
        events.push_back({s, r});
    };
    for (const Visit& v : visits) {
        add(v, v.place100 ? TLX_FACE_PLACE_IN_AUTO_ENROLL : TLX_FACE_PLACE_IN, v.in_cam, v.in_s);
        if (v.ctr_s >= 0) add(v, TLX_FACE_PLACE_COUNTER, v.ctr_cam, v.ctr_s);
        if (v.out_s >= 0) add(v, TLX_FACE_PLACE_OUT, v.out_cam, v.out_s);
    }
    // Records that leave no visit trace: a repeated entrance inside the mask
    // window, a second counter passage, the exit of an unknown face (a new
    // uuid again), and an invalid face.
    Visit a = visits[0], c = visits[2], u2 = visits[5];
    // Ten seconds after the first entrance on the same camera. identity is false because add works
    // in call order: this early record would otherwise replace the snapshot expected from the
    // 18:00 entrance.
    add(a, TLX_FACE_PLACE_IN, 0, hms(9, 0, 10), false);
    std::string repeat_snap = tlx_test::path("snap/repeat.jpg");
    tlx_test::write_file("snap/repeat.jpg", "jpeg");
    set_text(events.back().rec.snapshot_path, sizeof events.back().rec.snapshot_path, repeat_snap);
    // This face passed the counter at 12:30:10 already. The second passage adds no shopping time,
    // but its snapshot does become the latest one in FACE_DATA.
    add(c, TLX_FACE_PLACE_COUNTER, 2, hms(12, 40, 0));
    add(u2, TLX_FACE_PLACE_OUT, 1, hms(14, 50, 0));
    Visit bad{kLocal, "cccccccc-0000-0000-0000-00000000000a", 20, 30, 1, 0, hms(17, 30, 0)};
    add(bad, TLX_FACE_PLACE_IN, 0, hms(17, 30, 0));
    events.back().rec.invalid_type = 2;
    const char* ex1 = "blurred";
    events.back().rec.exdata1 = ex1;
    // The unknown face's snapshot is the engine's and gone after the call.
    std::string unknown_snap = tlx_test::path("snap/unknown.jpg");
    tlx_test::write_file("snap/unknown.jpg", "jpeg");
    // Replaces the invented path with a real file, as the deletion can be observed only on
    // something that exists.
    for (Event& e : events)
        if (std::string(e.rec.face_uuid) == "unknown-1")
            set_text(e.rec.snapshot_path, sizeof e.rec.snapshot_path, unknown_snap);

    // Comes after the edits through events.back(), which depend on insertion order. The extra
    // records were appended at the end and have to be fed at their proper time of day.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& x, const Event& y) { return x.s < y.s; });
    for (const Event& e : events) ASSERT_EQ(tlx_face_record_updateU8(&e.rec), 0);
    flush(clock_at(hms(20, 0, 0)));

    // ---- The figures the visits imply ----------------------------------------
    TlxTime day = today_at(12, 0, 0);
    std::string date = date_text(day);
    int wday = day.tm_wday;
    std::map<std::string, Counters> hour, dayrows, month;
    // Adds one event to its hour, day and month row. Camera and hour are those of the event, not
    // of the visit, so the first visit's entrance, counter passage and exit land on cameras 0, 2
    // and 1.
    auto touch = [&](const Visit& v, int cam, int s, Counters inc) {
        char key[160];
        // Integer division gives the age decade: 34 and 37 both become 30.
        int band = v.age / 10 * 10;
        snprintf(key, sizeof key, "%s|%d|%s|%d|%d|%d|%d", v.dev.c_str(), cam, date.c_str(),
                 s / 3600, wday, band, v.gender);
        std::map<std::string, Counters>* tables[] = {&hour, &dayrows, &month};
        char dkey[160], mkey[160];
        snprintf(dkey, sizeof dkey, "%s|%d|%s|%d|%d|%d", v.dev.c_str(), cam, date.c_str(), wday,
                 band, v.gender);
        // tm_mon starts at 0, so the quarter is (tm_mon + 3) / 3: March gives 5 / 3 = 1, April 6 /
        // 3 = 2, December 14 / 3 = 4.
        snprintf(mkey, sizeof mkey, "%s|%d|%d|%d|%d|%d|%d", v.dev.c_str(), cam, day.tm_year + 1900,
                 day.tm_mon + 1, (day.tm_mon + 3) / 3, band, v.gender);
        const char* keys[] = {key, dkey, mkey};
        // The keys stand in the same order as the tables. A key seen for the first time starts
        // from zeroed counters.
        for (int i = 0; i < 3; ++i) {
            Counters& r = (*tables[i])[keys[i]];
            r.stay += inc.stay;
            r.face += inc.face;
            r.visitor += inc.visitor;
            r.shop += inc.shop;
            r.shop_count += inc.shop_count;
        }
    };
    std::map<std::string, FaceDay> per_face;
    std::map<std::string, std::pair<int, int>> face_data;  // uuid -> entries, group
    for (const Visit& v : visits) {
        bool excluded = v.group == kExcluded;
        // A place 100 record is stored under group 65535 but keeps its uuid, because renamed looks
        // at the group it was sent with. It therefore counts as known.
        int group = v.place100 ? 65535 : v.group;
        bool known = !renamed(v) && group != 10000;
        if (!excluded) touch(v, v.in_cam, v.in_s, Counters{0, 0, 1, 0, 0});
        if (known) {
            // A temporary registration gets no entrance in the per-face summary, though it does
            // get an identity row. Its exit below still creates the row, with 0 entrances and 40
            // minutes of stay.
            if (group != kTemporary) {
                FaceDay& f = per_face[v.uuid];
                if (f.face_id == 0) f.face_id = face_id_of(v.uuid);
                f.entry += 1;
            }
            face_data[v.uuid].first += 1;
            face_data[v.uuid].second = group;
        }
        if (v.ctr_s >= 0) {
            // Whole minutes, rounded down: 12:00:00 to 12:30:10 is 1810 s, so 30. A passage within
            // the first minute would add neither time nor count.
            int min = (v.ctr_s - v.in_s) / 60;
            // Exclusion holds back the store's sums but not the face's own: the excluded visit
            // still adds 10 minutes and one count to its row in per_face.
            if (!excluded) touch(v, v.ctr_cam, v.ctr_s, Counters{0, 0, 0, min, min > 0 ? 1 : 0});
            if (known) {
                FaceDay& f = per_face[v.uuid];
                if (f.face_id == 0) f.face_id = face_id_of(v.uuid);
                f.shop += min;
                f.shop_count += min > 0 ? 1 : 0;
            }
        }
        // Unlike at the counter, an excluded face's exit adds nothing to its own row either, so
        // its stay remains 0. For the others 10:05:00 to 11:05:59 is 3659 s, so 60 minutes.
        if (v.out_s >= 0 && !renamed(v) && !excluded) {
            int min = (v.out_s - v.in_s) / 60;
            touch(v, v.out_cam, v.out_s, Counters{min, 1, 0, 0, 0});
            if (known) {
                FaceDay& f = per_face[v.uuid];
                if (f.face_id == 0) f.face_id = face_id_of(v.uuid);
                f.stay += min;
            }
        }
    }
    // Prints the rows in the exact text form of the query below. Amount and transaction count are
    // fixed at 0.00 and 0 because no purchases are fed in.
    auto rows_of = [](const std::map<std::string, Counters>& m) {
        std::vector<std::string> out;
        for (const auto& [k, r] : m) {
            char buf[256];
            snprintf(buf, sizeof buf, "%s|%d|%d|%d|0.00|0|%d|%d", k.c_str(), r.stay, r.face,
                     r.visitor, r.shop, r.shop_count);
            out.push_back(buf);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // Camera 9 is filtered out; the visits use cameras 0 to 3. Both sides are sorted here by the
    // same string comparison, so the row order of the database does not matter.
    auto db_rows = [](const std::string& keys, const std::string& table) {
        auto rows = tlx_test::query_column(
            db_path(),
            "select " + keys +
                "||'|'||sum_stay_min||'|'||sum_face||'|'||sum_visitor||'|'||printf('%.2f', "
                "sum_amount)||'|'||sum_transaction_count||'|'||sum_shopping_time_min||'|'||"
                "sum_shopping_count from " +
                table + " where cam_idx <> 9");
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    EXPECT_EQ(
        db_rows("device_id||'|'||cam_idx||'|'||date_time||'|'||dim_hour||'|'||dim_weekday||'|'"
                "||dim_age||'|'||dim_gender",
                "summary_hour"),
        rows_of(hour));
    EXPECT_EQ(db_rows("device_id||'|'||cam_idx||'|'||date_time||'|'||dim_weekday||'|'||dim_age||'|'"
                      "||dim_gender",
                      "summary_day"),
              rows_of(dayrows));
    EXPECT_EQ(
        db_rows("device_id||'|'||cam_idx||'|'||dim_year||'|'||dim_month||'|'||dim_quarter||'|'"
                "||dim_age||'|'||dim_gender",
                "summary_month"),
        rows_of(month));

    // summary_face_data: one row per known face and day.
    std::vector<std::string> want_face_days;
    char week[8];
    struct tm dtm = {};
    dtm.tm_year = day.tm_year;
    dtm.tm_mon = day.tm_mon;
    dtm.tm_mday = day.tm_mday;
    dtm.tm_wday = day.tm_wday;
    dtm.tm_yday = day.tm_yday;
    // %W counts weeks from the first Monday of the year, with the days before it in week 0. It
    // needs tm_wday and tm_yday, hence the field-by-field copy. atoi later drops the leading zero,
    // as the column holds a plain number.
    strftime(week, sizeof week, "%W", &dtm);
    for (const auto& [uuid, f] : per_face) {
        char buf[256];
        // The rows are expected under one fixed device id rather than the camera's device, and
        // with no consumption.
        snprintf(buf, sizeof buf,
                 "00000000-5150-2468-0000-000000000000|%d|%s|%s|%d|%d|%d|%d|%d|0|0.00|%d|%d|%d",
                 f.face_id, uuid.c_str(), date.c_str(), day.tm_year + 1900, (day.tm_mon + 3) / 3,
                 day.tm_mon + 1, atoi(week), f.entry, f.stay, f.shop, f.shop_count);
        want_face_days.push_back(buf);
    }
    std::sort(want_face_days.begin(), want_face_days.end());
    auto face_days = tlx_test::query_column(
        db_path(),
        "select device_id||'|'||face_id||'|'||face_uuid||'|'||date_time||'|'||dim_year||'|'||"
        "dim_quarter||'|'||dim_month||'|'||dim_week||'|'||sum_entry_count||'|'||sum_consume_count||"
        "'|'||printf('%.2f', sum_consume_amount)||'|'||sum_stay_time_min||'|'||"
        "sum_shopping_time_min||'|'||sum_shopping_count from summary_face_data order by 1");
    std::sort(face_days.begin(), face_days.end());
    EXPECT_EQ(face_days, want_face_days);

    // FACE_DATA: one row per known face with its entries and latest data.
    std::vector<std::string> want_identities;
    // Age and gender come from the face's last visit, the group and number of entrances from the
    // tally above. The snapshot may stem from a later counter passage.
    for (const auto& [uuid, fd] : face_data) {
        const Visit* last = nullptr;
        for (const Visit& v : visits)
            if (v.uuid == uuid) last = &v;
        char buf[512];
        snprintf(buf, sizeof buf, "%s|%d|%d|%d|%s|%d|%d", uuid.c_str(), face_id_of(uuid), last->age,
                 last->gender, last_snapshot[uuid].c_str(), fd.first, fd.second);
        want_identities.push_back(buf);
    }
    std::sort(want_identities.begin(), want_identities.end());
    auto identities = tlx_test::query_column(
        db_path(),
        "select FACE_UUID||'|'||FACE_ID||'|'||AGE||'|'||GENDER||'|'||LAST_SNAPSHOT_PATH||'|'||"
        "ENTRY_COUNT||'|'||FACE_GROUP from FACE_DATA where DEVICE_ID = "
        "'00000000-5150-2468-0000-000000000000' order by 1");
    EXPECT_EQ(identities, want_identities);

    // Visits of faces that keep their uuid, in entry order.
    std::vector<std::string> want_visits;
    // These rows hold seconds where the summaries hold minutes: the first visit stays 2730 here
    // and 45 there. The excluded visit is listed too, since exclusion affects counting only.
    for (const Visit& v : visits) {
        if (renamed(v)) continue;
        std::string in = time_text(clock_at(v.in_s));
        std::string out = v.out_s >= 0 ? time_text(clock_at(v.out_s)) : "<null>";
        std::string stay = v.out_s >= 0 ? std::to_string(v.out_s - v.in_s) : "<null>";
        std::string ctr = v.ctr_s >= 0 ? time_text(clock_at(v.ctr_s)) : "<null>";
        std::string shop = v.ctr_s >= 0 ? std::to_string(v.ctr_s - v.in_s) : "<null>";
        want_visits.push_back(v.uuid + "|" + std::to_string(v.age) + "|" + in + "|" + out + "|" +
                              stay + "|" + ctr + "|" + shop);
    }
    // The ifnull calls keep a visit without exit or counter visible, as one null would make its
    // whole joined row null. Neither side is sorted, so the entry order itself is being checked.
    auto visit_rows = tlx_test::query_column(
        db_path(),
        "select FACE_UUID||'|'||AGE||'|'||IN_TIME||'|'||ifnull(OUT_TIME,'<null>')||'|'||"
        "ifnull(STAY_TIME,'<null>')||'|'||ifnull(COUNTER_TIME,'<null>')||'|'||"
        "ifnull(SHOPPING_TIME,'<null>') from FACE_RECOGNITION_DETAIL where FACE_UUID like "
        "'aaaaaaaa%' or FACE_UUID like 'bbbbbbbb%' order by ENTRY_ID");
    EXPECT_EQ(visit_rows, want_visits);
    // Even the visit recorded by the other device is filed under the store's id.
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_DETAIL where DEVICE_ID <> "
                    "'00000000-5150-2468-0000-000000000000'"),
              0);
    // Three unknown entrances from this store, each a visit of a fresh uuid.
    auto fresh = tlx_test::query_column(
        db_path(),
        "select IN_TIME||'|'||AGE from FACE_RECOGNITION_DETAIL where FACE_UUID not like "
        "'aaaaaaaa%' and FACE_UUID not like 'bbbbbbbb%' order by ENTRY_ID");
    // The 14:50 exit is absent: under its new uuid it matches no open visit, and an exit does not
    // start one.
    EXPECT_EQ(fresh, (std::vector<std::string>{time_text(clock_at(hms(14, 0, 0))) + "|41",
                                               time_text(clock_at(hms(14, 10, 0))) + "|44",
                                               time_text(clock_at(hms(15, 0, 0))) + "|61"}));

    // Face log: every valid record, including the repeated entrance.
    int valid = static_cast<int>(events.size()) - 1;
    // 20 records from the visits and 4 extra ones, less the invalid one, make 23. The repeated
    // entrance is logged because its group 5 is not above 100.
    EXPECT_EQ(
        count("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID not like 'sentinel%'"),
        valid);
    // Entrance, counter passage and exit of the excluded visit are all flagged; the next check
    // shows that the three flagged rows are its own.
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG where FLAGS = 1"), 3);
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG where FLAGS = 1 and FACE_UUID = '" +
                    visits[3].uuid + "'"),
              3);
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID in ('unknown-1', "
                    "'unknown-2', 'auto-enrolled-1')"),
              0);
    // The two unknown entrances, the auto-enrolled one and the 14:50 exit. Their path and features
    // are stripped, but the columns hold an empty text and a blob, not nulls.
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG where length(FACE_UUID) = 36 and "
                    "FACE_UUID not like 'aaaaaaaa%' and FACE_UUID not like 'bbbbbbbb%' and "
                    "SNAPSHOT_PATH = '' and typeof(FACE_FEATURES) = 'blob'"),
              4);
    EXPECT_EQ(one("select EXDATA1||'|'||INVALID_TYPE||'|'||FACE_UUID from "
                  "FACE_RECOGNITION_INVALID_LOG"),
              std::string("blurred|2|") + bad.uuid);
    // count returns the first number of the result, so this reads the version itself and not a
    // number of rows: 23 + 1 + 1 = 25.
    EXPECT_EQ(count("select version from last_updated_time"), valid + 1 + 1);
    EXPECT_FALSE(tlx::file_exists(unknown_snap));
    // A rejected entrance keeps the snapshot its log row names.
    EXPECT_TRUE(tlx::file_exists(repeat_snap));
    EXPECT_EQ(tlx_close_db(), 0);
}
