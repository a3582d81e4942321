// Enrolled faces: identity rows created and updated through the API, the
// card fields an update clears, the extra data, and the enrolment list with
// its paging, filters, clamped limit and database-error result.
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "enroll_fixture.h"
#include "records/summary/summary.h"

using enroll_test::EnrollDb;
using enroll_test::field;
using tlx_test::LogCapture;

namespace {

// Builds the input record for tlx2_face_extra_data_set. The record is zeroed first and each copy
// stops one byte short of its field, so a long text is cut and stays terminated. The two ID texts
// are fixed, so a test that wants them blank must clear them itself.
FaceExtraInfo extra(const std::string& name, const std::string& card, const std::string& wiegand) {
    FaceExtraInfo x;
    memset(&x, 0, sizeof x);
    strncpy(x.name, name.c_str(), sizeof x.name - 1);
    strncpy(x.id, "ID-1", sizeof x.id - 1);
    strncpy(x.id2, "ID-2", sizeof x.id2 - 1);
    strncpy(x.card_no, card.c_str(), sizeof x.card_no - 1);
    strncpy(x.wiegand, wiegand.c_str(), sizeof x.wiegand - 1);
    x.timestamp = 7;  // not used by set
    return x;
}

// Copies the uuids in list order, so an index in the result is the rank in the list and the
// strings outlive the free call.
std::vector<std::string> uuids_of(const FaceEnrollDataList* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i)
        out.push_back(field(list->items[i].face_uuid, sizeof list->items[i].face_uuid));
    return out;
}

}  // namespace

// The second call for the same uuid must act as an update: it takes over age, gender, group and
// texts, but keeps the face id and entry count of the existing row.
TEST_F(EnrollDb, NewFaceThenUpdateKeepsFaceIdAndEntryCount) {
    enroll("face-a", 5, "Alice", "A1", "A2", 42);
    EXPECT_EQ(one("select DEVICE_ID from FACE_DATA where FACE_UUID='face-a'"),
              tlx::SHARED_FACE_DEVICE_ID);
    EXPECT_EQ(one("select ENTRY_COUNT || ',' || FACE_ID || ',' || AGE || ',' || GENDER || ',' || "
                  "FACE_GROUP from FACE_DATA where FACE_UUID='face-a'"),
              "0,42,33,2,5");
    EXPECT_EQ(one("select NAME || ID || ID2 from FACE_EXTRA_DATA where FACE_UUID='face-a'"),
              "AliceA1A2");
    std::string meta = one("select META_DATA from FACE_EXTRA_DATA where FACE_UUID='face-a'");
    // rfind with position 0 can match only at the start, so this is a prefix test and the time
    // that follows is not pinned.
    EXPECT_EQ(meta.rfind("{\"timestamp\": ", 0), 0u) << meta;

    // Plants values that tell the two kinds of column apart: the 9 has to survive the update,
    // while the 1 and 'old' have to be replaced.
    exec("update FACE_DATA set ENTRY_COUNT = 9, UPDATE_TIMESTAMP = 1, UPDATE_TIME = 'old'");
    FaceEnrollData d = enroll_test::enroll_data("face-a", 7, "Alice B", "", "", 99);
    d.age = 50;
    d.gender = 1;
    ASSERT_EQ(tlx2_face_enroll_data_update(db_, &d), 0);
    // 9 and 42 come from the old row, 50, 1 and 7 from d. The 99 passed as the new face id is
    // dropped.
    EXPECT_EQ(one("select ENTRY_COUNT || ',' || FACE_ID || ',' || AGE || ',' || GENDER || ',' || "
                  "FACE_GROUP from FACE_DATA where FACE_UUID='face-a'"),
              "9,42,50,1,7");
    EXPECT_GT(count("select UPDATE_TIMESTAMP from FACE_DATA where FACE_UUID='face-a'"), 1);
    EXPECT_NE(one("select UPDATE_TIME from FACE_DATA where FACE_UUID='face-a'"), "old");
    // Empty texts are stored as '' rather than NULL.
    EXPECT_EQ(count("select count(*) from FACE_EXTRA_DATA where ID = '' and ID2 = ''"), 1);
}

