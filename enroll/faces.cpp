// Enrolled faces: the identity rows (FACE_DATA with FACE_EXTRA_DATA) that
// the management interface creates, lists and deletes, and the per-face
// extra data. Each call runs on the caller's connection; the face cache is
// left to the host's tlx_refresh_face_cache.
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "core/db/db.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "enroll/enroll.h"
#include "enroll/list_util.h"
#include "records/summary/summary.h"
#include "tallyra.h"

namespace tlx {

namespace {

// Stores, removes, pages through and annotates enrolled faces with SQL on the connection passed as
// the handle. A face is spread over two tables joined by FACE_UUID: update and delete change both
// inside one transaction, while the extra data get and set touch just FACE_EXTRA_DATA. Listing
// builds one set of filter conditions and appends it to both a count query and a row query, so the
// total and the page describe the same selection. Call order matters when a face has card data:
// update first, then set the extra data.
constexpr const char* kListConditionKeyword =
    " AND (EXT.NAME like ? ESCAPE '\\' or EXT.ID like ? ESCAPE '\\' or EXT.ID2 like ? ESCAPE "
    "'\\' or EXT.CARD_NO like ? ESCAPE '\\')";
constexpr const char* kListConditionGroup = " AND FACE_DATA.FACE_GROUP = ?";
// The cast makes the group bound numeric: a group stored as the text '30' compares as 30 and
// passes, while 300 does not. A null group makes the comparison null, which SQLite treats as not
// true, so such a face is in neither the count nor the rows. The left join keeps faces that have
// no extra row.
constexpr const char* kListCountSql =
    "select count(FACE_DATA.FACE_UUID) as TOTAL_COUNT from FACE_DATA left join FACE_EXTRA_DATA "
    "EXT on FACE_DATA.FACE_UUID = EXT.FACE_UUID where CAST(FACE_DATA.FACE_GROUP as int) < 256 ";
// This must keep the same join and where clause as the count query, or total_count no longer
// matches what paging can reach. Both texts end inside the where clause, so conditions that start
// with AND can be appended directly.
constexpr const char* kListRowsSql =
    "select FACE_DATA.*, EXT.ID, EXT.ID2, EXT.NAME, EXT.META_DATA, EXT.WIEGAND, EXT.CARD_NO from "
    "FACE_DATA left join FACE_EXTRA_DATA EXT on FACE_DATA.FACE_UUID = EXT.FACE_UUID where "
    "CAST(FACE_DATA.FACE_GROUP as int) < 256 ";

// The filter's bound values in the order the conditions appear.
struct ListConditions {
    std::string sql;
    std::string pattern;
    bool keyword = false;
    bool group = false;
    int32_t group_id = 0;

    // Binds in the order the conditions were appended to sql and returns the next free parameter
    // number. With both filters set, the pattern takes 1 to 4 and the group 5, so it returns 6 and
    // the row query binds offset and limit at 6 and 7. With no filter it returns 1.
    int bind(CppSQLite3Statement& st) const {
        int next = 1;
        if (keyword) {
            for (int i = 0; i < 4; ++i) bind_args(st, {pattern}, next++);
        }
        if (group) bind_args(st, {group_id}, next++);
        return next;
    }
};

// Lets a unique_ptr give the list back through the public free call, so an early return or an
// exception releases the item array together with the list.
struct DataListFree {
    void operator()(FaceEnrollDataList* list) const { tlx2_face_enroll_data_list_free(list); }
};

}  // namespace

}  // namespace tlx

using namespace tlx;

