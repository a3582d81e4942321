// The event list's face log counts kept by the writer: the rows of its
// batches counted under each face's group as its records set it, rows
// another connection inserted read back, and the counts written once enough
// rows were gathered.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/provisioning/provisioning.h"
#include "face_fixture.h"
#include "support/event_list_reference.h"
#include "support/stream.h"
#include "support/support.h"

using namespace face_test;

namespace {

// The rows the writer gathers before it writes them to the counts, and the
// rows the per-face counts may lag behind them before they are written.
constexpr int kFlushRows = static_cast<int>(tlx::FaceLogCounts::kFlushRows);
constexpr int kFaceFlushRows = static_cast<int>(tlx::FaceLogCounts::kFaceFlushRows);

void send(const std::string& uuid, int group, int hour, int sec, int min = 0) {
    FaceRecordA r = face(uuid, group, 0, 0, 30, 1, today_at(hour, min, sec));
    ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
}

// Statements run on a plain connection of their own, as another program's.
void exec_elsewhere(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
}

// A face log row with the UTC_TIMESTAMP value given as SQL.
std::string log_row_sql(const std::string& uuid, const std::string& utc) {
    return "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
           "UTC_TIMESTAMP, LOCAL_TIME) values('other', 0, '1', '" +
           uuid + "', " + utc + ", '2024-01-01 00:00:00');";
}

void insert_elsewhere(const std::string& uuid, int64_t utc) {
    exec_elsewhere(log_row_sql(uuid, std::to_string(utc)));
}

// Enrols a face through the library's own other connection, with a name.
void enrol(void* side, const std::string& uuid, int group, const std::string& name) {
    FaceEnrollData d;
    memset(&d, 0, sizeof d);
    set_text(d.face_uuid, sizeof d.face_uuid, uuid);
    d.face_id = 1;
    d.group = static_cast<uint16_t>(group);
    set_text(d.name, sizeof d.name, name);
    ASSERT_EQ(tlx2_face_enroll_data_update(side, &d), 0);
}

// The event list by name (and group), over the windows given, at its first,
// middle and last pages, against the joined query on a plain connection.
void expect_list_matches(void* side, const std::vector<std::pair<int32_t, int32_t>>& windows,
                         const char* when) {
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &plain), SQLITE_OK);
    sqlite3_busy_timeout(plain, 10000);
    for (const auto& [start, end] : windows) {
        for (int32_t group : {0, 1}) {
            uint32_t flags = TLX_EVENT_FILTER_NAME | (group ? TLX_EVENT_FILTER_GROUP : 0);
            int32_t total = static_cast<int32_t>(
                tlx_reference::event_list(plain, start, end, flags, "ann", group, 0, 0).total);
            EXPECT_GT(total, 100) << when;
            for (int32_t offset : {0, total / 2, total - 10}) {
                FaceEventFilter f;
                memset(&f, 0, sizeof f);
                f.time_start = start;
                f.time_end = end;
                f.offset = offset;
                f.limit = 10;
                f.flags = flags;
                f.group = group;
                strncpy(f.keyword, "ann", sizeof f.keyword - 1);
                FaceEventList* list = nullptr;
                EXPECT_EQ(tlx2_face_event_list(side, &f, &list), 0);
                tlx_reference::List want =
                    tlx_reference::event_list(plain, start, end, flags, "ann", group, offset, 10);
                EXPECT_TRUE(want.ok);
                EXPECT_TRUE(tlx_reference::from_list(list) == want)
                    << when << ": window " << start << ".." << end << " group " << group
                    << " offset " << offset << ": total " << (list ? list->total_count : -1)
                    << " vs " << want.total;
                tlx2_face_event_list_free(list);
            }
        }
    }
    sqlite3_close(plain);
}

void expect_counts_match(const char* when) {
    EXPECT_EQ(one(tlx_test::kFaceLogGroupCounts), one(tlx_test::kFaceLogGroupRows)) << when;
    EXPECT_EQ(one(tlx_test::kFaceLogHourCounts), one(tlx_test::kFaceLogHourRows)) << when;
    EXPECT_EQ(one(tlx_test::kFaceLogFaceCounts), one(tlx_test::kFaceLogFaceRows)) << when;
}

}  // namespace

