// Face identity and the face queries: the identity lookup and its cache, the
// last-visit record, the stay count, their failure results and their plans.
#include "records/face/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/summary/summary.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;

namespace {

std::u16string text16(const tlx_wchar* field) {
    return tlx::u16_from(field);
}

// Packed fields are compared through a copy ("+field"): gtest binds its
// arguments to references, which a packed field cannot safely take.
template <typename Record>
bool all_zero(const Record& r) {
    Record zero;
    // memcmp compares every byte of the record, so the reference record is cleared as raw bytes
    // too, not field by field.
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&r, &zero, sizeof r) == 0;
}

std::string local_text(time_t t) {
    struct tm lt;
    localtime_r(&t, &lt);
    return tlx::format_time(lt);
}

// The engine owns the database; the tests write rows through a connection of
// their own, as the enrolment API and the writer would.
class FaceIdentity : public ::testing::Test {
  protected:
    // The engine opens first. No test creates a table, so the inserts through the side connection
    // count on the tables being there by then.
    void SetUp() override {
        db_path_ = tlx_test::path("DB/retail.db");
        ASSERT_EQ(tlx_open_dbU8(db_path_.c_str()), 0);
        side_.open(db_path_.c_str());
        // The engine has the same database open, so a write here can meet its lock. SQLite then
        // retries for up to ten seconds instead of failing at once with a busy error.
        side_.setBusyTimeout(10000);
    }

    // The result of closing the engine is not checked, because one test has already closed it when
    // it gets here.
    void TearDown() override {
        side_.close();
        tlx_close_db();
    }

    // Binds the arguments to the question marks in order. The row id returned has a meaning only
    // after an insert, where visit hands it on as the entry id; the callers that update rows
    // ignore it.
    int64_t exec(const char* sql, std::initializer_list<tlx::SqlArg> args) {
        tlx::CppSQLite3Statement st = side_.compileStatement(sql);
        tlx::bind_args(st, args);
        st.execDML();
        return side_.lastRowId();
    }

    // Writes the two rows a known face consists of: its group in FACE_DATA and its texts in
    // FACE_EXTRA_DATA. The ids are built from the name, so "Alice" gets "id-Alice" and
    // "id2-Alice". The wiegand text is stored as given, so callers encode it in Base64 first.
    void enrol(const std::string& uuid, int group, const std::string& name,
               const std::string& wiegand = "") {
        exec(
            "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, GENDER, UPDATE_TIME, "
            "FACE_GROUP) values(?, 1, ?, 30, 1, '2024-01-01 00:00:00', ?)",
            {tlx::SHARED_FACE_DEVICE_ID, uuid, std::to_string(group)});
        exec(
            "insert into FACE_EXTRA_DATA(FACE_UUID, ID, ID2, NAME, META_DATA, WIEGAND) "
            "values(?, ?, ?, ?, '{\"timestamp\":0}', ?)",
            {uuid, "id-" + name, "id2-" + name, name, wiegand});
    }

    // Changes the row behind the engine's back. Nothing tells the identity cache, which is what
    // the cache tests rely on.
    void rename(const std::string& uuid, const std::string& name) {
        exec("update FACE_EXTRA_DATA set NAME = ? where FACE_UUID = ?", {name, uuid});
    }

    // A visit of the face with a face log row for each of its times.
    int64_t visit(const std::string& uuid, time_t in, time_t out, time_t touched) {
        std::string in_text = local_text(in);
        std::string out_text = out ? local_text(out) : std::string();
        // An out time of 0 marks a visit that is still open: OUT_TIME becomes NULL, the stay time
        // is 0 and no second log row is written. The touched time goes only into LAST_UPDATE_TIME,
        // so a test can age a visit without moving its entry.
        tlx::SqlArg out_arg = out ? tlx::SqlArg(out_text) : tlx::SqlArg::null();
        int64_t entry = exec(
            "insert into FACE_RECOGNITION_DETAIL(DEVICE_ID, FACE_ID, FACE_UUID, GENDER, AGE, "
            "IN_TIME, OUT_TIME, STAY_TIME, LAST_UPDATE_TIME) values(?, '7', ?, 2, 33, ?, ?, ?, ?)",
            {tlx::SHARED_FACE_DEVICE_ID, uuid, in_text, out_arg,
             out ? static_cast<int>(out - in) : 0, local_text(touched)});
        face_log(uuid, in);
        if (out) face_log(uuid, out);
        return entry;
    }