// Runs set, update, set on one face: the plain update wipes WIEGAND, CARD_NO and EMAIL to NULL, so
// a caller that updates a face has to send the extra data again afterwards.
TEST_F(EnrollDb, UpdateClearsCardFieldsAndExtraDataSetRestoresThem) {
    enroll("face-w", 3, "Wendy");
    FaceExtraInfo x = extra("Wendy", "CARD-77", "AAECAw==");
    ASSERT_EQ(tlx2_face_extra_data_set(db_, "face-w", &x), 0);
    // EMAIL is filled by SQL so that the null check after the update has a value to lose.
    exec("update FACE_EXTRA_DATA set EMAIL = 'w@example.org'");
    // In SQL, joining with NULL gives NULL, so this one comparison shows that both columns are
    // filled.
    ASSERT_EQ(one("select WIEGAND || CARD_NO from FACE_EXTRA_DATA"), "AAECAw==CARD-77");

    // The row already exists, so this second enrolment takes the update path.
    enroll("face-w", 3, "Wendy");
    EXPECT_EQ(count("select count(*) from FACE_EXTRA_DATA where WIEGAND is null and CARD_NO is "
                    "null and EMAIL is null"),
              1);

    ASSERT_EQ(tlx2_face_extra_data_set(db_, "face-w", &x), 0);
    EXPECT_EQ(one("select WIEGAND || CARD_NO from FACE_EXTRA_DATA"), "AAECAw==CARD-77");
    std::string meta = one("select META_DATA from FACE_EXTRA_DATA");
    // The set call writes META_DATA without a blank after the colon and with a closing newline,
    // unlike enrolment, whose text has the blank. A reader has to accept both forms.
    EXPECT_EQ(meta.rfind("{\"timestamp\":", 0), 0u);
    EXPECT_EQ(meta.back(), '\n');

    FaceExtraInfo got;
    // The 0xAB pattern would show up in any checked field that the get call failed to write.
    memset(&got, 0xAB, sizeof got);
    time_t before = time(nullptr);
    ASSERT_EQ(tlx2_face_extra_data_get(db_, "face-w", &got), 0);
    // Unary plus yields a temporary value, so the macro binds no reference to the record's member,
    // and a one-byte type would print as a number.
    EXPECT_EQ(+got.valid, 1);
    EXPECT_EQ(field(got.name, sizeof got.name), "Wendy");
    EXPECT_EQ(field(got.id, sizeof got.id), "ID-1");
    EXPECT_EQ(field(got.id2, sizeof got.id2), "ID-2");
    EXPECT_EQ(field(got.wiegand, sizeof got.wiegand), "AAECAw==");
    // The row does hold CARD-77, as checked above, yet the get call hands back an empty card
    // number.
    EXPECT_EQ(field(got.card_no, sizeof got.card_no), "");
    // The stamp was stored before this clock reading, so five seconds of slack are allowed. The 7
    // that extra() puts in the record would fail here, which shows that set uses its own time.
    EXPECT_GE(got.timestamp + 5, static_cast<int32_t>(before));
}

TEST_F(EnrollDb, ExtraDataGetWithoutRowAndArgumentChecks) {
    FaceExtraInfo got;
    memset(&got, 0xAB, sizeof got);
    ASSERT_EQ(tlx2_face_extra_data_get(db_, "nobody", &got), 0);
    FaceExtraInfo zero;
    memset(&zero, 0, sizeof zero);
    // A face without a row is no error: the result is 0 and the whole record is zeroed, so valid
    // stays 0. Comparing all bytes proves that nothing of the 0xAB pattern is left.
    EXPECT_EQ(memcmp(&got, &zero, sizeof got), 0);

    EXPECT_EQ(tlx2_face_extra_data_get(nullptr, "nobody", &got), 2);
    EXPECT_EQ(tlx2_face_extra_data_get(db_, "nobody", nullptr), 2);
    EXPECT_EQ(tlx2_face_extra_data_set(nullptr, "nobody", &got), 2);
    EXPECT_EQ(tlx2_face_extra_data_set(db_, "nobody", nullptr), 2);

    // A META_DATA that is not JSON leaves the timestamp 0.
    exec("insert into FACE_EXTRA_DATA(FACE_UUID, NAME, META_DATA) values('odd', 'O', '{oops')");
    ASSERT_EQ(tlx2_face_extra_data_get(db_, "odd", &got), 0);
    EXPECT_EQ(+got.valid, 1);
    EXPECT_EQ(+got.timestamp, 0);
}