TEST(FaceLogCounts, WriterCountsEachFaceUnderTheGroupItsRecordsGive) {
    open_engine(base_config());
    // Faces seen first, seen again, moved to another group within one run of
    // records and back in a later one, over hours; unknown faces between.
    for (int i = 0; i < 40; ++i) {
        send("face-a", 1, 9 + i % 3, i);
        send("face-b", i < 20 ? 2 : 3, 10, i);
        send("unknown-" + std::to_string(i), 10000, 11, i);
    }
    flush();
    expect_counts_match("first records");
    ASSERT_EQ(count("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID = 'face-b'"), 40);
    EXPECT_EQ(one("select FACE_GROUP from FACE_RECOGNITION_LOG_FACE_GROUPS where FACE_UUID = "
                  "'face-b'"),
              "3");

    // A row another connection wrote, among the writer's.
    insert_elsewhere("face-a", 3600 * 450000);
    for (int i = 0; i < 10; ++i) send("face-b", 2, 12, i);
    flush();
    expect_counts_match("a row written elsewhere");

    // Enough rows for the writer to write its counts twice: first reading
    // back the rows since the other connection's write, then from what it
    // gathered. They then hold every row but those of the last few batches.
    // In runs the queue takes whole.
    for (int i = 0; i < 2 * kFlushRows + 300; ++i) {
        send("face-c-" + std::to_string(i % 50), 1 + i % 2, 13 + i / 3600, i % 60, i / 60 % 60);
        if (i % 100 == 99) flush();
    }
    flush();
    expect_counts_match("many rows");
    EXPECT_GT(count("select LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED"), 2 * kFlushRows);
    EXPECT_EQ(tlx_close_db(), 0);
}

// After enough lookups the writer reads every listed face at once; a face
// listed before and met only then still has its rows counted under its
// group.
TEST(FaceLogCounts, FacesListedBeforeAreKnownOnceAllAreRead) {
    open_engine(base_config());
    send("listed-f", 2, 9, 0);
    flush();
    // Another connection's commit: the writer forgets the groups it knows.
    insert_elsewhere("other-face", 3600 * 450000);
    // In runs the queue takes whole; enough new faces after listed-f's rows
    // for the writer to write their counts.
    for (int i = 0; i < std::max(4800, kFlushRows + 600); ++i) {
        // Leaving: the record writes no identity row, so nothing but the
        // faces read tells the writer the face's group.
        if (i == 4200) {
            for (int k = 0; k < 5; ++k) {
                FaceRecordA r =
                    face("listed-f", 2, TLX_FACE_PLACE_OUT, 0, 30, 1, today_at(12, 0, k));
                ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
            }
        }
        send("new-" + std::to_string(i), 10000, 10 + i / 3600, i % 60, i / 60 % 60);
        if (i % 100 == 99) flush();
    }
    flush();
    expect_counts_match("faces read whole");
    EXPECT_GT(count("select LAST_ROWID - (select max(ROWID) from FACE_RECOGNITION_LOG where "
                    "FACE_UUID = 'listed-f') from FACE_RECOGNITION_LOG_COUNTED"),
              0);
    EXPECT_EQ(one("select FACE_GROUP from FACE_RECOGNITION_LOG_FACE_GROUPS where FACE_UUID = "
                  "'listed-f'"),
              "2");
    EXPECT_EQ(tlx_close_db(), 0);
}