    // Stores the same moment twice, as UTC seconds and as local text. The text comes from
    // local_text just like IN_TIME and OUT_TIME of a visit, so a log row can be found by the face
    // and the exact time text of its visit.
    void face_log(const std::string& uuid, time_t t) {
        exec(
            "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
            "UTC_TIMESTAMP, LOCAL_TIME) values('dev-1', 0, '7', ?, ?, ?)",
            {uuid, static_cast<int64_t>(t), local_text(t)});
    }

    // EXPLAIN QUERY PLAN does not run the statement, so its parameters can stay unbound. Column 3
    // of each result row is the readable description of one step.
    std::vector<std::string> plan(const char* sql) {
        std::vector<std::string> lines;
        std::string explain = std::string("EXPLAIN QUERY PLAN ") + sql;
        tlx::CppSQLite3Statement st = side_.compileStatement(explain.c_str());
        for (tlx::CppSQLite3Query q = st.execQuery(); !q.eof(); q.nextRow())
            lines.push_back(q.getStringField(3, ""));
        return lines;
    }

    std::string db_path_;
    tlx::CppSQLite3DB side_;
};

const char* kUuid = "3f1c2a5e-0000-4000-8000-000000000001";
const char* kOther = "3f1c2a5e-0000-4000-8000-000000000002";

// Compares the calendar fields down to the second in local time. Weekday, day of year and the DST
// flag are left out.
void expect_time(const TlxTime& packed, time_t want) {
    struct tm got = tlx::to_tm(packed);  // aligned copy of the packed fields
    struct tm lt;
    localtime_r(&want, &lt);
    EXPECT_EQ(got.tm_year, lt.tm_year);
    EXPECT_EQ(got.tm_mon, lt.tm_mon);
    EXPECT_EQ(got.tm_mday, lt.tm_mday);
    EXPECT_EQ(got.tm_hour, lt.tm_hour);
    EXPECT_EQ(got.tm_min, lt.tm_min);
    EXPECT_EQ(got.tm_sec, lt.tm_sec);
}

}  // namespace

TEST_F(FaceIdentity, LookupIsCachedUntilRefreshed) {
    enrol(kUuid, 0, "Alice", tlx::base64_encode(std::string("\x01\x02\x03", 3)));
    LogCapture logs;
    // This line is logged when a lookup reads the database, so its count tells a read from a
    // cached answer: it stays at 1 through the rename and reaches 2 only after this uuid is
    // refreshed.
    const std::string read_line =
        std::string("tlx_query_face_extra_data8: face_uuid(") + kUuid + ")";

    FaceExtraData first = tlx_query_face_extra_dataA(kUuid);
    EXPECT_EQ(+first.valid, 1);
    EXPECT_EQ(text16(first.name), u"Alice");
    EXPECT_EQ(text16(first.id), u"id-Alice");
    EXPECT_EQ(text16(first.id2), u"id2-Alice");
    EXPECT_EQ(text16(first.group_name), u"Authorized");
    EXPECT_EQ(+first.group_id, 0);
    // The column holds Base64, the record holds the decoded bytes. The byte behind the three used
    // ones must be zero, not a leftover.
    ASSERT_EQ(+first.wiegand_len, 3);
    EXPECT_EQ(+first.wiegand[0], 1);
    EXPECT_EQ(+first.wiegand[1], 2);
    EXPECT_EQ(+first.wiegand[2], 3);
    EXPECT_EQ(+first.wiegand[3], 0);
    EXPECT_EQ(logs.count(read_line), 1u);

    // The database changes; the cache keeps answering until it is refreshed.
    rename(kUuid, "Alicia");
    EXPECT_EQ(text16(tlx_query_face_extra_dataA(kUuid).name), u"Alice");
    EXPECT_EQ(logs.count(read_line), 1u);

    // Refreshing one uuid drops that entry alone, so the old name of the other face is still
    // answered.
    EXPECT_EQ(tlx_refresh_face_cache(kOther), 0);
    EXPECT_EQ(text16(tlx_query_face_extra_dataA(kUuid).name), u"Alice");

    EXPECT_EQ(tlx_refresh_face_cache(kUuid), 0);
    EXPECT_TRUE(logs.contains(std::string("tlx_refresh_face_cache: face_uuid(") + kUuid + ")"));
    EXPECT_EQ(text16(tlx_query_face_extra_dataA(kUuid).name), u"Alicia");
    EXPECT_EQ(logs.count(read_line), 2u);
}