extern "C" {

// Looks the uuid up to choose between update and insert, then replaces the extra row in the same
// transaction. A database error is logged and the call still returns TLX_OK, so the result code
// reports bad arguments but not a failed write.
TLX_API int32_t tlx2_face_enroll_data_update(void* handle, const FaceEnrollData* data) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr || data == nullptr) return TLX_ERR_INVALID_ARG;
    std::string uuid = bounded(data->face_uuid, sizeof data->face_uuid);
    std::string name = bounded(data->name, sizeof data->name);
    std::string id = bounded(data->id, sizeof data->id);
    std::string id2 = bounded(data->id2, sizeof data->id2);
    const int group = data->group;
    const int age = data->age;
    const int gender = data->gender;
    try {
        // The face row and its extra data change together or not at all.
        DbTransaction txn(*db, "begin immediate", DbTransaction::kJoinOpen);
        // The lookup runs inside the transaction. When that transaction starts here, its immediate
        // begin takes SQLite's write lock first, so no other connection can add the row between
        // this check and the insert. The inner scope releases the select before the writes.
        bool exists;
        {
            CppSQLite3Statement st =
                db->compileStatement("select * from FACE_DATA where FACE_UUID=?");
            bind_args(st, {uuid});
            exists = !st.execQuery().eof();
        }
        // The clock is read once so that UPDATE_TIME, UPDATE_TIMESTAMP and the timestamp in
        // META_DATA name the same second.
        time_t now = time(nullptr);
        std::string text = local_time_text(now);
        const int64_t stamp = now;
        if (exists) {
            // DEVICE_ID, FACE_ID and ENTRY_COUNT are left as they are: an existing face keeps its
            // stored face id even when data->face_id differs. A new face takes that id and starts
            // with an entry count of 0.
            CppSQLite3Statement st = db->compileStatement(
                "update FACE_DATA set AGE=?, GENDER=?, FACE_GROUP=?, UPDATE_TIME=?, "
                "UPDATE_TIMESTAMP=? where FACE_UUID=?");
            bind_args(st, {age, gender, group, text, stamp, uuid});
            st.execDML();
        } else {
            CppSQLite3Statement st = db->compileStatement(
                "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, GENDER, FACE_GROUP, "
                "UPDATE_TIME, ENTRY_COUNT, UPDATE_TIMESTAMP) values(?, ?, ?, ?, ?, ?, ?, ?, ?)");
            bind_args(st, {SHARED_FACE_DEVICE_ID, static_cast<int>(data->face_id), uuid, age,
                           gender, group, text, 0, stamp});
            st.execDML();
        }
        // The event list's group counts follow the face's new group.
        face_group_written(*db, uuid, std::to_string(group));
        // The replace rewrites the whole row: the card fields of an existing
        // row are cleared until the extra data is set again.
        char meta[64];
        snprintf(meta, sizeof meta, "{\"timestamp\": %d}", static_cast<int32_t>(now));
        CppSQLite3Statement st = db->compileStatement(
            "insert or replace into FACE_EXTRA_DATA(FACE_UUID, ID, ID2, NAME, META_DATA) "
            "values(?, ?, ? ,? ,?)");
        bind_args(st, {uuid, id, id2, name, meta});
        st.execDML();
        txn.commit();
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_enroll_data_update", e);
    }
    return TLX_OK;
}

// Removes the extra row and the face row in one transaction. A uuid that is not enrolled matches
// no rows and still gives TLX_OK. Enrolment pictures live in FACE_ENROLL_PIC and are not touched
// here.
TLX_API int32_t tlx2_face_enroll_data_delete(void* handle, const char* face_uuid) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr || face_uuid == nullptr) return TLX_ERR_INVALID_ARG;
    try {
        DbTransaction txn(*db, "begin immediate", DbTransaction::kJoinOpen);
        CppSQLite3Statement extra =
            db->compileStatement("delete from FACE_EXTRA_DATA where FACE_UUID=?");
        bind_args(extra, {face_uuid});
        extra.execDML();
        CppSQLite3Statement face = db->compileStatement("delete from FACE_DATA where FACE_UUID=?");
        bind_args(face, {face_uuid});
        face.execDML();
        txn.commit();
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_enroll_data_delete", e);
    }
    return TLX_OK;
}