// Once the writer knows every listed face, a face it has not met gets no
// entry of its own until it is listed: a new face first seen with a group,
// and a face met without one before, still have every row counted under
// the group they are listed with.
TEST(FaceLogCounts, FacesMetUnlistedAreCountedUnderTheGroupTheyGet) {
    open_engine(base_config());
    // Enough new faces for the writer to read every listed face.
    for (int i = 0; i < 4200; ++i) {
        send("new-" + std::to_string(i), 10000, 9 + i / 3600, i % 60, i / 60 % 60);
        if (i % 100 == 99) flush();
    }
    flush();
    for (int i = 0; i < 20; ++i) {
        // Seen first with a group; seen leaving (a log row, no identity
        // row), then entering with a group.
        send("first-" + std::to_string(i), 1 + i % 3, 11, i);
        FaceRecordA r =
            face("late-" + std::to_string(i), 2, TLX_FACE_PLACE_OUT, 0, 30, 1, today_at(11, 1, i));
        ASSERT_EQ(tlx_face_record_updateU8(&r), 0);
        send("late-" + std::to_string(i), 2, 11, i, 2);
    }
    // Rows after them, so the writer writes their counts.
    for (int i = 0; i < kFlushRows + 100; ++i) {
        send("after-" + std::to_string(i), 10000, 12 + i / 3600, i % 60, i / 60 % 60);
        if (i % 100 == 99) flush();
    }
    flush();
    expect_counts_match("faces met unlisted");
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID like 'late-%'"), 40);
    EXPECT_GT(count("select LAST_ROWID - (select max(ROWID) from FACE_RECOGNITION_LOG where "
                    "FACE_UUID like 'late-%') from FACE_RECOGNITION_LOG_COUNTED"),
              0);
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG_FACE_GROUPS where FACE_UUID like "
                    "'first-%' or FACE_UUID like 'late-%'"),
              40);
    EXPECT_EQ(count("select sum(ROWS) from FACE_RECOGNITION_LOG_GROUP_HOURS where FACE_GROUP = "
                    "'2'"),
              count("select count(*) from FACE_RECOGNITION_LOG L join "
                    "FACE_RECOGNITION_LOG_FACE_GROUPS K using (FACE_UUID) where K.FACE_GROUP = "
                    "'2'"));
    EXPECT_EQ(tlx_close_db(), 0);
}

// The library's own other connections name faces and change their groups
// while the writer counts their records: an enrolment into another group, a
// face deleted, and an open on the side (which counts what the writer has
// not yet). Every row stays counted under the group the face's identity
// rows give, and per face for the named ones.
TEST(FaceLogCounts, OtherLibraryConnectionsKeepTheCountsExactWhileTheWriterRuns) {
    open_engine(base_config());
    void* side = tlx2_open_db(db_path().c_str());
    ASSERT_NE(side, nullptr);
    auto enrol = [&](const std::string& uuid, int group) {
        ::enrol(side, uuid, group, "Enrolled " + uuid);
    };
    // Named, so the writer also counts their rows per face: more hours and
    // days of named faces in one write than go to one statement.
    for (int i = 0; i < 30; ++i) enrol("face-" + std::to_string(i), 1 + i % 3);
    for (int round = 0; round < 6; ++round) {
        // Enough records for the writer to write its counts in every round.
        for (int i = 0; i < kFlushRows + 100; ++i) {
            send("face-" + std::to_string(i % 30), 1 + i % 3, 2 + 3 * round + i / 3600, i % 60,
                 i / 60 % 60);
            if (i % 100 == 99) flush();
        }
        enrol("face-" + std::to_string(round), 20 + round);
        enrol("face-new-" + std::to_string(round), 5);
        if (round % 2 == 1) {
            EXPECT_EQ(
                tlx2_face_enroll_data_delete(side, ("face-" + std::to_string(round + 10)).c_str()),
                0);
        }
        if (round == 3) {
            void* again = tlx2_open_db(db_path().c_str());
            ASSERT_NE(again, nullptr);
            tlx2_close_db(again);
        }
        send("face-new-" + std::to_string(round), 5, 9 + round, 59, 59);
        flush();
        expect_counts_match(("round " + std::to_string(round)).c_str());
    }
    tlx2_close_db(side);
    EXPECT_EQ(tlx_close_db(), 0);
}