// Pictures have their own delete call, so removing the identity takes the FACE_DATA and
// FACE_EXTRA_DATA rows and leaves the picture row in place.
TEST_F(EnrollDb, DeleteRemovesIdentityButKeepsPictures) {
    enroll("face-d", 4, "Dora");
    exec(
        "insert into FACE_ENROLL_PIC(FACE_UUID, MD5HASH, PATH, TIMESTAMP) values('face-d', "
        "'00', '00.jpg.enc', 1)");
    ASSERT_EQ(tlx2_face_enroll_data_delete(db_, "face-d"), 0);
    EXPECT_EQ(count("select count(*) from FACE_DATA"), 0);
    EXPECT_EQ(count("select count(*) from FACE_EXTRA_DATA"), 0);
    EXPECT_EQ(count("select count(*) from FACE_ENROLL_PIC"), 1);
}

TEST_F(EnrollDb, NullFilterListsNewestTenEnrolledFaces) {
    for (int i = 0; i < 15; ++i)
        enroll("face-" + std::to_string(i), i % 3, "N" + std::to_string(i));
    // Groups 10000 and 65535 are left out of the enrolled list, so these two faces must not add to
    // the total.
    enroll("unknown", 10000, "U");
    enroll("auto", 65535, "A");
    exec(
        "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, UPDATE_TIME, FACE_GROUP) "
        "values('d', 1, 'bare', 20, 'x', '9')");

    FaceEnrollDataList* list = nullptr;
    ASSERT_EQ(tlx2_face_enroll_data_list(db_, nullptr, &list), 0);
    ASSERT_NE(list, nullptr);
    // Fifteen numbered faces plus 'bare' make 16. A null filter gives offset 0 and limit 10, and
    // the total still counts the faces beyond the page.
    EXPECT_EQ(list->total_count, 16);
    EXPECT_EQ(list->offset, 0);
    EXPECT_EQ(list->limit, 10);
    ASSERT_EQ(list->count, 10);
    std::vector<std::string> got = uuids_of(list);
    EXPECT_EQ(got.front(), "bare");  // no extra-data row: empty texts
    EXPECT_EQ(field(list->items[0].name, sizeof list->items[0].name), "");
    // Newest first: behind 'bare', index k holds face number 15 - k, so index 1 is 14 and index 9
    // is 6.
    EXPECT_EQ(got[1], "face-14");
    EXPECT_EQ(got[9], "face-6");
    const FaceEnrollData& f = list->items[1];
    EXPECT_EQ(field(f.name, sizeof f.name), "N14");
    EXPECT_EQ(+f.face_id, 1);
    // Face 14 was enrolled with group 14 % 3 = 2.
    EXPECT_EQ(+f.group, 2);
    EXPECT_EQ(+f.age, 33);
    EXPECT_EQ(+f.gender, 2);
    EXPECT_EQ(tlx2_face_enroll_data_list_free(list), 0);
    EXPECT_EQ(tlx2_face_enroll_data_list_free(nullptr), 0);
    // A null result pointer is accepted here with 0, while tlx2_face_group_list answers 2 to the
    // same mistake.
    EXPECT_EQ(tlx2_face_enroll_data_list(db_, nullptr, nullptr), 0);
}