TEST_F(FaceIdentity, NullAndEmptyRefreshEmptyTheWholeCache) {
    enrol(kUuid, 0, "Alice");
    enrol(kOther, 1, "Bob");
    std::vector<std::string> hook_calls;
    tlx::set_face_cache_refresh_hook(
        [&hook_calls](const std::string& uuid) { hook_calls.push_back(uuid); });

    // The cast gives both list elements the same type; a bare nullptr beside a string literal
    // would not compile here. Each pass uses its own names, "Alice-n" for null and then "Alice-e"
    // for the empty string, so an entry left from the first pass would be noticed in the second.
    for (const char* all : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(all ? "empty string" : "null");
        // Both faces are looked up before they are renamed, so the refresh has two stale entries
        // to drop.
        tlx_query_face_extra_dataA(kUuid);
        tlx_query_face_extra_dataA(kOther);
        rename(kUuid, std::string("Alice-") + (all ? "e" : "n"));
        rename(kOther, std::string("Bob-") + (all ? "e" : "n"));
        LogCapture logs;
        EXPECT_EQ(tlx_refresh_face_cache(all), 0);
        EXPECT_TRUE(logs.contains("tlx_refresh_face_cache: face_uuid()"));
        EXPECT_EQ(text16(tlx_query_face_extra_dataA(kUuid).name),
                  tlx::utf8_to_utf16(std::string("Alice-") + (all ? "e" : "n")));
        EXPECT_EQ(text16(tlx_query_face_extra_dataA(kOther).name),
                  tlx::utf8_to_utf16(std::string("Bob-") + (all ? "e" : "n")));
    }
    // The sync server's cache is told the same, an empty uuid meaning all.
    EXPECT_EQ(hook_calls, (std::vector<std::string>{"", ""}));
    // The hook holds a reference to hook_calls, a local of this test, so it is removed before that
    // vector is destroyed.
    tlx::set_face_cache_refresh_hook(nullptr);
}

TEST_F(FaceIdentity, FaceOutsideFaceDataIsUnknownAndNotCached) {
    // valid is 1 although the face has no row: an unknown face is told by its group 10000, not by
    // valid.
    FaceExtraData r = tlx_query_face_extra_dataA(kUuid);
    EXPECT_EQ(+r.valid, 1);
    EXPECT_EQ(+r.group_id, 10000);
    EXPECT_EQ(text16(r.group_name), u"Unknown");
    EXPECT_EQ(text16(r.name), u"");
    EXPECT_EQ(text16(r.id), u"");
    EXPECT_EQ(text16(r.id2), u"");
    EXPECT_EQ(+r.wiegand_len, 0);

    // Enrolled later: seen without a refresh.
    enrol(kUuid, 5, "Carol");
    r = tlx_query_face_extra_dataA(kUuid);
    EXPECT_EQ(text16(r.name), u"Carol");
    EXPECT_EQ(+r.group_id, 5);
}