// The per-face counts are written less often than the hour counts, so the
// named faces' rows between the two last counted ROWIDs are read back by
// the list; faces given a name with rows on both sides of the per-face mark
// (none counted per face yet, then some), and rows across a UTC midnight,
// list by name as the joined query lists them, before and after the writer
// writes the per-face counts and after an open.
TEST(FaceLogCounts, NamedRowsBehindThePerFaceCountsListAsTheJoinedQuery) {
    open_engine(base_config());
    void* side = tlx2_open_db(db_path().c_str());
    ASSERT_NE(side, nullptr);
    for (int i = 0; i < 20; ++i)
        enrol(side, "face-" + std::to_string(i), 1 + i % 3,
              (i % 2 ? "Anna " : "Bert ") + std::to_string(i));
    // Local midnight on: the UTC day changes in the first hours. late-0 is
    // seen from when it is let in, late-1 throughout.
    int sent = 0;
    bool late0 = false;
    auto send_rows = [&](int n) {
        for (int k = 0; k < n; ++k, ++sent) {
            const int i = sent;
            std::string uuid = i % 25 < 20    ? "face-" + std::to_string(i % 25)
                               : i % 25 == 20 ? "late-1"
                                              : "plain-" + std::to_string(i % 25);
            if (late0 && i % 25 == 21) uuid = "late-0";
            send(uuid, 1 + i % 3, i / 3600, i % 60, i / 60 % 60);
            if (i % 100 == 99) flush();
        }
        flush();
    };
    TlxTime one_am = today_at(1, 0, 0);
    struct tm t = {};
    t.tm_year = one_am.tm_year;
    t.tm_mon = one_am.tm_mon;
    t.tm_mday = one_am.tm_mday;
    t.tm_hour = 1;
    t.tm_isdst = -1;
    const int32_t utc_day = static_cast<int32_t>(mktime(&t) / 86400 * 86400);
    const std::vector<std::pair<int32_t, int32_t>> windows = {
        {1, 1924991999},                            // whole history
        {utc_day, utc_day + 86400},                 // a UTC day
        {utc_day - 3 * 3600 + 17, utc_day + 7200},  // across its midnight, off the hours
    };
    // The last ROWID the counts hold, and the per-face counts.
    auto counted = [] { return count("select LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED"); };
    auto face_counted = [] {
        return count("select FACE_LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED");
    };
    auto first_row_of = [](const char* uuid) {
        return count(
            std::string("select min(ROWID) from FACE_RECOGNITION_LOG where FACE_UUID = '") + uuid +
            "'");
    };
    auto last_row = [] { return count("select max(ROWID) from FACE_RECOGNITION_LOG"); };
    // The hour counts written, the per-face counts behind them (by how much
    // depends on where the writer's batches end), and far enough from their
    // next write that the rows sent next do not reach it.
    for (int k = 0; k < 40 && !(counted() > face_counted() &&
                                last_row() - face_counted() < kFaceFlushRows - 1000);
         ++k)
        send_rows(1000);
    late0 = true;
    send_rows(300);
    ASSERT_GT(counted(), face_counted());
    ASSERT_GT(first_row_of("late-0"), face_counted());
    expect_counts_match("per-face counts behind");
    expect_list_matches(side, windows, "per-face counts behind");
    // A face named with rows after the per-face mark only.
    enrol(side, "late-0", 1, "Late Annabel");
    expect_counts_match("named behind the per-face counts");
    expect_list_matches(side, windows, "named behind the per-face counts");
    // The writer writes them, reading its rows back, and lags again.
    for (int k = 0;
         k < 80 && !(face_counted() > first_row_of("late-0") && counted() > face_counted()); ++k)
        send_rows(1000);
    ASSERT_GT(face_counted(), first_row_of("late-0"));
    ASSERT_GT(counted(), face_counted());
    expect_counts_match("per-face counts written");
    expect_list_matches(side, windows, "per-face counts written");
    // A face named with rows on both sides of the per-face mark.
    ASSERT_GT(count("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID = 'late-1' and "
                    "ROWID > (select FACE_LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED)"),
              0);
    enrol(side, "late-1", 1, "Late Joanna");
    expect_counts_match("named across the per-face mark");
    expect_list_matches(side, windows, "named across the per-face mark");
    tlx2_close_db(side);
    EXPECT_EQ(tlx_close_db(), 0);
    // An open counts the rest.
    side = tlx2_open_db(db_path().c_str());
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(face_counted(), last_row());
    expect_counts_match("after an open");
    expect_list_matches(side, windows, "after an open");
    tlx2_close_db(side);
}

