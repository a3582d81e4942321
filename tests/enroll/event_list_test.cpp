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
#include "core/util/util.h"
#include "enroll_fixture.h"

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