TEST_F(FaceIdentity, MissingExtraDataOrGroupRowsGiveEmptyTexts) {
    // A group without a FACE_GROUP row, and no FACE_EXTRA_DATA row at all.
    exec(
        "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, GENDER, UPDATE_TIME, "
        "FACE_GROUP) values(?, 1, ?, 30, 1, '2024-01-01 00:00:00', '42')",
        {tlx::SHARED_FACE_DEVICE_ID, kUuid});
    // The group number comes from FACE_DATA even when no group row names it. This differs from a
    // face with no FACE_DATA row, which gets the name "Unknown".
    FaceExtraData r = tlx_query_face_extra_dataA(kUuid);
    EXPECT_EQ(+r.valid, 1);
    EXPECT_EQ(+r.group_id, 42);
    EXPECT_EQ(text16(r.group_name), u"");
    // Nothing of the default name is left behind the empty one.
    const tlx_wchar no_name[256] = {};
    EXPECT_EQ(std::memcmp(r.group_name, no_name, sizeof no_name), 0);
    EXPECT_EQ(text16(r.name), u"");
    EXPECT_EQ(+r.wiegand_len, 0);
}

TEST_F(FaceIdentity, WideAndNarrowVariantsCarryNonAsciiText) {
    const std::string name = "Zoë 山田 \xF0\x9F\x98\x80";  // includes a surrogate pair
    enrol(kUuid, 1, name);
    // The converted uuid is a temporary that lives until the end of this full expression, so the
    // pointer is good for the call but must not be kept.
    FaceExtraData w = tlx_query_face_extra_dataW(
        reinterpret_cast<const tlx_wchar*>(tlx::utf8_to_utf16(kUuid).c_str()));
    EXPECT_EQ(+w.valid, 1);
    EXPECT_EQ(text16(w.name), u"Zoë 山田 \U0001F600");
    EXPECT_EQ(text16(w.group_name), u"Unauthorized");
    // Without this refresh the narrow call could be answered from the entry the wide call left,
    // and the comparison would say nothing about its own read.
    EXPECT_EQ(tlx_refresh_face_cache(kUuid), 0);
    FaceExtraData a = tlx_query_face_extra_dataA(tlx::utf8_to_ansi(kUuid).c_str());
    EXPECT_EQ(std::memcmp(&a, &w, sizeof a), 0);
}

