// The face event list: the time range with its exclusive end, paging and
// the clamped limit, the name and group filters (unknown faces under group
// 10000), the identity and snapshot of each event, and the database-error
// result.
#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "enroll_fixture.h"
#include "support/event_list_reference.h"
#include "support/stream.h"

using enroll_test::EnrollDb;
using enroll_test::field;

namespace {

FaceEventFilter range(int32_t start, int32_t end, int32_t offset = 0, int32_t limit = 100) {
    FaceEventFilter f;
    memset(&f, 0, sizeof f);
    f.time_start = start;
    f.time_end = end;
    f.offset = offset;
    f.limit = limit;
    return f;
}

std::set<std::string> uuids_of(const FaceEventList* list) {
    std::set<std::string> out;
    for (int i = 0; i < list->count; ++i)
        out.insert(field(list->items[i].face_uuid, sizeof list->items[i].face_uuid));
    return out;
}

}  // namespace

TEST_F(EnrollDb, EventAtTimeEndIsCountedButNotListed) {
    add_event("at-start", 1000);
    add_event("inside", 1500);
    add_event("at-end", 2000);
    add_event("after", 2001);
    add_event("before", 999);
    FaceEventFilter f = range(1000, 2000);
    FaceEventList* list = nullptr;
    ASSERT_EQ(tlx2_face_event_list(db_, &f, &list), 0);
    EXPECT_EQ(list->time_start, 1000);
    EXPECT_EQ(list->time_end, 2000);
    EXPECT_EQ(list->total_count, 3);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(uuids_of(list), (std::set<std::string>{"at-start", "inside"}));
    EXPECT_EQ(tlx2_face_event_list_free(list), 0);
    EXPECT_EQ(tlx2_face_event_list_free(nullptr), 0);
}

TEST_F(EnrollDb, NullFilterListsTenFromNowOn) {
    const int32_t now = static_cast<int32_t>(time(nullptr));
    add_event("past", now - 100);
    for (int i = 0; i < 12; ++i) add_event("future-" + std::to_string(i), now + 100 + i);
    FaceEventList* list = nullptr;
    ASSERT_EQ(tlx2_face_event_list(db_, nullptr, &list), 0);
    EXPECT_EQ(list->total_count, 12);
    EXPECT_EQ(list->count, 10);
    EXPECT_EQ(list->limit, 10);
    EXPECT_EQ(list->offset, 0);
    EXPECT_GE(list->time_start, now);
    EXPECT_EQ(list->time_end, 1924991999);
    EXPECT_EQ(uuids_of(list).count("past"), 0u);
    tlx2_face_event_list_free(list);

    // Zero times in a filter mean the same range, with the filter's paging.
    FaceEventFilter f = range(0, 0, 10, 10);
    ASSERT_EQ(tlx2_face_event_list(db_, &f, &list), 0);
    EXPECT_EQ(list->total_count, 12);
    EXPECT_EQ(list->count, 2);
    tlx2_face_event_list_free(list);
    EXPECT_EQ(tlx2_face_event_list(db_, nullptr, nullptr), 0);
}

