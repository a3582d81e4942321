// Intake and executor filters through the exported entry points: statuses,
// the discard switch, the unknown-face policy, weekday and business hours,
// repeat suppression, counting exclusion, place 100, invalid faces and the
// three text encodings.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/util/util.h"
#include "face_fixture.h"
#include "records/face/face.h"
#include "support/support.h"

using namespace face_test;

namespace {

// Puts a real file on disk, since the tests judge snapshot handling by whether the file still
// exists after a record went through. The returned path is what goes into the record's
// snapshot_path.
std::string snapshot_file(const std::string& name) {
    tlx_test::write_file("snap/" + name, "jpeg");
    return tlx_test::path("snap/" + name);
}

// Counts rows of the log for valid records; a record with invalid_type set lands in
// FACE_RECOGNITION_INVALID_LOG and gives 0 here. The uuid is pasted into the SQL unescaped, so it
// must not hold a single quote.
int log_rows(const std::string& uuid) {
    return count("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID = '" + uuid + "'");
}

}  // namespace

// Status 7 means the database is not open, 2 a null record, 0 accepted. The order of calls
// matters: the first three checks need the engine still closed.
TEST(FaceIntake, NullAndClosedStatuses) {
    tlx_test::LogCapture logs;
    FaceRecordA r = face("u-closed", 5, 0, 0, 30, 1, today_at(10, 0, 0));
    EXPECT_EQ(tlx_face_record_updateU8(&r), 7);
    EXPECT_TRUE(logs.contains("tlx_face_record_updateU8: db not open"));
    // The engine is still closed here, yet null gives 2 and not 7, so in this variant the null
    // check comes before the open check.
    EXPECT_EQ(tlx_face_record_updateA(nullptr), 2);
    EXPECT_TRUE(logs.contains("tlx_face_record_updateA: face_record is null"));
    open_engine(base_config());
    EXPECT_EQ(tlx_face_record_updateW(nullptr), 2);
    EXPECT_TRUE(logs.contains("tlx_face_record_updateW: face_record is null"));
    EXPECT_EQ(tlx_face_record_updateU8(nullptr), 2);
    EXPECT_EQ(tlx_face_record_updateU8(&r), 0);
    flush();
    // The same record was sent twice, once while closed. One row shows that the refused call was
    // not kept and replayed after opening.
    EXPECT_EQ(log_rows("u-closed"), 1);
    EXPECT_EQ(tlx_close_db(), 0);
}

TEST(FaceIntake, DisabledFaceLogDiscardsNarrowAndWideButNotU8) {
    tlx::Config cfg = base_config();
    cfg.disable_face_log = 1;
    open_engine(cfg);
    // With the switch on, null gives 0 instead of 2: the narrow and wide variants discard before
    // they look at the pointer.
    EXPECT_EQ(tlx_face_record_updateA(nullptr), 0);
    EXPECT_EQ(tlx_face_record_updateW(nullptr), 0);

    FaceRecordA a = face("u-a", 5, 3, 0, 30, 1, today_at(10, 0, 0));
    std::string snap_a = snapshot_file("a.jpg");
    set_text(a.snapshot_path, sizeof a.snapshot_path, snap_a);
    EXPECT_EQ(tlx_face_record_updateA(&a), 0);
    // Discarding a record still disposes of its picture. The check comes before flush, so the file
    // has to be gone by the time the call returns.
    EXPECT_FALSE(tlx::file_exists(snap_a));

    FaceRecordW w;
    memset(&w, 0, sizeof w);
    std::string snap_w = snapshot_file("w.jpg");
    std::u16string wide = tlx::utf8_to_utf16(snap_w);
    // Copies the UTF-16 units without a terminator (two bytes per unit); the memset above supplies
    // the closing zero.
    memcpy(w.snapshot_path, wide.data(), wide.size() * 2);
    EXPECT_EQ(tlx_face_record_updateW(&w), 0);
    EXPECT_FALSE(tlx::file_exists(snap_w));

    FaceRecordA u = face("u-u8", 5, 3, 0, 30, 1, today_at(10, 0, 0));
    EXPECT_EQ(tlx_face_record_updateU8(&u), 0);
    flush();
    EXPECT_EQ(log_rows("u-a"), 0);
    EXPECT_EQ(log_rows("u-u8"), 1);
    EXPECT_EQ(tlx_close_db(), 0);
}