TEST_F(EnrollDb, KeywordAndGroupFilters) {
    enroll("f-name", 3, "Mary Smith", "x", "y");
    enroll("f-id", 4, "Other", "SM-1", "");
    enroll("f-id2", 3, "Third", "", "ab-sm");
    enroll("f-card", 5, "Fourth");
    // The card number can be set only through the extra data in this test, and both ID fields are
    // cleared so that the card is the column that matches.
    FaceExtraInfo x = extra("Fourth", "CARD-SM", "");
    memset(x.id, 0, sizeof x.id);
    memset(x.id2, 0, sizeof x.id2);
    ASSERT_EQ(tlx2_face_extra_data_set(db_, "f-card", &x), 0);
    enroll("f-percent", 3, "100% sure");
    enroll("f-none", 4, "Plain");

    // Flag 1 switches the keyword on and flag 2 the group, so 3 applies both. "sm" is found in a
    // name, an ID, an ID2 and a card number, which makes 4. Group 3 holds f-name, f-id2 and
    // f-percent, and the first two of these also match "sm".
    struct Case {
        const char* what;
        uint32_t flags;
        const char* keyword;
        int group;
        int expected;
    } cases[] = {
        {"two letters anywhere, any column, any case", 1, "sm", 0, 4},
        {"empty keyword adds no condition", 1, "", 0, 6},
        {"keyword ignored without its flag", 0, "sm", 0, 6},
        {"unescaped wildcard matches all", 1, "%", 0, 6},
        {"escaped wildcard matches the character", 1, "0\\%", 0, 1},
        {"group only", 2, "", 3, 3},
        {"keyword and group", 3, "sm", 3, 2},
        {"no match", 1, "zz", 0, 0},
    };
    for (const Case& c : cases) {
        FaceEnrollFilter filter;
        memset(&filter, 0, sizeof filter);
        filter.flags = c.flags;
        strncpy(filter.keyword, c.keyword, sizeof filter.keyword - 1);
        filter.group = c.group;
        // The limit lies above the six rows, so the page and the total must agree. Left at zero it
        // would give an empty page.
        filter.limit = 100;
        FaceEnrollDataList* list = nullptr;
        ASSERT_EQ(tlx2_face_enroll_data_list(db_, &filter, &list), 0) << c.what;
        EXPECT_EQ(list->total_count, c.expected) << c.what;
        EXPECT_EQ(list->count, c.expected) << c.what;
        tlx2_face_enroll_data_list_free(list);
    }
}

// Negative offsets and limits become 0 and a huge limit becomes TLX_LIST_LIMIT_MAX, while a huge
// offset is kept and gives an empty page. Offset 10 with limit 5 leaves 2 of the 12 faces.
TEST_F(EnrollDb, PagingValuesAreClamped) {
    for (int i = 0; i < 12; ++i) enroll("p-" + std::to_string(i), 3);
    struct Case {
        int32_t offset, limit;
        int32_t used_offset, used_limit, count;
    } cases[] = {
        {0, INT_MAX, 0, TLX_LIST_LIMIT_MAX, 12},
        {10, 5, 10, 5, 2},
        {-5, 3, 0, 3, 3},
        {0, -1, 0, 0, 0},
        {INT_MAX, 10, INT_MAX, 10, 0},
    };
    for (const Case& c : cases) {
        FaceEnrollFilter filter;
        memset(&filter, 0, sizeof filter);
        filter.offset = c.offset;
        filter.limit = c.limit;
        FaceEnrollDataList* list = nullptr;
        ASSERT_EQ(tlx2_face_enroll_data_list(db_, &filter, &list), 0);
        EXPECT_EQ(list->total_count, 12);
        EXPECT_EQ(list->offset, c.used_offset);
        EXPECT_EQ(list->limit, c.used_limit);
        EXPECT_EQ(list->count, c.count) << c.offset << "," << c.limit;
        tlx2_face_enroll_data_list_free(list);
    }
}

TEST_F(EnrollDb, ListDatabaseErrorReturns10AndLeavesOutAlone) {
    enroll("e-1", 3);
    exec("drop table FACE_EXTRA_DATA");
    LogCapture log;
    // This address is compared and never dereferenced or freed. It shows that a failed list call
    // does not write to the caller's pointer, so callers must set it to null themselves.
    auto* sentinel = reinterpret_cast<FaceEnrollDataList*>(0x1);
    FaceEnrollDataList* list = sentinel;
    EXPECT_EQ(tlx2_face_enroll_data_list(db_, nullptr, &list), 10);
    EXPECT_EQ(list, sentinel);
    EXPECT_TRUE(log.contains_prefix("tlx2_face_enroll_data_list: DB Error: "));

    FaceEnrollData d = enroll_test::enroll_data("e-2", 3, "", "", "", 1);
    // The update also meets the dropped table, but returns 0 and reports the error in the log
    // alone, unlike the list call with its 10.
    EXPECT_EQ(tlx2_face_enroll_data_update(db_, &d), 0);
    EXPECT_TRUE(log.contains_prefix("tlx2_face_enroll_data_update: DB Error: "));
}