TEST_F(EnrollDb, PagingAndClampedLimit) {
    for (int i = 0; i < 25; ++i) add_event("e-" + std::to_string(i), 5000 + i);
    struct Case {
        int32_t offset, limit;
        int32_t used_offset, used_limit, count;
    } cases[] = {
        {20, 10, 20, 10, 5},
        {0, INT_MAX, 0, TLX_LIST_LIMIT_MAX, 25},
        {-3, 4, 0, 4, 4},
        {0, INT_MIN, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FaceEventFilter f = range(1, 1000000, c.offset, c.limit);
        FaceEventList* list = nullptr;
        ASSERT_EQ(tlx2_face_event_list(db_, &f, &list), 0);
        EXPECT_EQ(list->total_count, 25);
        EXPECT_EQ(list->offset, c.used_offset);
        EXPECT_EQ(list->limit, c.used_limit);
        EXPECT_EQ(list->count, c.count) << c.offset << "," << c.limit;
        tlx2_face_event_list_free(list);
    }
}

TEST_F(EnrollDb, HugeLimitIsCutToTheCap) {
    exec("begin");
    for (int i = 0; i < TLX_LIST_LIMIT_MAX + 50; ++i) add_event("many", 7000 + i);
    exec("commit");
    FaceEventFilter f = range(1, 1000000, 0, INT_MAX);
    FaceEventList* list = nullptr;
    ASSERT_EQ(tlx2_face_event_list(db_, &f, &list), 0);
    EXPECT_EQ(list->total_count, TLX_LIST_LIMIT_MAX + 50);
    EXPECT_EQ(list->limit, TLX_LIST_LIMIT_MAX);
    EXPECT_EQ(list->count, TLX_LIST_LIMIT_MAX);
    tlx2_face_event_list_free(list);
}

TEST_F(EnrollDb, EventCarriesIdentityAndGroupOfItsFace) {
    enroll("known", 1, "Known Person", "K-1", "K-2");
    exec("insert into FACE_GROUP(FACE_GROUP_ID, FACE_GROUP_NAME) values('7', NULL)");
    enroll("nameless-group", 7, "Seven");
    enroll("marked-unknown", 10000, "");
    add_event("known", 3000, "", 41, 2);
    add_event("stranger", 3001);
    add_event("nameless-group", 3002);
    add_event("marked-unknown", 3003);

    struct Case {
        const char* what;
        uint32_t flags;
        int group;
        std::set<std::string> expected;
    } cases[] = {
        {"no condition", 0, 0, {"known", "stranger", "nameless-group", "marked-unknown"}},
        {"group 10000 includes faces without identity", 2, 10000, {"stranger", "marked-unknown"}},
        {"group 1", 2, 1, {"known"}},
        {"group 7", 2, 7, {"nameless-group"}},
    };
    for (const Case& c : cases) {
        FaceEventFilter f = range(1, 100000);
        f.flags = c.flags;
        f.group = c.group;
        FaceEventList* list = nullptr;
        ASSERT_EQ(tlx2_face_event_list(db_, &f, &list), 0) << c.what;
        EXPECT_EQ(uuids_of(list), c.expected) << c.what;
        EXPECT_EQ(list->total_count, static_cast<int32_t>(c.expected.size())) << c.what;
        for (int i = 0; i < list->count; ++i) {
            const FaceEvent& ev = list->items[i];
            std::string uuid = field(ev.face_uuid, sizeof ev.face_uuid);
            std::string group_name = field(ev.group_name, sizeof ev.group_name);
            if (uuid == "known") {
                EXPECT_EQ(+ev.utc_timestamp, 3000);
                EXPECT_EQ(+ev.group, 1);
                EXPECT_EQ(+ev.age, 41);
                EXPECT_EQ(+ev.gender, 2);
                EXPECT_EQ(field(ev.name, sizeof ev.name), "Known Person");
                EXPECT_EQ(field(ev.id, sizeof ev.id), "K-1");
                EXPECT_EQ(field(ev.id2, sizeof ev.id2), "K-2");
                EXPECT_EQ(group_name, "Unauthorized");
            } else if (uuid == "stranger") {
                EXPECT_EQ(+ev.group, 10000);
                EXPECT_EQ(group_name, "Unknown");
                EXPECT_EQ(field(ev.name, sizeof ev.name), "");
            } else if (uuid == "nameless-group") {
                EXPECT_EQ(+ev.group, 7);
                EXPECT_EQ(group_name, "");
            } else {
                EXPECT_EQ(+ev.group, 10000);
                EXPECT_EQ(group_name, "Unknown");  // the template's group row
            }
        }
        tlx2_face_event_list_free(list);
    }
}

TEST_F(EnrollDb, NameFilterMatchesSubstringOfTheName) {
    enroll("alice", 3, "Alice Smith");
    enroll("bob", 3, "bob");
    enroll("percent", 3, "100% real");
    enroll("id-only", 3, "Other", "smith-id");
    for (const char* u : {"alice", "bob", "percent", "id-only", "stranger"}) add_event(u, 4000);
    struct Case {
        const char* keyword;
        std::set<std::string> expected;
    } cases[] = {
        {"smi", {"alice"}},  // NAME only, not ID
        {"BOB", {"bob"}},    // LIKE ignores ASCII letter case
        {"0\\%", {"percent"}},
        {"%", {"alice", "bob", "percent", "id-only"}},
        {"", {"alice", "bob", "percent", "id-only", "stranger"}},
    };
    for (const Case& c : cases) {
        FaceEventFilter f = range(1, 100000);
        f.flags = TLX_EVENT_FILTER_NAME;
        strncpy(f.keyword, c.keyword, sizeof f.keyword - 1);
        FaceEventList* list = nullptr;
        ASSERT_EQ(tlx2_face_event_list(db_, &f, &list), 0);
        EXPECT_EQ(uuids_of(list), c.expected) << c.keyword;
        tlx2_face_event_list_free(list);
    }
}

TEST_F(EnrollDb, SnapshotIsHandedOverAsStored) {
    std::string enciphered;
    tlx::encipher_picture(tlx::picture_key(), "jpeg-bytes", enciphered);
    tlx_test::write_file("snaps/a.jpg.enc", enciphered);
    tlx_test::write_file("snaps/b.jpg", "plain-jpeg");
    add_event("enc", 6000, tlx_test::path("snaps/a.jpg.enc"));
    add_event("plain", 6001, tlx_test::path("snaps/b.jpg"));
    add_event("gone", 6002, tlx_test::path("snaps/deleted.jpg"));
    add_event("none", 6003, "");
    FaceEventFilter f = range(1, 100000);
    FaceEventList* list = nullptr;
    ASSERT_EQ(tlx2_face_event_list(db_, &f, &list), 0);
    ASSERT_EQ(list->count, 4);
    for (int i = 0; i < list->count; ++i) {
        const FaceEvent& ev = list->items[i];
        std::string uuid = field(ev.face_uuid, sizeof ev.face_uuid);
        std::string got =
            ev.snapshot == nullptr
                ? std::string()
                : std::string(reinterpret_cast<const char*>(ev.snapshot), ev.snapshot_size);
        if (uuid == "enc") {
            EXPECT_EQ(got, enciphered);
        } else if (uuid == "plain") {
            EXPECT_EQ(got, "plain-jpeg");
        } else {
            EXPECT_EQ(+ev.snapshot, nullptr) << uuid;
            EXPECT_EQ(+ev.snapshot_size, 0u) << uuid;
        }
    }
    tlx2_face_event_list_free(list);
}

TEST_F(EnrollDb, LongTextsFillTheirFields) {
    const std::string long_text(1500, 'x');
    enroll("long", 3);
    exec("update FACE_EXTRA_DATA set NAME = '" + long_text + "', ID = '" + long_text +
         "', ID2 = '" + long_text + "'");
    exec("update FACE_GROUP set FACE_GROUP_NAME = '" + std::string(200, 'g') +
         "' where FACE_GROUP_ID = '1'");
    exec("update FACE_DATA set FACE_GROUP = '1'");
    add_event("long", 100);
    FaceEventFilter f = range(1, 100000);
    FaceEventList* list = nullptr;
    ASSERT_EQ(tlx2_face_event_list(db_, &f, &list), 0);
    ASSERT_EQ(list->count, 1);
    const FaceEvent& ev = list->items[0];
    EXPECT_EQ(field(ev.name, sizeof ev.name), std::string(1023, 'x'));
    EXPECT_EQ(field(ev.id, sizeof ev.id), std::string(1024, 'x'));
    EXPECT_EQ(field(ev.id2, sizeof ev.id2), std::string(1024, 'x'));
    EXPECT_EQ(field(ev.group_name, sizeof ev.group_name), std::string(128, 'g'));
    tlx2_face_event_list_free(list);
}

TEST_F(EnrollDb, EventListDatabaseErrorReturns10AndLeavesOutAlone) {
    tlx_test::write_file("snaps/s.jpg", "x");
    add_event("a", 100, tlx_test::path("snaps/s.jpg"));
    exec("drop table FACE_GROUP");
    tlx_test::LogCapture log;
    auto* sentinel = reinterpret_cast<FaceEventList*>(0x1);
    FaceEventList* list = sentinel;
    FaceEventFilter f = range(1, 100000);
    EXPECT_EQ(tlx2_face_event_list(db_, &f, &list), 10);
    EXPECT_EQ(list, sentinel);
    EXPECT_TRUE(log.contains_prefix("tlx2_face_event_list: DB Error: "));
}

namespace {

// Lists one filter and page through the function and through the first
// form's SQL on the same database, and compares them whole.
struct ListCase {
    int32_t start, end;
    uint32_t flags;
    const char* keyword;
    int32_t group;
};

std::string describe(const ListCase& c, int32_t offset, int32_t limit) {
    return "window " + std::to_string(c.start) + ".." + std::to_string(c.end) + " flags " +
           std::to_string(c.flags) + " keyword '" + c.keyword + "' group " +
           std::to_string(c.group) + " offset " + std::to_string(offset) + " limit " +
           std::to_string(limit);
}

}  // namespace

class EventListAgainstReference : public EnrollDb {
  protected:
    static constexpr int32_t kBase = 3600 * 400000;  // on an hour

    // Faces of every kind: named in a group, in the unknown group, with a
    // FACE_DATA row but no extra data or no group, and strangers; events
    // over five hours, several in one second (inserted against uuid order),
    // on hour boundaries and at the windows' ends, and a face seen rarely
    // (found through its own rows); some removed and moved
    // as retention and a correction would.
    void SetUp() override {
        EnrollDb::SetUp();
        enroll("f-alice", 1, "Alice Smith", "A-1", "A-2");
        enroll("e-bob", 3, "Bob", "B-1");
        enroll("d-carol", 10000, "Carol");
        enroll("c-dave", 3, "dave 100%");
        exec(
            "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, UPDATE_TIME, FACE_GROUP) "
            "values('00000000-5150-2468-0000-000000000000', 5, 'b-noextra', 20, "
            "'2024-01-01 00:00:00', '1')");
        exec(
            "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, UPDATE_TIME, FACE_GROUP) "
            "values('00000000-5150-2468-0000-000000000000', 6, 'a-nogroup', 20, "
            "'2024-01-01 00:00:00', NULL)");
        // As the library does after its own identity writes.
        tlx::regroup_face(side_, "b-noextra");
        tlx::regroup_face(side_, "a-nogroup");
        const char* faces[] = {"f-alice",   "e-bob",     "d-carol",    "c-dave",
                               "b-noextra", "a-nogroup", "z-stranger", "y-stranger"};
        exec("begin");
        int n = 0;
        for (int32_t t = kBase - 30; t < kBase + 5 * 3600 + 30; t += 97) {
            // Every fourth second holds three events, uuids falling.
            int k = (t / 97) % 4 == 0 ? 3 : 1;
            for (int j = 0; j < k; ++j) add_event(faces[(n++ * 5 + j) % 8], t, "", 20 + j, j % 3);
        }
        for (int32_t edge : {kBase, kBase + 3599, kBase + 3600, kBase + 7200, kBase + 7199})
            add_event("f-alice", edge);
        exec("commit");
        // A face seen rarely, its rows stored against time order.
        enroll("g-rare", 3, "Rare Visitor");
        for (int32_t t : {kBase + 9000, kBase + 100, kBase + 5000, kBase + 100})
            add_event("g-rare", t);
        exec("delete from FACE_RECOGNITION_LOG where ROWID % 13 = 0");
        exec(
            "update FACE_RECOGNITION_LOG set UTC_TIMESTAMP = UTC_TIMESTAMP + 4000 where ROWID % "
            "17 = 0");
        // A fractional time another program wrote, and one that is no number.
        exec(
            "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
            "UTC_TIMESTAMP, LOCAL_TIME) values('dev', 0, '1', 'e-bob', " +
            std::to_string(kBase + 3599) + ".5, '2024-01-01 00:00:00')");
        exec(
            "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
            "UTC_TIMESTAMP, LOCAL_TIME) values('dev', 0, '1', 'e-bob', 'soon', "
            "'2024-01-01 00:00:00')");
    }

    // Every filter over every window, pages at the start, the middle, the
    // end and past it; returns the number of lists compared.
    int compare_all() {
        const int32_t b = kBase;
        const int32_t windows[][2] = {
            {1, 0},                         // all history, default end
            {b, b + 3600},                  // one whole hour and the next one's first second
            {b + 3599, b + 7200},           // hour edges on both sides
            {b + 1000, b + 2000},           // inside one hour
            {b - 100, b + 5 * 3600 + 100},  // the whole range, hours in between
            {b + 6 * 3600, b + 7 * 3600},   // nothing
        };
        const struct {
            uint32_t flags;
            const char* keyword;
            int32_t group;
        } filters[] = {
            {0, "", 0},
            {TLX_EVENT_FILTER_NAME, "a", 0},
            {TLX_EVENT_FILTER_NAME, "BOB", 0},
            {TLX_EVENT_FILTER_NAME, "0\\%", 0},
            {TLX_EVENT_FILTER_NAME, "nobody", 0},
            {TLX_EVENT_FILTER_NAME, "rare", 0},
            {TLX_EVENT_FILTER_NAME | TLX_EVENT_FILTER_GROUP, "visitor", 3},
            {TLX_EVENT_FILTER_NAME, "", 0},
            {TLX_EVENT_FILTER_GROUP, "", 1},
            {TLX_EVENT_FILTER_GROUP, "", 3},
            {TLX_EVENT_FILTER_GROUP, "", 10000},
            {TLX_EVENT_FILTER_GROUP, "", 7},
            {TLX_EVENT_FILTER_NAME | TLX_EVENT_FILTER_GROUP, "a", 10000},
            {TLX_EVENT_FILTER_NAME | TLX_EVENT_FILTER_GROUP, "a", 1},
        };
        int compared = 0;
        for (const auto& w : windows) {
            for (const auto& f : filters) {
                ListCase c{w[0], w[1], f.flags, f.keyword, f.group};
                int32_t end = c.end == 0 ? 1924991999 : c.end;
                int64_t total = tlx_reference::event_list(side_.handle(), c.start, end, c.flags,
                                                          c.keyword, c.group, 0, 0)
                                    .total;
                int32_t t = static_cast<int32_t>(total);
                for (int32_t offset : {0, 1, t / 2, t - 3, t - 1, t, t + 5}) {
                    if (offset < 0) continue;
                    for (int32_t limit : {1, 7, 1000}) {
                        FaceEventFilter filter = range(c.start, c.end, offset, limit);
                        filter.flags = c.flags;
                        filter.group = c.group;
                        strncpy(filter.keyword, c.keyword, sizeof filter.keyword - 1);
                        FaceEventList* list = nullptr;
                        EXPECT_EQ(tlx2_face_event_list(db_, &filter, &list), 0);
                        tlx_reference::List want =
                            tlx_reference::event_list(side_.handle(), c.start, end, c.flags,
                                                      c.keyword, c.group, offset, limit);
                        EXPECT_TRUE(want.ok);
                        EXPECT_TRUE(tlx_reference::from_list(list) == want)
                            << describe(c, offset, limit) << ": total "
                            << (list ? list->total_count : -1) << " vs " << want.total << ", count "
                            << (list ? list->count : -1) << " vs " << want.events.size();
                        tlx2_face_event_list_free(list);
                        ++compared;
                    }
                }
            }
        }
        return compared;
    }
};

TEST_F(EventListAgainstReference, EveryFilterAndPageMatchesTheJoinedQuery) {
    ASSERT_GT(count("select count(*) from FACE_RECOGNITION_LOG"), 200);
    EXPECT_GT(compare_all(), 1000);
}

// A face with two FACE_DATA rows is two events per face log row; the hour
// counts left without their triggers are not trusted. Both lists still
// match the joined query.
TEST_F(EventListAgainstReference, DuplicateIdentityRowsAndMissingTriggersStillMatch) {
    exec(
        "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, UPDATE_TIME, FACE_GROUP) "
        "values('another-device', 9, 'e-bob', 20, '2024-01-01 00:00:00', '1')");
    compare_all();
    exec("delete from FACE_DATA where DEVICE_ID = 'another-device'");
    exec("drop trigger TR1_FACE_RECOGNITION_LOG_COUNTS");
    exec("delete from FACE_RECOGNITION_LOG where ROWID % 11 = 0");
    compare_all();
}

using tlx_test::kFaceLogGroupCounts;
using tlx_test::kFaceLogGroupRows;
using tlx_test::kFaceLogHourCounts;
using tlx_test::kFaceLogHourRows;
const std::string kUncounted =
    "from FACE_RECOGNITION_LOG where ROWID > (select LAST_ROWID from FACE_RECOGNITION_LOG_COUNTED)";

// Identity and face log rows another program wrote (an older release, a
// restore, the sqlite3 shell): nothing follows them while they are written,
// and the next open finds and mends what the counts miss. Few faces astray
// are moved one by one, many have everything counted afresh; a face log row
// given a ROWID the counts already hold is found by the rows' number.
TEST_F(EventListAgainstReference, RowsAnotherProgramWroteAreCountedAtOpen) {
    const std::string data_row =
        "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, UPDATE_TIME, FACE_GROUP) "
        "values('00000000-5150-2468-0000-000000000000', 9, ";
    auto reopen = [&] {
        tlx2_close_db(db_);
        db_ = tlx2_open_db(db_path_.c_str());
        ASSERT_NE(db_, nullptr);
    };
    const struct {
        const char* what;
        std::vector<std::string> writes;
    } cases[] = {
        {"faces listed, regrouped, given no group, unlisted",
         {data_row + "'z-stranger', 20, '2024-01-01 00:00:00', '3')",
          "insert into FACE_EXTRA_DATA(FACE_UUID, NAME) values('z-stranger', 'Zed')",
          "update FACE_DATA set FACE_GROUP = '7' where FACE_UUID = 'e-bob'",
          "update FACE_DATA set FACE_GROUP = NULL where FACE_UUID = 'b-noextra'",
          "update FACE_DATA set FACE_GROUP = '10000' where FACE_UUID = 'c-dave'"}},
        {"a row in a hole of the counted ROWIDs",
         {"insert into FACE_RECOGNITION_LOG(ROWID, DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
          "UTC_TIMESTAMP, LOCAL_TIME) values(26, 'dev', 0, '1', 'f-alice', " +
          std::to_string(kBase + 10) + ", '2024-01-01 00:00:00')"}},
        {"more faces astray than are moved one by one", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> writes = c.writes;
        if (writes.empty()) {
            for (int i = 0; i < 1100; ++i) {
                std::string uuid = "'many-" + std::to_string(i) + "'";
                writes.push_back(data_row + uuid + ", 20, '2024-01-01 00:00:00', '" +
                                 std::to_string(1 + i % 3) + "')");
                writes.push_back(
                    "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
                    "UTC_TIMESTAMP, LOCAL_TIME) values('dev', 0, '1', " +
                    uuid + ", " + std::to_string(kBase + i) + ", '2024-01-01 00:00:00')");
            }
            // The rows first, counted at an open under no group; then their
            // faces' identity rows.
            for (size_t i = 1; i < writes.size(); i += 2) exec(writes[i]);
            reopen();
            for (size_t i = 0; i < writes.size(); i += 2) exec(writes[i]);
        } else {
            for (const std::string& sql : writes) exec(sql);
        }
        reopen();
        EXPECT_EQ(one(kFaceLogGroupCounts), one(kFaceLogGroupRows)) << c.what;
        EXPECT_EQ(one(kFaceLogHourCounts), one(kFaceLogHourRows)) << c.what;
        EXPECT_EQ(one(tlx_test::kFaceLogFaceCounts), one(tlx_test::kFaceLogFaceRows)) << c.what;
        compare_all();
    }
}

// The counts per face group follow every identity write the library makes
// (enrolment, a new group, group 10000, a row replaced on its key, with no
// group, a second row under another device), every delete and key change
// of an identity row from anywhere (moved to another face, the second row
// taking the first one's key, a face's rows removed) and every change of the
// face log, and the lists by group still match the joined query afterwards.
TEST_F(EventListAgainstReference, GroupCountsFollowEveryIdentityChange) {
    const std::string data_row =
        "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, UPDATE_TIME, FACE_GROUP) "
        "values(";
    ASSERT_EQ(one(kFaceLogGroupCounts), one(kFaceLogGroupRows));
    const std::string shared = "'00000000-5150-2468-0000-000000000000'";
    // Each change, and the face the library regroups after it (for rows
    // written here as the library would write them).
    const std::pair<std::string, const char*> changes[] = {
        {"enrol e-bob into 1", ""},
        {data_row + shared + ", 8, 'f-alice', 20, '2024-01-01 00:00:00', NULL)", "f-alice"},
        {"enrol c-dave into 10000", ""},
        {data_row + shared + ", 7, 'c-dave', 20, '2024-01-01 00:00:00', '3')", "c-dave"},
        {"update FACE_DATA set FACE_UUID = 'y-stranger' where FACE_UUID = 'b-noextra'", ""},
        {data_row + "'another-device', 9, 'e-bob', 20, '2024-01-01 00:00:00', '5')", "e-bob"},
        {"update FACE_DATA set DEVICE_ID = " + shared + " where DEVICE_ID = 'another-device'", ""},
        {"update FACE_RECOGNITION_LOG set FACE_UUID = 'f-alice' where ROWID % 7 = 0", ""},
        {"delete from FACE_DATA where FACE_UUID = 'd-carol'", ""},
        {"delete from FACE_RECOGNITION_LOG where ROWID % 5 = 0", ""},
    };
    enroll("z-stranger", 3, "Zed");
    EXPECT_EQ(one(kFaceLogGroupCounts), one(kFaceLogGroupRows)) << "enrolled a stranger";
    for (const auto& [change, regrouped] : changes) {
        if (change == "enrol e-bob into 1") {
            enroll("e-bob", 1, "Bob", "B-1");
        } else if (change == "enrol c-dave into 10000") {
            enroll("c-dave", 10000, "dave 100%");
        } else {
            exec(change);
        }
        if (*regrouped != '\0') tlx::regroup_face(side_, regrouped);
        EXPECT_EQ(one(kFaceLogGroupCounts), one(kFaceLogGroupRows)) << change;
        EXPECT_EQ(one(tlx_test::kFaceLogFaceCounts), one(tlx_test::kFaceLogFaceRows)) << change;
    }
    EXPECT_EQ(count("select count(*) from FACE_DATA where FACE_UUID = 'e-bob'"), 1);
    compare_all();
    // An open counts the rows added since; the lists stay the same.
    void* again = tlx2_open_db(db_path_.c_str());
    ASSERT_NE(again, nullptr);
    tlx2_close_db(again);
    EXPECT_EQ(one("select count(*) " + kUncounted), "0");
    EXPECT_EQ(one(kFaceLogGroupCounts), one(kFaceLogGroupRows));
    compare_all();
}

// The hour counts follow every change of the face log; an open counts the
// rows added since, or makes the counts afresh when one of their triggers is
// missing. Once the rows after the last counted one are deleted, new rows
// taking their ROWIDs are still read as not counted.
TEST_F(EnrollDb, HourCountsFollowTheFaceLogAndAreRebuiltAtOpen) {
    const std::string stored =
        "select coalesce(group_concat(HOUR || ':' || ROWS), '') from (select * from "
        "FACE_RECOGNITION_LOG_HOURS where ROWS <> 0 order by HOUR)";
    auto reopen = [&] {
        void* again = tlx2_open_db(db_path_.c_str());
        ASSERT_NE(again, nullptr);
        tlx2_close_db(again);
    };
    for (int32_t t : {0, 3599, 3600, 7300, 7301, 90000}) add_event("u", t);
    add_event("u", -5);
    EXPECT_EQ(one(kFaceLogHourCounts), "0:2,1:1,2:2,25:1");
    EXPECT_EQ(one(stored), "");
    reopen();
    EXPECT_EQ(one(stored), "0:2,1:1,2:2,25:1");
    exec("update FACE_RECOGNITION_LOG set UTC_TIMESTAMP = 3601 where UTC_TIMESTAMP = 7300");
    exec("delete from FACE_RECOGNITION_LOG where UTC_TIMESTAMP = 0");
    EXPECT_EQ(one(kFaceLogHourCounts), one(kFaceLogHourRows));
    EXPECT_EQ(one(stored), "0:1,1:2,2:1,25:1");

    // The last rows go (the last counted one among them) and new ones take
    // their ROWIDs.
    add_event("u", 7302);
    exec(
        "delete from FACE_RECOGNITION_LOG where ROWID >= (select max(ROWID) - 2 from "
        "FACE_RECOGNITION_LOG)");
    EXPECT_EQ(one("select LAST_ROWID = (select max(ROWID) from FACE_RECOGNITION_LOG) from "
                  "FACE_RECOGNITION_LOG_COUNTED"),
              "1");
    add_event("u", 7303);
    add_event("u", 93600);
    EXPECT_EQ(one(kFaceLogHourCounts), one(kFaceLogHourRows));
    reopen();
    EXPECT_EQ(one(stored), one(kFaceLogHourRows));

    exec("drop trigger TR1_FACE_RECOGNITION_LOG_COUNTS");
    exec("delete from FACE_RECOGNITION_LOG where UTC_TIMESTAMP = 7303");
    EXPECT_NE(one(kFaceLogHourCounts), one(kFaceLogHourRows));
    reopen();
    EXPECT_EQ(one(stored), one(kFaceLogHourRows));
    add_event("u", 7304);
    EXPECT_EQ(one(kFaceLogHourCounts), one(kFaceLogHourRows));

    // The (UTC_TIMESTAMP, FACE_UUID) index of an earlier form goes at open,
    // and the counts it came with are made afresh.
    exec("create index IX5_FACE_RECOGNITION_LOG on FACE_RECOGNITION_LOG(UTC_TIMESTAMP, FACE_UUID)");
    exec("update FACE_RECOGNITION_LOG_HOURS set ROWS = ROWS + 1");
    reopen();
    EXPECT_EQ(one("select count(*) from sqlite_master where name = 'IX5_FACE_RECOGNITION_LOG'"),
              "0");
    EXPECT_EQ(one(stored), one(kFaceLogHourRows));
    EXPECT_EQ(one("select VERSION from DB_VERSION"), "21120601");
}

// Broad names over years: 100 enrolled faces named from 20 first and 25
// last names (a fifth of them with "ann" in the first name), strangers
// without identity rows and faces without a name among them, 5,000 rows
// over three years. A name matching a fifth of the faces, alone and with a
// group (10000 included), at the first, a middle and the last page, over a
// day, a month and the whole history, answers as the joined query does.
TEST_F(EnrollDb, BroadNamesOverYearsMatchTheJoinedQuery) {
    const char* first[] = {"Anna",  "Hannah", "Joanna", "Annika", "Brian", "Carla", "Dmitri",
                           "Elena", "Felix",  "Greta",  "Hugo",   "Ines",  "Jonas", "Karin",
                           "Liam",  "Mara",   "Nils",   "Olga",   "Pavel", "Rita"};
    const char* last[] = {"Berg",  "Costa",  "Dahl", "Eder",  "Falk",  "Gross", "Holm",
                          "Ivers", "Jung",   "Koch", "Lund",  "Moser", "Nagel", "Ott",
                          "Pohl",  "Quist",  "Roth", "Stein", "Thal",  "Ulm",   "Vogt",
                          "Wolf",  "Xander", "Yeo",  "Zorn"};
    std::vector<std::string> faces;
    for (int i = 0; i < 100; ++i) {
        faces.push_back("face-" + std::to_string(i));
        // Every tenth face enrolled without a name.
        std::string name =
            i % 10 == 9 ? "" : std::string(first[i % 20]) + " " + last[(i / 20 + i) % 25];
        enroll(faces.back(), i % 4 == 3 ? 10000 : i % 4, name);
    }
    for (int i = 0; i < 12; ++i) faces.push_back("stranger-" + std::to_string(i));
    const int32_t base = 1600000000;  // 2020-09-13
    const int32_t span = 3 * 365 * 86400;
    exec("begin");
    uint32_t seed = 7;
    int32_t t = base;
    for (int i = 0; i < 5000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Bursts within a day and quiet weeks between.
        t += (seed >> 16) % 7 == 0 ? static_cast<int32_t>((seed >> 8) % (span / 500))
                                   : (seed >> 20) % 600;
        add_event(faces[(seed >> 4) % faces.size()], t, "", 20 + i % 50, i % 3);
    }
    exec("commit");
    // The rows after the last counted one are read by the list; an open
    // counts them. Both are compared.
    const int32_t mid = base + (t - base) / 2;
    const int32_t ann_last = count(
        "select max(UTC_TIMESTAMP) from FACE_RECOGNITION_LOG L join FACE_EXTRA_DATA X using "
        "(FACE_UUID) where X.NAME like '%ann%'");
    const int32_t windows[][2] = {
        {1, 0},                                          // whole history
        {mid - 15 * 86400 + 777, mid + 15 * 86400},      // a month, off the hours
        {mid - mid % 86400, mid - mid % 86400 + 86400},  // a UTC day
        {mid - 43200 + 61, mid + 43200 + 61},            // a day across two
        {ann_last + 5, ann_last},  // ending before it starts, at a matching row
    };
    const struct {
        uint32_t flags;
        const char* keyword;
        int32_t group;
    } filters[] = {
        {TLX_EVENT_FILTER_NAME, "ann", 0},
        {TLX_EVENT_FILTER_NAME | TLX_EVENT_FILTER_GROUP, "ann", 1},
        {TLX_EVENT_FILTER_NAME | TLX_EVENT_FILTER_GROUP, "ann", 10000},
        {TLX_EVENT_FILTER_NAME, "n", 0},
    };
    for (int pass = 0; pass < 2; ++pass) {
        int non_empty = 0;
        for (const auto& w : windows) {
            for (const auto& f : filters) {
                int32_t end = w[1] == 0 ? 1924991999 : w[1];
                int32_t total = static_cast<int32_t>(
                    tlx_reference::event_list(side_.handle(), w[0], end, f.flags, f.keyword,
                                              f.group, 0, 0)
                        .total);
                if (total > 0) ++non_empty;
                for (int32_t offset : {0, total / 2, total - 10, total}) {
                    if (offset < 0) continue;
                    FaceEventFilter filter = range(w[0], w[1], offset, 10);
                    filter.flags = f.flags;
                    filter.group = f.group;
                    strncpy(filter.keyword, f.keyword, sizeof filter.keyword - 1);
                    FaceEventList* list = nullptr;
                    EXPECT_EQ(tlx2_face_event_list(db_, &filter, &list), 0);
                    tlx_reference::List want = tlx_reference::event_list(
                        side_.handle(), w[0], end, f.flags, f.keyword, f.group, offset, 10);
                    EXPECT_TRUE(want.ok);
                    EXPECT_TRUE(tlx_reference::from_list(list) == want)
                        << "pass " << pass << " window " << w[0] << ".." << w[1] << " '"
                        << f.keyword << "' group " << f.group << " offset " << offset << ": total "
                        << (list ? list->total_count : -1) << " vs " << want.total;
                    tlx2_face_event_list_free(list);
                }
            }
        }
        // The windows hold rows of every filter but for an unlucky draw.
        EXPECT_GE(non_empty, 14);
        tlx2_close_db(db_);
        db_ = tlx2_open_db(db_path_.c_str());
        ASSERT_NE(db_, nullptr);
    }
    // A fifth of the named faces' rows, as the name says.
    int ann = count(
        "select count(*) from FACE_RECOGNITION_LOG L join FACE_EXTRA_DATA X using "
        "(FACE_UUID) where X.NAME like '%ann%'");
    EXPECT_GT(ann, 600);
    EXPECT_LT(ann, 1400);
}