// What the unknown-face policy leaves of a record: its uuid, its snapshot
// and features, its age and gender.
TEST(FaceIntake, UnknownFacePolicy) {
    // One row of the policy table. The first group of fields is the input, the rest the expected
    // outcome. keeps_picture covers three things together: the file on disk, the stored path and
    // the stored features.
    struct Case {
        const char* name;
        int group;
        const char* device;
        int save_unknown;
        int display_face;
        bool age_gender;
        bool new_uuid;
        bool keeps_picture;
        bool identity_row;  // FACE_DATA written: the group is not 10000 afterwards
        int age, gender;
    };
    // Read in pairs: save_unknown lets a local 10000 face keep its picture but not its uuid, while
    // a local 65535 face keeps both and gains an identity row. display_face 0 strips the picture
    // of a known local face. The remote row has all three switches off and still keeps picture,
    // age and gender, so the policy applies to this store's own device.
    const Case cases[] = {
        {"unknown", 10000, kLocal, 0, 1, true, true, false, false, 41, 2},
        {"unknown-saved", 10000, kLocal, 1, 1, true, true, true, false, 41, 2},
        {"auto-enrolled", 65535, kLocal, 0, 1, true, true, false, false, 41, 2},
        {"auto-enrolled-saved", 65535, kLocal, 1, 1, true, false, true, true, 41, 2},
        {"known-no-display", 12, kLocal, 0, 0, true, false, false, true, 41, 2},
        {"known", 12, kLocal, 0, 1, true, false, true, true, 41, 2},
        {"no-age-gender", 12, kLocal, 0, 1, false, false, true, true, 200, 0},
        {"remote-unknown", 10000, "dev-other", 0, 0, false, false, true, false, 41, 2},
    };
    // The engine is opened once and stays open; the cases differ by the configuration published to
    // it while it runs.
    open_engine(base_config());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tlx::Config cfg = base_config();
        cfg.save_unknown = c.save_unknown;
        cfg.display_face = c.display_face;
        // Index 4 is the camera number given to face() below. When it is off, the stored age and
        // gender become 200 and 0.
        cfg.age_gender_enable[4] = c.age_gender;
        tlx::publish_config(std::make_shared<tlx::Config>(cfg));
        std::string uuid = "policy-" + std::to_string(++n);
        // The case number doubles as the minute, which gives each record its own LOCAL_TIME. That
        // is how a row is found again once its uuid has been replaced.
        FaceRecordA r =
            face(uuid, c.group, TLX_FACE_PLACE_IN, 4, 41, 2, today_at(10, n, 0), c.device);
        std::string snap = snapshot_file(uuid + ".jpg");
        set_text(r.snapshot_path, sizeof r.snapshot_path, snap);
        float features[4] = {0.5f, 1, 2, 3};
        r.face_features = features;
        r.face_features_size = sizeof features;
        ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
        // Checked before flush: the policy has to remove the picture during the call itself, not
        // later when the record is written.
        EXPECT_EQ(tlx::file_exists(snap), c.keeps_picture);
        // Also keeps the cases apart, as the next round publishes another configuration and this
        // record should be finished by then.
        flush();
        std::string where = c.new_uuid ? "FACE_UUID not like 'policy-%' and FACE_UUID not like "
                                         "'sentinel%' and LOCAL_TIME = '" +
                                             time_text(r.time) + "'"
                                       : "FACE_UUID = '" + uuid + "'";
        // Four floats make 16 bytes, so a kept picture reads "<path>|16|41|2" and a stripped one
        // "|0|41|2". In SQLite a null operand makes the whole || result null, so this also demands
        // an empty path and an empty blob rather than nulls.
        EXPECT_EQ(one("select SNAPSHOT_PATH||'|'||length(FACE_FEATURES)||'|'||AGE||'|'||GENDER "
                      "from FACE_RECOGNITION_LOG where " +
                      where),
                  (c.keeps_picture ? snap + "|16|" : std::string("|0|")) + std::to_string(c.age) +
                      "|" + std::to_string(c.gender));
        std::string stored = one("select FACE_UUID from FACE_RECOGNITION_LOG where " + where);
        if (c.new_uuid) {
            EXPECT_TRUE(tlx::is_uuid_text(stored)) << stored;
        }
        // Looked up by the uuid as stored, so that a face that was given a new uuid is also proven
        // to have no identity row under it.
        EXPECT_EQ(count("select count(*) from FACE_DATA where FACE_UUID = '" + stored + "'"),
                  c.identity_row ? 1 : 0);
    }
    EXPECT_EQ(tlx_close_db(), 0);
}