// Counts all matches, then reads one page of them, newest row first. *out is written only on
// success, so after an error code the caller must not use or free it. A null out returns TLX_OK
// without any work, and a null filter means the first 10 faces.
TLX_API int32_t tlx2_face_enroll_data_list(void* handle, const FaceEnrollFilter* filter,
                                           FaceEnrollDataList** out) {
    log("tlx2_face_enroll_data_list: Start...");
    if (out == nullptr) return TLX_OK;
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr) return TLX_ERR_INVALID_ARG;

    int32_t offset = 0;
    int32_t limit = 10;
    ListConditions cond;
    if (filter != nullptr) {
        offset = clamp_offset(filter->offset);
        limit = clamp_limit(filter->limit);
        log("tlx2_face_enroll_data_list: filter: offset(%d) limit(%d)", offset, limit);
        std::string keyword = bounded(filter->keyword, sizeof filter->keyword);
        // An empty keyword counts as no filter even with the flag set. With a keyword, a face
        // without an extra row drops out, because its joined columns are null and match no
        // pattern.
        if ((filter->flags & TLX_ENROLL_FILTER_KEYWORD) != 0 && !keyword.empty()) {
            cond.keyword = true;
            cond.pattern = like_pattern(keyword);
            cond.sql += kListConditionKeyword;
        }
        // This condition is added to the fixed bound below 256, so asking for group 300 gives an
        // empty list and not an error.
        if ((filter->flags & TLX_ENROLL_FILTER_GROUP) != 0) {
            cond.group = true;
            cond.group_id = filter->group;
            cond.sql += kListConditionGroup;
        }
    }

    std::unique_ptr<FaceEnrollDataList, DataListFree> list(
        static_cast<FaceEnrollDataList*>(calloc(1, sizeof(FaceEnrollDataList))));
    if (!list) return TLX_ERR_DB;
    try {
        {
            // The count carries the filter but no offset or limit: with 25 matches and a limit of
            // 10, total_count is 25 while count is at most 10.
            std::string sql = kListCountSql + cond.sql;
            CppSQLite3Statement st = db->compileStatement(sql.c_str());
            cond.bind(st);
            CppSQLite3Query q = st.execQuery();
            list->total_count = q.eof() ? 0 : q.getIntField(0, 0);
        }
        list->offset = offset;
        list->limit = limit;

        std::string sql = kListRowsSql + cond.sql + " order by FACE_DATA.ROWID desc limit ?, ?";
        CppSQLite3Statement st = db->compileStatement(sql.c_str());
        int next = cond.bind(st);
        bind_args(st, {offset, limit}, next);
        CppSQLite3Query q = st.execQuery();

        // The extra slots keep the allocation non-empty when the limit is 0, so a null result here
        // means that memory ran out. Zero-filled items also leave no stray bytes after the copied
        // texts.
        list->items = static_cast<FaceEnrollData*>(
            calloc(static_cast<size_t>(limit) + 10, sizeof(FaceEnrollData)));
        if (list->items == nullptr) return TLX_ERR_DB;
        int32_t count = 0;
        for (; !q.eof() && count < limit; q.nextRow(), ++count) {
            FaceEnrollData& d = list->items[count];
            put_text(d.face_uuid, sizeof d.face_uuid, q.getStringField("FACE_UUID", ""));
            d.face_id = q.getIntField("FACE_ID", 0);
            d.group = static_cast<uint16_t>(q.getIntField("FACE_GROUP", 0));
            d.age = static_cast<uint16_t>(q.getIntField("AGE", 0));
            d.gender = static_cast<uint16_t>(q.getIntField("GENDER", 0));
            put_text(d.name, sizeof d.name, q.getStringField("NAME", ""));
            put_text(d.id, sizeof d.id, q.getStringField("ID", ""));
            put_text(d.id2, sizeof d.id2, q.getStringField("ID2", ""));
        }
        // Count is the number of rows on this page and can be below the limit on the last one.
        list->count = count;
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_enroll_data_list", e);
        return TLX_ERR_DB;
    } catch (const std::exception& e) {
        log("tlx2_face_enroll_data_list: %s", e.what());
        return TLX_ERR_DB;
    }
    *out = list.release();
    return TLX_OK;
}