// Faces with counted history and no identity row, as after face log rows
// another program wrote first: when a face gets its group, from the
// writer, an enrolment or another program's change of its identity row,
// all of its counted rows move to that group in one pass, per hour; rows at
// times that are not counted and rows after the last counted one stay out
// of the move.
TEST(FaceLogCounts, CountedHistoryMovesWholeWhenItsFaceGetsOrChangesItsGroup) {
    open_engine(base_config());
    void* side = tlx2_open_db(db_path().c_str());
    ASSERT_NE(side, nullptr);
    auto enrol = [&](const std::string& uuid, int group) {
        FaceEnrollData d;
        memset(&d, 0, sizeof d);
        set_text(d.face_uuid, sizeof d.face_uuid, uuid);
        d.face_id = 1;
        d.group = static_cast<uint16_t>(group);
        ASSERT_EQ(tlx2_face_enroll_data_update(side, &d), 0);
    };
    auto record = [](const std::string& uuid, int group) {
        send(uuid, group, 9, 0);
        flush();
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& a, const std::string& b)> act;
    };
    const Case cases[] = {
        {"the face's first record gives it a group", [&](auto& a, auto&) { record(a, 2); }},
        {"a later record changes the group",
         [&](auto& a, auto&) {
             record(a, 2);
             record(a, 3);
         }},
        {"a first record without a group moves nothing", [&](auto& a, auto&) { record(a, 10000); }},
        {"an enrolment on another connection gives it a group",
         [&](auto& a, auto&) { enrol(a, 4); }},
        {"the face deleted after its first record",
         [&](auto& a, auto&) {
             record(a, 2);
             EXPECT_EQ(tlx2_face_enroll_data_delete(side, a.c_str()), 0);
         }},
        {"its identity row given the uuid of another face with history",
         [&](auto& a, auto& b) {
             record(a, 2);
             exec_elsewhere("update FACE_DATA set FACE_UUID = '" + b + "' where FACE_UUID = '" + a +
                            "'");
         }},
        {"its identity row given another device, the group unchanged",
         [&](auto& a, auto&) {
             record(a, 3);
             exec_elsewhere("update FACE_DATA set DEVICE_ID = 'moved' where FACE_UUID = '" + a +
                            "'");
         }},
    };
    const int n = static_cast<int>(std::size(cases));
    auto uuid = [](int i, const char* which) { return "hist-" + std::to_string(i) + "-" + which; };
    // Two rows an hour over 150 hours a face, a row before the epoch and
    // one with a text time; counted by the next open.
    ASSERT_EQ(tlx_close_db(), 0);
    std::string history = "begin;";
    for (int i = 0; i < n; ++i) {
        for (const char* which : {"a", "b"}) {
            for (int k = 0; k < 300; ++k)
                history += log_row_sql(uuid(i, which), std::to_string(3600 * 450000 + 1800 * k));
            history += log_row_sql(uuid(i, which), "-7200") + log_row_sql(uuid(i, which), "'x'");
        }
    }
    exec_elsewhere(history + "commit;");
    open_engine(base_config());
    ASSERT_EQ(count("select LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED"), n * 2 * 302);
    ASSERT_EQ(count("select sum(ROWS) from FACE_RECOGNITION_LOG_GROUP_HOURS where FACE_GROUP = "
                    "'10000'"),
              n * 2 * 300);
    for (int i = 0; i < n; ++i) {
        // A row after the counted ones, read back when the writer next
        // writes its counts.
        insert_elsewhere(uuid(i, "a"), 3600 * 450000 + 1800 * 301);
        cases[i].act(uuid(i, "a"), uuid(i, "b"));
        flush();
        expect_counts_match(cases[i].name);
    }
    tlx2_close_db(side);
    EXPECT_EQ(tlx_close_db(), 0);
}