// TLX_UNKNOWN_UUID picks the uuids unknown faces get: random ones unless it
// says "time"; time-ordered ones follow the order the records came in.
TEST(FaceIntake, UnknownUuidSetting) {
    // The match is exact and case-sensitive: "Time" falls back to random uuids and is logged, as
    // is "sequential". Unset and empty count as the default and are not logged.
    struct Case {
        const char* value;  // nullptr: unset
        char version;
        bool logged;
    } cases[] = {
        {nullptr, '4', false}, {"", '4', false},    {"random", '4', false},
        {"time", '7', false},  {"Time", '4', true}, {"sequential", '4', true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The variable and the log capture are both in place before the engine opens, so the
        // setting takes effect and its message is caught whether it is written at opening or at
        // the first unknown face.
        tlx_test::set_env("TLX_UNKNOWN_UUID", c.value);
        tlx_test::LogCapture logs;
        open_engine(base_config());
        // Rows of earlier cases may still be in the log. Remembering the highest ROWID lets the
        // query below pick out what this round adds; ifnull covers an empty table.
        int before = count("select ifnull(max(ROWID), 0) from FACE_RECOGNITION_LOG");
        for (int i = 0; i < 3; ++i) {
            ++n;
            FaceRecordA r = face("unknown-" + std::to_string(n), 10000, TLX_FACE_PLACE_IN, 4, 30, 1,
                                 today_at(9, n, 0));
            ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
            // Apart by more than the time-ordered uuid's millisecond.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        flush();
        std::string listed =
            one("select group_concat(FACE_UUID, ' ') from (select FACE_UUID from "
                "FACE_RECOGNITION_LOG where ROWID > " +
                std::to_string(before) + " and FACE_UUID not like 'sentinel%' order by ROWID)");
        std::vector<std::string> uuids;
        // A uuid is 36 characters and group_concat adds one space, so the entries start at 0, 37
        // and 74.
        for (size_t at = 0; at < listed.size(); at += 37) uuids.push_back(listed.substr(at, 36));
        ASSERT_EQ(uuids.size(), 3u) << listed;
        for (const std::string& u : uuids) {
            EXPECT_TRUE(tlx::is_uuid_text(u)) << u;
            // In the 8-4-4-4-12 layout the hyphens sit at 8 and 13, so character 14 opens the
            // third group and is the version digit.
            EXPECT_EQ(u[14], c.version) << u;
        }
        // Version 7 starts with its timestamp, most significant digits first, so plain string
        // comparison gives time order. Random uuids have no order to check.
        if (c.version == '7') {
            EXPECT_LT(uuids[0], uuids[1]);
            EXPECT_LT(uuids[1], uuids[2]);
        }
        EXPECT_EQ(logs.contains_prefix("unknown_uuid_kind: TLX_UNKNOWN_UUID("), c.logged);
        EXPECT_EQ(tlx_close_db(), 0);
    }
    // The variable belongs to the process, so it is cleared for the tests that run after this one.
    tlx_test::set_env("TLX_UNKNOWN_UUID", nullptr);
}

// Weekday and business hours, with the previous day's hours running past
// midnight. Rejected records leave no log row and lose their snapshot.
TEST(FaceExecutor, WeekdayAndBusinessHours) {
    tlx::Config cfg = base_config();
    // Wednesday 09:00-21:00; Tuesday 22:00-02:00 (stored as end 2600).
    cfg.hours[3] = {1, 900, 2100};
    // The index is tm_wday and the times are HHMM. On Tuesday's scale Wednesday 01:30 is 2530,
    // before 2600 and accepted, while 02:00 is 2600 and rejected: the end is exclusive, as 20:59
    // and 21:00 show for Wednesday.
    cfg.hours[2] = {1, 2200, 2600};
    open_engine(cfg);
    tlx_test::LogCapture logs;
    // 08:59 on Wednesday is too early for that day and too late for Tuesday's hours. The huge hour
    // gives 42949673 * 100 + 4 = 4294967304, which is 8 in 32 bits; 00:08 would fall into
    // Tuesday's late hours and be accepted, so a wrap would show up as a log row.
    struct Case {
        const char* uuid;
        int wday, hour, min;
        bool accepted;
    } cases[] = {
        {"hours-2059", 3, 20, 59, true},
        {"hours-2100", 3, 21, 0, false},
        {"hours-0130", 3, 1, 30, true},
        {"hours-0200", 3, 2, 0, false},
        {"hours-0859", 3, 8, 59, false},
        {"hours-sunday", 0, 23, 0, true},
        {"weekday-7", 7, 12, 0, false},
        // HHMM of this hour is past 32 bits; wrapped, it would read as 00:08.
        {"hours-huge", 3, 42949673, 4, false},
    };
    // A Wednesday; tm_wday and tm_hour are used as supplied, so the date does
    // not matter.
    std::vector<std::string> snaps;
    for (const Case& c : cases) {
        TlxTime t = at(2024, 5, 15, 0, c.min, 0);
        // Hour and weekday are overwritten after at() has built the time, so values outside the
        // calendar, such as weekday 7, reach the record as they are.
        t.tm_hour = c.hour;
        t.tm_wday = c.wday;
        FaceRecordA r = face(c.uuid, 12, TLX_FACE_PLACE_SIGNAGE, 0, 30, 1, t);
        snaps.push_back(snapshot_file(std::string(c.uuid) + ".jpg"));
        set_text(r.snapshot_path, sizeof r.snapshot_path, snaps.back());
        // Rejected records return 0 too. The hours filter runs after intake, so the caller learns
        // nothing of it from the status.
        ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
    }
    TlxTime sunday = at(2024, 5, 19, 12, 0, 0);
    // Flushes with a Sunday time because this test sets no hours for Sunday; a Tuesday or
    // Wednesday time could fall outside the hours set above.
    flush(sunday);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].uuid);
        EXPECT_EQ(log_rows(cases[i].uuid), cases[i].accepted ? 1 : 0);
        EXPECT_EQ(tlx::file_exists(snaps[i]), cases[i].accepted);
    }
    EXPECT_TRUE(logs.contains("_tlx_face_record_update: Invalid weekday(7)"));
    // Four of the five rejections are about hours: 21:00, 02:00, 08:59 and the huge hour. Weekday
    // 7 is turned away with its own message and does not count here.
    EXPECT_EQ(logs.count("_tlx_face_record_update: Not in bussiness time"), 4u);
    EXPECT_EQ(tlx_close_db(), 0);
}