// Items is a separate allocation and must go before the list that points to it. Null is accepted
// and does nothing.
TLX_API int32_t tlx2_face_enroll_data_list_free(FaceEnrollDataList* list) {
    if (list == nullptr) return TLX_OK;
    free(list->items);
    free(list);
    return TLX_OK;
}

// Clears the result first, so valid stays 0 when the uuid is null, the face has no extra row or
// the query fails. All three return TLX_OK, and the caller has to test valid to tell whether data
// was found.
TLX_API int32_t tlx2_face_extra_data_get(void* handle, const char* face_uuid, FaceExtraInfo* out) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr || out == nullptr) return TLX_ERR_INVALID_ARG;
    memset(out, 0, sizeof *out);
    if (face_uuid == nullptr) return TLX_OK;
    try {
        CppSQLite3Statement st =
            db->compileStatement("select * from FACE_EXTRA_DATA where FACE_UUID = ?");
        bind_args(st, {face_uuid});
        CppSQLite3Query q = st.execQuery();
        if (q.eof()) return TLX_OK;
        out->valid = 1;
        put_text(out->name, sizeof out->name, q.getStringField("NAME", ""));
        put_text(out->id, sizeof out->id, q.getStringField("ID", ""));
        put_text(out->id2, sizeof out->id2, q.getStringField("ID2", ""));
        put_text(out->wiegand, sizeof out->wiegand, q.getStringField("WIEGAND", ""));
        std::string meta = q.getStringField("META_DATA", "");
        Json::CharReaderBuilder builder;
        Json::Value root;
        std::string errors;
        std::istringstream in(meta);
        bool parsed = false;
        try {
            parsed = Json::parseFromStream(builder, in, &root, &errors);
        } catch (const std::exception&) {
            parsed = false;
        }
        // The object test comes before isMember because jsoncpp does not allow a member lookup on
        // other types such as arrays. Text that does not parse, or a timestamp held as a string,
        // leaves the result's timestamp at 0.
        if (parsed && root.isObject() && root.isMember("timestamp") &&
            root["timestamp"].isIntegral()) {
            out->timestamp = static_cast<int32_t>(root["timestamp"].asLargestInt());
        }
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_extra_data_get", e);
    }
    return TLX_OK;
}

// Writes the whole extra row from info with no merging, so a field the caller leaves empty
// replaces the stored text. The time recorded is the current one and not info->timestamp. No check
// is made that the face exists in FACE_DATA.
TLX_API int32_t tlx2_face_extra_data_set(void* handle, const char* face_uuid,
                                         const FaceExtraInfo* info) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr || info == nullptr || face_uuid == nullptr) return TLX_ERR_INVALID_ARG;
    // The compact JSON text of {"timestamp": now}, line feed included.
    char meta[64];
    snprintf(meta, sizeof meta, "{\"timestamp\":%lld}\n", static_cast<long long>(time(nullptr)));
    try {
        CppSQLite3Statement st = db->compileStatement(
            "insert or replace into FACE_EXTRA_DATA(FACE_UUID, ID, ID2, NAME, META_DATA, WIEGAND, "
            "CARD_NO) values(?, ?, ?, ?, ?, ?, ?)");
        bind_args(st, {face_uuid, bounded(info->id, sizeof info->id),
                       bounded(info->id2, sizeof info->id2), bounded(info->name, sizeof info->name),
                       meta, bounded(info->wiegand, sizeof info->wiegand),
                       bounded(info->card_no, sizeof info->card_no)});
        st.execDML();
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_extra_data_set", e);
    }
    return TLX_OK;
}

}  // extern "C"