TEST_F(FaceIdentity, LongTextsAreCutToTheFieldWithoutSplittingCharacters) {
    // The name field has 256 units, the last one kept for the ending zero, which leaves 255 for
    // text. After 254 letters a surrogate pair would need units 254 and 255 and is dropped; after
    // 253 letters it takes units 253 and 254 and just fits.
    struct Case {
        std::string name;
        std::u16string want;
    } cases[] = {
        {std::string(300, 'n'), std::u16string(255, u'n')},
        // The pair would straddle the last unit: it is left out whole.
        {std::string(254, 'n') + "\xF0\x9F\x98\x80", std::u16string(254, u'n')},
        {std::string(253, 'n') + "\xF0\x9F\x98\x80", std::u16string(253, u'n') + u"\U0001F600"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A uuid for each case keeps both the row and the cached record of an earlier case out of
        // the next one.
        std::string uuid = "cut-" + std::to_string(i++);
        enrol(uuid, 0, c.name);
        FaceExtraData r = tlx_query_face_extra_dataA(uuid.c_str());
        EXPECT_EQ(text16(r.name), c.want) << uuid;
        EXPECT_EQ(+r.name[255], 0);
    }
}

TEST_F(FaceIdentity, WiegandCodeIsCutToItsFieldAndNeverLogged) {
    std::string code;
    // The values wrap at 256, but as 7 and 256 share no factor all 100 bytes differ, so a shifted
    // or swapped byte shows in the comparison below.
    for (int i = 0; i < 100; ++i) code.push_back(static_cast<char>(i * 7 + 1));
    std::string b64 = tlx::base64_encode(code);
    enrol(kUuid, 0, "Dave", b64);
    LogCapture logs;

    FaceExtraData r = tlx_query_face_extra_dataA(kUuid);
    ASSERT_EQ(+r.wiegand_len, 64);
    EXPECT_EQ(std::memcmp(r.wiegand, code.data(), 64), 0);
    EXPECT_EQ(text16(r.name), u"Dave");  // the field after it is intact too
    EXPECT_TRUE(logs.contains("tlx_query_face_extra_data8: Wiegand Code Base64(***) bin len(100)"));
    EXPECT_TRUE(logs.contains("tlx_query_face_extra_data8: Wiegand Code of 100 bytes cut to 64"));
    // The first 16 Base64 characters stand for the first 12 bytes of the code. Looking for this
    // prefix also catches a line that logged the code only in part.
    for (const std::string& line : logs.lines()) {
        EXPECT_EQ(line.find(b64.substr(0, 16)), std::string::npos) << line;
    }
}

// The cache keeps only the used part of each field: what it answers must
// still be the record the database read gave, byte for byte, for texts that
// fill their fields and a code with zero bytes inside and at its end.
TEST_F(FaceIdentity, CachedRecordIsTheReadRecordByteForByte) {
    std::string code(64, '\0');
    // Sets every third byte from 0 to 57 and leaves the rest zero, so the code has zeros inside
    // and six at its end. Its length of 64 therefore cannot be found again by looking for the last
    // byte that is not zero.
    for (int i = 0; i < 60; i += 3) code[i] = static_cast<char>(0xA0 + i);
    enrol(kUuid, 0, std::string(253, 'n') + "\xF0\x9F\x98\x80" + "tail", tlx::base64_encode(code));
    // Puts an overlong ID, cut to 255 units on reading, next to an empty ID2, so a full and an
    // empty field are restored side by side.
    exec("update FACE_EXTRA_DATA set ID = ?, ID2 = '' where FACE_UUID = ?",
         {std::string(400, 'i'), kUuid});
    enrol(kOther, 42, "");  // a group without a FACE_GROUP row: empty texts
    for (const char* uuid : {kUuid, kOther}) {
        SCOPED_TRACE(uuid);
        LogCapture logs;
        // The first call reads the database and the second is answered from the cache, which the
        // single read line confirms. Comparing the whole records also covers the unused tail of
        // each field.
        FaceExtraData read = tlx_query_face_extra_dataA(uuid);
        FaceExtraData cached = tlx_query_face_extra_dataA(uuid);
        EXPECT_EQ(logs.count(std::string("tlx_query_face_extra_data8: face_uuid(") + uuid + ")"),
                  1u);
        EXPECT_EQ(std::memcmp(&read, &cached, sizeof read), 0);
    }
    FaceExtraData r = tlx_query_face_extra_dataA(kUuid);
    EXPECT_EQ(+r.wiegand_len, 64);
    EXPECT_EQ(std::memcmp(r.wiegand, code.data(), 64), 0);
    EXPECT_EQ(text16(r.id), std::u16string(255, u'i'));
}

TEST_F(FaceIdentity, LastVisitOfAClosedAndAnOpenVisit) {
    time_t now = time(nullptr);
    time_t in = now - 600, out = now - 60;
    int64_t entry = visit(kUuid, in, out, out);
    // The transaction is tied to the visit by the entry id the insert returned, together with the
    // face's uuid.
    exec(
        "insert into POS_TRANSACTION(DEVICE_ID, ENTRY_ID, FACE_ID, FACE_UUID, AMOUNT, INSERT_TIME)"
        " values('pos-1', ?, '7', ?, 12.5, ?)",
        {entry, kUuid, local_text(out)});
    LogCapture logs;

    LastFaceLogA a = tlx_query_last_face_log2A("dev-A", kUuid);
    // The device id is the caller's argument handed back; no row written here contains "dev-A".
    EXPECT_STREQ(a.device_id, "dev-A");
    EXPECT_EQ(+a.face_id, 7);
    EXPECT_STREQ(a.face_uuid, kUuid);
    EXPECT_EQ(+a.reserved[0], 0);
    EXPECT_EQ(+a.age, 33);
    EXPECT_EQ(+a.gender, 2);
    expect_time(a.in_time, in);
    expect_time(a.out_time, out);
    EXPECT_EQ(+a.stay_time, 540);
    // The amount is given in hundredths, so 12.5 in the table becomes 1250, while the log line
    // prints the value as stored.
    EXPECT_EQ(+a.amount, 1250);
    EXPECT_TRUE(logs.contains("tlx_query_last_face_log2A: FaceID(7) InTime(" + local_text(in) +
                              ") OutTime(" + local_text(out) + ") Trans(12.500000)"));

    LastFaceLogW w = tlx_query_last_face_log2W(
        reinterpret_cast<const tlx_wchar*>(u"dev-W"),
        reinterpret_cast<const tlx_wchar*>(tlx::utf8_to_utf16(kUuid).c_str()));
    EXPECT_EQ(text16(w.device_id), u"dev-W");
    EXPECT_EQ(text16(w.face_uuid), tlx::utf8_to_utf16(kUuid));
    EXPECT_EQ(+w.face_id, 7);
    EXPECT_EQ(+w.age, 33);
    EXPECT_EQ(+w.gender, 2);
    expect_time(w.in_time, in);
    expect_time(w.out_time, out);
    EXPECT_EQ(+w.stay_time, 540);
    EXPECT_EQ(+w.amount, 1250);
    EXPECT_TRUE(logs.contains_prefix("tlx_query_last_face_log2W: FaceID(7) InTime("));

    // A newer open visit: the out time is all zero.
    visit(kUuid, now - 30, 0, now - 30);
    a = tlx_query_last_face_log2A("dev-A", kUuid);
    expect_time(a.in_time, now - 30);
    EXPECT_TRUE(all_zero(a.out_time));
    // The newer visit has an entry id of its own and no transaction, so the 1250 of the older
    // visit must not be carried over.
    EXPECT_EQ(+a.amount, 0);
}

TEST_F(FaceIdentity, LastVisitOfAnUnknownFaceIsEmpty) {
    LastFaceLogA a = tlx_query_last_face_log2A("dev-A", kOther);
    // Without a visit not even the device id passed in is filled, so a caller can recognise the
    // empty result by any of its fields.
    EXPECT_TRUE(all_zero(a));
    LastFaceLogW w = tlx_query_last_face_log2W(reinterpret_cast<const tlx_wchar*>(u"dev-W"),
                                               reinterpret_cast<const tlx_wchar*>(u"nobody"));
    EXPECT_TRUE(all_zero(w));
}

TEST_F(FaceIdentity, LongDeviceIdIsCutToTheField) {
    time_t now = time(nullptr);
    visit(kUuid, now - 100, 0, now - 100);
    std::string device(100, 'd');
    LastFaceLogA a = tlx_query_last_face_log2A(device.c_str(), kUuid);
    // Of the 100 characters 63 are kept, followed by the ending zero. The wide variant below cuts
    // at 63 units as well.
    EXPECT_EQ(std::string(a.device_id), std::string(63, 'd'));
    EXPECT_EQ(+a.face_id, 7);  // the next field is untouched by the cut
    std::u16string wide(100, u'd');
    LastFaceLogW w = tlx_query_last_face_log2W(
        reinterpret_cast<const tlx_wchar*>(wide.c_str()),
        reinterpret_cast<const tlx_wchar*>(tlx::utf8_to_utf16(kUuid).c_str()));
    EXPECT_EQ(text16(w.device_id), std::u16string(63, u'd'));
    EXPECT_EQ(+w.face_id, 7);
}

TEST_F(FaceIdentity, StayListCountsTodaysOpenVisits) {
    // A lookup just before must not leave the engine's connection reading an
    // older snapshot that hides the visits written after it.
    enrol(kUuid, 0, "Alice");
    ASSERT_EQ(+tlx_query_face_extra_dataA(kUuid).valid, 1);
    time_t now = time(nullptr);
    visit("open-1", now - 120, 0, now - 60);
    visit("open-2", now - 90, 0, now - 30);
    visit("closed", now - 100, now - 50, now - 50);
    // Open, but last touched before today began.
    struct tm lt;
    localtime_r(&now, &lt);
    lt.tm_hour = 0;
    lt.tm_min = 0;
    lt.tm_sec = 0;
    // Today's midnight may have another DST offset than the present hour, so mktime is left to
    // work it out rather than take over the flag of now.
    lt.tm_isdst = -1;
    time_t midnight = mktime(&lt);
    visit("yesterday", midnight - 7200, 0, midnight - 3600);

    // Starting from -1 shows that the call wrote the result. Two visits count: "closed" has an out
    // time, and "yesterday" is open but was last touched an hour before midnight.
    int32_t count = -1;
    EXPECT_EQ(tlx_get_stay_list(&count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(tlx_get_stay_list(nullptr), 0);
}

TEST_F(FaceIdentity, NullArgumentsGiveEmptyResults) {
    EXPECT_TRUE(all_zero(tlx_query_face_extra_dataA(nullptr)));
    EXPECT_TRUE(all_zero(tlx_query_face_extra_dataW(nullptr)));
    EXPECT_TRUE(all_zero(tlx_query_last_face_log2A(nullptr, kUuid)));
    EXPECT_TRUE(all_zero(tlx_query_last_face_log2A("dev-A", nullptr)));
    EXPECT_TRUE(
        all_zero(tlx_query_last_face_log2W(nullptr, reinterpret_cast<const tlx_wchar*>(u"x"))));
    EXPECT_TRUE(
        all_zero(tlx_query_last_face_log2W(reinterpret_cast<const tlx_wchar*>(u"x"), nullptr)));
    // For these two calls null is not an error: the count is simply not handed out, and the
    // refresh takes null as the whole cache.
    EXPECT_EQ(tlx_get_stay_list(nullptr), 0);
    EXPECT_EQ(tlx_refresh_face_cache(nullptr), 0);
}

TEST_F(FaceIdentity, ClosedEngineAnswersOnlyFromTheCache) {
    enrol(kUuid, 0, "Erin");
    time_t now = time(nullptr);
    visit(kUuid, now - 100, 0, now - 100);
    // This lookup puts the face into the cache while the database can still be read; everything
    // below depends on it.
    ASSERT_EQ(+tlx_query_face_extra_dataA(kUuid).valid, 1);
    ASSERT_EQ(tlx_close_db(), 0);

    LogCapture logs;
    FaceExtraData cached = tlx_query_face_extra_dataA(kUuid);
    EXPECT_EQ(+cached.valid, 1);
    EXPECT_EQ(text16(cached.name), u"Erin");
    // An uncached face gives an all-zero record once the engine is closed. With the engine open
    // the same face would be answered as "Unknown" with valid set to 1.
    EXPECT_TRUE(all_zero(tlx_query_face_extra_dataA(kOther)));
    EXPECT_FALSE(logs.contains_prefix("tlx_query_face_extra_data8: face_uuid("));

    // Last visits are not answered from the identity cache, so the result is empty although this
    // face has a visit in the database.
    EXPECT_TRUE(all_zero(tlx_query_last_face_log2A("dev-A", kUuid)));
    EXPECT_TRUE(all_zero(tlx_query_last_face_log2W(
        reinterpret_cast<const tlx_wchar*>(u"dev-W"),
        reinterpret_cast<const tlx_wchar*>(tlx::utf8_to_utf16(kUuid).c_str()))));
    // The 5 shows that the failing call still writes its output: it returns 7 and sets the count
    // to 0.
    int32_t count = 5;
    EXPECT_EQ(tlx_get_stay_list(&count), 7);
    EXPECT_EQ(count, 0);

    // Closing keeps the cache: a refresh still empties it.
    EXPECT_EQ(tlx_refresh_face_cache(""), 0);
    EXPECT_TRUE(all_zero(tlx_query_face_extra_dataA(kUuid)));
}

TEST_F(FaceIdentity, QueriesUseIndexesOnTheLogAndVisitTables) {
    // The identity and stay statements, and those behind the last-visit
    // record (visit, face log time, linked transaction).
    const char* statements[] = {
        tlx::kFaceExtraDataSql,
        tlx::kStayListSql,
        "select *, strftime('%s', LAST_UPDATE_TIME) as UPDATE_TIMESTAMP from "
        "FACE_RECOGNITION_DETAIL  where FACE_UUID = ? order by ENTRY_ID desc limit 1",
        "select UTC_TIMESTAMP from FACE_RECOGNITION_LOG where FACE_UUID = ? and LOCAL_TIME = ? "
        "order by ROWID desc limit 1",
        "select AMOUNT from POS_TRANSACTION where ENTRY_ID = ? AND FACE_UUID = ?",
    };
    for (const char* sql : statements) {
        std::vector<std::string> lines = plan(sql);
        // An empty plan would let the loops below pass without checking anything.
        ASSERT_FALSE(lines.empty()) << sql;
        for (const std::string& line : lines) {
            for (const char* table : {"SCAN FACE_RECOGNITION_LOG", "SCAN FACE_RECOGNITION_DETAIL",
                                      "SCAN FACE_DATA", "SCAN POS_TRANSACTION"}) {
                // rfind with position 0 matches only at the start of the line, so this is a test
                // for a prefix. SQLite writes SCAN for a walk through a whole table and SEARCH for
                // a lookup by key or index. Tables not listed, such as FACE_EXTRA_DATA, may be
                // scanned.
                EXPECT_NE(line.rfind(table, 0), 0u) << sql << "\n  plan: " << line;
            }
        }
    }
}

TEST_F(FaceIdentity, ConcurrentLookupsAndRefreshesAgree) {
    const std::string names[] = {"Ann", "Ben", "Cy"};
    std::vector<std::string> uuids;
    for (int i = 0; i < 3; ++i) {
        uuids.push_back("conc-" + std::to_string(i));
        // The index serves as group and as position of the name: "conc-1" is "Ben" in group 1. A
        // record mixed from two faces thus fails one of the reader's checks.
        enrol(uuids.back(), i, names[i]);
    }
    std::atomic<int> wrong{0};
    auto reader = [&](bool like_writer) {
        for (int n = 0; n < 300; ++n) {
            int i = n % 3;
            FaceExtraData r;
            // This thread holds the database lock before the lookup starts, while the other
            // readers and the refreshes enter without it. Code that took the same locks in the
            // opposite order could deadlock, and the joins below would then not return.
            if (like_writer) {
                // The writer looks faces up while it holds the database lock.
                std::lock_guard<std::recursive_mutex> hold(tlx::engine().db_lock);
                r = tlx::tlx_query_face_extra_data8(uuids[i]);
            } else {
                r = tlx_query_face_extra_dataA(uuids[i].c_str());
            }
            if (r.valid != 1 || text16(r.name) != tlx::utf8_to_utf16(names[i]) || r.group_id != i)
                ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(reader, false);
    threads.emplace_back(reader, true);
    threads.emplace_back([&] {
        // Odd rounds refresh a single face and even rounds empty the whole cache, so readers meet
        // both kinds of refresh while their lookups are under way.
        for (int n = 0; n < 100; ++n) tlx_refresh_face_cache(n % 2 ? uuids[n % 3].c_str() : "");
    });
    // The threads use uuids, names, wrong and reader by reference, so all must have ended before
    // the count is read and these locals go away.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