// Faces of groups above 100 seen again on the same camera within the mask
// window are dropped; a dropped record does not move the window.
TEST(FaceExecutor, RepeatSuppressionByGroup) {
    tlx::Config cfg = base_config();
    cfg.save_unknown = 1;  // group 65535 keeps its uuid
    cfg.mask_time_sec[0] = 1;
    open_engine(cfg);
    // The record time is the same 10:00:00 on each call, so the window can run out only by real
    // time passing between calls, not by anything in the record.
    auto send = [](const std::string& uuid, int group, const std::string& device = kLocal) {
        FaceRecordA r =
            face(uuid, group, TLX_FACE_PLACE_SIGNAGE, 0, 30, 1, today_at(10, 0, 0), device);
        ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
    };
    // Four pairs sent back to back. Groups 65535 and 500 lie above 100 and lose the second record;
    // 100 is the boundary and is not suppressed; the other device keeps both although its group is
    // 500.
    send("auto", 65535);
    send("auto", 65535);
    send("mid", 500);
    send("mid", 500);
    send("low", 100);
    send("low", 100);
    send("remote", 500, "dev-other");
    send("remote", 500, "dev-other");
    flush();
    EXPECT_EQ(log_rows("auto"), 1);
    EXPECT_EQ(log_rows("mid"), 1);
    EXPECT_EQ(log_rows("low"), 2);
    EXPECT_EQ(log_rows("remote"), 2);

    // 1.5 s after the first record: still inside (1 whole second).
    tlx::sleep_ms(1500);
    send("auto", 65535);
    flush();
    EXPECT_EQ(log_rows("auto"), 1);
    // 2.2 s after the first: outside, although only 0.7 s after the last.
    tlx::sleep_ms(700);
    // Had the record dropped at 1.5 s restarted the window, this one would be 0.7 s into it and
    // the count would stay at 1.
    send("auto", 65535);
    flush();
    EXPECT_EQ(log_rows("auto"), 2);
    EXPECT_EQ(tlx_close_db(), 0);
}

