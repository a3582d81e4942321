// The face event list: recognised faces over a time range from the face log
// joined with the identity tables, page by page, each event with its
// snapshot file as stored. Runs on the caller's connection.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "core/db/db.h"
#include "core/util/util.h"
#include "enroll/enroll.h"
#include "enroll/list_util.h"
#include "tallyra.h"

namespace tlx {

namespace {

constexpr int32_t kDefaultTimeEnd = 1924991999;  // 2030-12-31 23:59:59 UTC
constexpr int32_t kUnknownGroup = 10000;

constexpr const char* kCountSql =
    "select count(1) as TOTAL_COUNT from FACE_RECOGNITION_LOG TA left join FACE_DATA TB on "
    "TA.FACE_UUID = TB.FACE_UUID left join FACE_EXTRA_DATA TC on TC.[FACE_UUID] = TB.FACE_UUID "
    "where TA.UTC_TIMESTAMP >= ? AND TA.UTC_TIMESTAMP <= ? ";
constexpr const char* kRowsSql =
    "select TA.ROWID, TA.*, TB.FACE_GROUP, TC.ID, TC.ID2, TC.NAME, TC.CARD_NO, "
    "TD.FACE_GROUP_NAME from FACE_RECOGNITION_LOG TA left join FACE_DATA TB on TA.FACE_UUID = "
    "TB.FACE_UUID left join FACE_EXTRA_DATA TC on TC.[FACE_UUID] = TB.FACE_UUID left join "
    "FACE_GROUP TD on TB.FACE_GROUP = TD.FACE_GROUP_ID where TA.UTC_TIMESTAMP >= ? AND "
    "TA.UTC_TIMESTAMP < ? ";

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
        int next = 3;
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
        {
            std::string sql = kCountSql + cond.sql + " order by TA.LOCAL_TIME";
            CppSQLite3Statement st = db->compileStatement(sql.c_str());
            cond.bind(st, time_start, time_end);
            CppSQLite3Query q = st.execQuery();
            list->total_count = q.eof() ? 0 : q.getIntField(0, 0);
        }
        std::string sql = kRowsSql + cond.sql + " limit ?, ?";
        CppSQLite3Statement st = db->compileStatement(sql.c_str());
        int next = cond.bind(st, time_start, time_end);
        bind_args(st, {offset, limit}, next);
        CppSQLite3Query q = st.execQuery();

        list->items =
            static_cast<FaceEvent*>(calloc(static_cast<size_t>(limit) + 10, sizeof(FaceEvent)));
        if (list->items == nullptr) return TLX_ERR_DB;
        for (; !q.eof() && list->count < limit; q.nextRow()) {
            // Counted before it is filled, so the free after a failed step
            // also releases this item's snapshot.
            FaceEvent& ev = list->items[list->count++];
            fill_event(ev, q);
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