// Counting exclusion modes, place 100 and invalid faces, with the welcome-box
// step seeing the record as queued.
TEST(FaceExecutor, ExclusionPlace100AndInvalidFaces) {
    // The hooks count calls and are set before the engine opens. The counters are atomic so that
    // the totals hold even if the hooks run on another thread than the test.
    std::atomic<int> welcome{0}, follow_ups{0};
    tlx::face_consumers().welcome_box = [&](const tlx::FaceRecordCommand&) { ++welcome; };
    tlx::face_consumers().signage = [&](const tlx::FaceRecordCommand&) { ++follow_ups; };
    tlx::Config cfg = base_config();
    // Mode 1 keeps all of a group's records out of the counts. Mode 2 lets a face's first entrance
    // of the day count and leaves out later ones.
    cfg.groups[3].counting_exclude = 1;
    cfg.groups[9].counting_exclude = 2;
    open_engine(cfg);
    // Each record gets its own hour, so the hourly summary tells which of them were counted.
    auto in = [](const std::string& uuid, int group, int place, int hour,
                 const std::string& device = kLocal) {
        FaceRecordA r = face(uuid, group, place, 0, 30, 1, today_at(hour, 0, 0), device);
        ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
    };
    in("excluded", 3, TLX_FACE_PLACE_IN, 9);
    in("same-day", 9, TLX_FACE_PLACE_IN, 10);
    in("same-day", 9, TLX_FACE_PLACE_IN, 11);
    in("place100", 7, TLX_FACE_PLACE_IN_AUTO_ENROLL, 12);
    in("remote", 7, TLX_FACE_PLACE_IN, 13, "dev-other");
    FaceRecordA bad = face("invalid", 7, TLX_FACE_PLACE_IN, 0, 30, 1, today_at(14, 0, 0));
    bad.invalid_type = 3;
    const char* ex2 = "too dark";
    bad.exdata2 = ex2;
    ASSERT_EQ(tlx_face_record_updateU8(&bad), 0);
    flush();

    // Ordered by time this is excluded at 9 (1), same-day at 10 (0), same-day at 11 (1): FLAGS 1
    // marks a record kept out of the counts.
    EXPECT_EQ(one("select group_concat(FLAGS) from (select FLAGS from FACE_RECOGNITION_LOG where "
                  "FACE_UUID in ('excluded', 'same-day') order by LOCAL_TIME)"),
              "1,0,1");
    // Visitors: the first same-day entrance, place 100 and the remote face.
    EXPECT_EQ(one("select sum(sum_visitor) from summary_day"), "3");
    // Hours 9 and 11 are missing because of the exclusion and 14 because of the invalid face.
    EXPECT_EQ(one("select group_concat(dim_hour) from (select dim_hour from summary_hour order "
                  "by dim_hour)"),
              "10,12,13");
    // Excluded faces still have their visits and identity rows.
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_DETAIL where FACE_UUID in "
                    "('excluded', 'same-day')"),
              3);
    EXPECT_EQ(one("select ENTRY_COUNT from FACE_DATA where FACE_UUID = 'excluded'"), "1");
    EXPECT_EQ(one("select sum_entry_count from summary_face_data where face_uuid = 'same-day'"),
              "2");
    // The record was sent with group 7; place 100 turns it into an entrance of group 65535.
    EXPECT_EQ(one("select FACE_GROUP from FACE_DATA where FACE_UUID = 'place100'"), "65535");
    // The invalid face: only its own log.
    EXPECT_EQ(one("select INVALID_TYPE||'|'||EXDATA1||'|'||EXDATA2 from "
                  "FACE_RECOGNITION_INVALID_LOG where FACE_UUID = 'invalid'"),
              "3||too dark");
    EXPECT_EQ(log_rows("invalid"), 0);
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_DETAIL where FACE_UUID = 'invalid'"), 0);
    EXPECT_EQ(count("select count(*) from FACE_DATA where FACE_UUID = 'invalid'"), 0);
    // Welcome box: local IN records only (not place 100, not the invalid face).
    EXPECT_EQ(welcome.load(), 3);
    // Every local record reaches the follow-up steps, sentinel included.
    EXPECT_EQ(follow_ups.load(), 6);
    EXPECT_EQ(tlx_close_db(), 0);
}

// The A and W variants store the same UTF-8 as the U8 variant.
TEST(FaceIntake, EncodingsStoreTheSameText) {
    setenv("TLX_ANSI_CODEPAGE", "CP1252", 1);
    open_engine(base_config());
    auto narrow = [](const std::string& uuid, const std::string& text, const char* ex) {
        FaceRecordA r = face(uuid, 20, TLX_FACE_PLACE_IN, 0, 30, 1, today_at(10, 0, 0));
        r.invalid_type = 1;
        set_text(r.snapshot_path, sizeof r.snapshot_path, text);
        set_text(r.face_debug_msg, sizeof r.face_debug_msg, "dbg");
        r.exdata1 = ex;
        r.exdata2 = ex;
        return r;
    };
    // "café €" in CP1252 and in UTF-8.
    FaceRecordA a = narrow("enc-a", "/snap/caf\xe9 \x80.jpg", "caf\xe9 \x80");
    FaceRecordA u1 =
        narrow("enc-u1", "/snap/caf\xc3\xa9 \xe2\x82\xac.jpg", "caf\xc3\xa9 \xe2\x82\xac");
    // With a character outside the BMP (a surrogate pair in UTF-16).
    const std::string smile = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
    FaceRecordA u2 = narrow("enc-u2", "/snap/" + smile + ".jpg", smile.c_str());
    set_text(u2.face_debug_msg, sizeof u2.face_debug_msg, smile);
    FaceRecordW w;
    memset(&w, 0, sizeof w);
    auto put = [](tlx_wchar* field, size_t units, const std::u16string& text) {
        memset(field, 0, units * 2);
        memcpy(field, text.data(), text.size() * 2);
    };
    put(w.device_id, 64, u"dev-local");
    put(w.face_uuid, 40, u"enc-w");
    put(w.face_debug_msg, 192, u"caf\u00e9 \u20ac \U0001F600");
    put(w.snapshot_path, 260, u"/snap/caf\u00e9 \u20ac \U0001F600.jpg");
    std::u16string wex = u"caf\u00e9 \u20ac \U0001F600";
    w.exdata1 = reinterpret_cast<const tlx_wchar*>(wex.c_str());
    w.exdata2 = reinterpret_cast<const tlx_wchar*>(wex.c_str());
    w.group = 20;
    w.invalid_type = 1;
    w.time = today_at(10, 0, 0);
    ASSERT_EQ(tlx_face_record_updateA(&a), 0);
    ASSERT_EQ(tlx_face_record_updateU8(&u1), 0);
    ASSERT_EQ(tlx_face_record_updateU8(&u2), 0);
    ASSERT_EQ(tlx_face_record_updateW(&w), 0);
    ASSERT_TRUE(tlx_test::wait_until(
        [] { return count("select count(*) from FACE_RECOGNITION_INVALID_LOG") == 4; }, 20000));
    auto row = [](const std::string& uuid, const std::string& cols) {
        return one("select " + cols + " from FACE_RECOGNITION_INVALID_LOG where FACE_UUID = '" +
                   uuid + "'");
    };
    const std::string texts = "DEVICE_ID||'|'||SNAPSHOT_PATH||'|'||EXDATA1||'|'||EXDATA2";
    EXPECT_EQ(row("enc-a", texts), row("enc-u1", texts));
    EXPECT_EQ(row("enc-w", texts), row("enc-u2", texts));
    EXPECT_EQ(row("enc-w", "FACE_DEBUG_MSG"), row("enc-u2", "FACE_DEBUG_MSG"));
    EXPECT_EQ(row("enc-u2", "EXDATA1"), smile);
    EXPECT_EQ(tlx_close_db(), 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The repeat-suppression map outlives the engine. Its entries, left where the
// writer thread allocated them one per new face between its page cache's
// pages, would split that thread's heap into about one free piece per record
// that no trim can give back, more at every open. After close and a trim the
// allocator's free pieces stay far fewer than the records, open after open.
TEST(FaceIntake, CloseLeavesNoHeapSplitByTheRepeatMap) {
    constexpr int kOpens = 3;
    constexpr int kRecords = 6000;
    constexpr int kChunk = 500;  // records queued between two flushes
    tlx::Config cfg = base_config();
    for (int open = 0; open < kOpens; ++open) {
        open_engine(cfg);
        for (int i = 0; i < kRecords; ++i) {
            std::string uuid = "held-" + std::to_string(open) + "-" + std::to_string(i);
            FaceRecordA r = face(uuid, 500, TLX_FACE_PLACE_IN, i % 4, 30, 1, today_at(10, 0, 0));
            ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
            if (i % kChunk == kChunk - 1) flush();
        }
        flush();
        ASSERT_EQ(tlx_close_db(), 0);
        malloc_trim(0);
        struct mallinfo2 mi = mallinfo2();
        EXPECT_LT(mi.ordblks, static_cast<size_t>(kRecords / 4)) << "after open " << open + 1;
    }
}
#endif
