// The face event list as first written: the count and the page straight
// from the face log joined with the identity tables, with "limit ?, ?".
// Tests and the event-list benchmark hold tlx2_face_event_list against it on
// the same database. Header only, on SQLite's C interface, so both link it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tallyra.h"

namespace tlx_reference {

// One event as the list reports it (texts whole, the snapshot by length).
struct Event {
    int64_t utc = 0;
    std::string uuid;
    int group = 0, age = 0, gender = 0;
    std::string name, id, id2, group_name;
    size_t snapshot_size = 0;
    bool operator==(const Event& o) const {
        return utc == o.utc && uuid == o.uuid && group == o.group && age == o.age &&
               gender == o.gender && name == o.name && id == o.id && id2 == o.id2 &&
               group_name == o.group_name && snapshot_size == o.snapshot_size;
    }
};

// The result of one query, comparable as a whole. Because ok takes part in the comparison, a
// failed list never equals a successful one, even when both are empty.
struct List {
    int64_t total = 0;
    std::vector<Event> events;
    bool ok = false;
    bool operator==(const List& o) const {
        return ok == o.ok && total == o.total && events == o.events;
    }
};

// SQL NULL becomes an empty string, so a NULL column and an empty text compare equal. This also
// covers faces without a row in the joined tables.
inline std::string column_text(sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Finds a result column by name, case-sensitively, and gives -1 when there is none. The leftmost
// match wins, so for a name that several joined tables share, the order of the select list decides
// which value is read.
inline int column_of(sqlite3_stmt* st, const char* name) {
    for (int i = 0; i < sqlite3_column_count(st); ++i)
        if (strcmp(sqlite3_column_name(st, i), name) == 0) return i;
    return -1;
}

// Measures the file by seeking to its end. An empty path, a file that can't be opened and an empty
// file all give 0.
inline size_t file_size_of(const std::string& path) {
    if (path.empty()) return 0;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The list for resolved times (time_end as the filter's or its default),
// clamped paging and the filter's flags, keyword and group.
inline List event_list(sqlite3* db, int32_t time_start, int32_t time_end, uint32_t flags,
                       const std::string& keyword, int32_t group, int32_t offset, int32_t limit) {
    // Both queries append this same condition. Its placeholders must stay in the order in which
    // the bind lambda below fills them: name first, then group.
    std::string cond;
    bool name = (flags & TLX_EVENT_FILTER_NAME) != 0 && !keyword.empty();
    bool by_group = (flags & TLX_EVENT_FILTER_GROUP) != 0;
    // The SQL sees a single backslash as the escape character. The keyword goes into the pattern
    // as it is, so a % or _ in it acts as a wildcard unless the caller put a backslash before it.
    if (name) cond += " AND (TC.NAME like ? ESCAPE '\\')";
    // Group 10000 also takes in rows whose FACE_GROUP is NULL, which the left join yields for a
    // logged face without a FACE_DATA row. The row loop reports those under 10000 too, so filter
    // and result agree.
    if (by_group)
        cond += group == 10000 ? " AND (TB.FACE_GROUP = ? OR TB.FACE_GROUP IS NULL)"
                               : " AND (TB.FACE_GROUP = ?)";
    std::string pattern = "%" + keyword + "%";
    // Binds the shared parameters and returns the next free index. With no filter that is 3, with
    // name or group alone 4, with both 5; the page query puts its offset and limit there.
    auto bind = [&](sqlite3_stmt* st) {
        int i = 1;
        sqlite3_bind_int(st, i++, time_start);
        sqlite3_bind_int(st, i++, time_end);
        if (name) sqlite3_bind_text(st, i++, pattern.c_str(), -1, SQLITE_TRANSIENT);
        if (by_group) sqlite3_bind_int(st, i++, group);
        return i;
    };
    List out;
    std::string count_sql =
        "select count(1) as TOTAL_COUNT from FACE_RECOGNITION_LOG TA left join FACE_DATA TB on "
        "TA.FACE_UUID = TB.FACE_UUID left join FACE_EXTRA_DATA TC on TC.[FACE_UUID] = "
        "TB.FACE_UUID where TA.UTC_TIMESTAMP >= ? AND TA.UTC_TIMESTAMP <= ? " +
        cond + " order by TA.LOCAL_TIME";
    sqlite3_stmt* st = nullptr;
    // A statement that fails to prepare leaves st null, so there is nothing to finalize, and out
    // still has ok false.
    if (sqlite3_prepare_v2(db, count_sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    bind(st);
    if (sqlite3_step(st) == SQLITE_ROW) out.total = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    std::string rows_sql =
        "select TA.ROWID, TA.*, TB.FACE_GROUP, TC.ID, TC.ID2, TC.NAME, TC.CARD_NO, "
        "TD.FACE_GROUP_NAME from FACE_RECOGNITION_LOG TA left join FACE_DATA TB on TA.FACE_UUID = "
        "TB.FACE_UUID left join FACE_EXTRA_DATA TC on TC.[FACE_UUID] = TB.FACE_UUID left join "
        "FACE_GROUP TD on TB.FACE_GROUP = TD.FACE_GROUP_ID where TA.UTC_TIMESTAMP >= ? AND "
        "TA.UTC_TIMESTAMP < ? " +
        cond + " limit ?, ?";
    if (sqlite3_prepare_v2(db, rows_sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    int next = bind(st);
    // In SQLite's "limit ?, ?" the first value is the offset and the second the row count, the
    // reverse of "limit ? offset ?".
    sqlite3_bind_int(st, next, offset);
    sqlite3_bind_int(st, next + 1, limit);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Event e;
        // The column is read as 32 bits and taken as unsigned, so times beyond 2147483647 stay
        // positive: 3000000000 reads as -1294967296 and the cast turns it back into 3000000000.
        e.utc = static_cast<uint32_t>(sqlite3_column_int(st, column_of(st, "UTC_TIMESTAMP")));
        e.uuid = column_text(st, column_of(st, "FACE_UUID"));
        // Narrowed to 16 unsigned bits, as are gender and group below: a stored -1 comes out as
        // 65535.
        e.age = static_cast<uint16_t>(sqlite3_column_int(st, column_of(st, "AGE")));
        e.gender = static_cast<uint16_t>(sqlite3_column_int(st, column_of(st, "GENDER")));
        e.name = column_text(st, column_of(st, "NAME"));
        e.id = column_text(st, column_of(st, "ID"));
        e.id2 = column_text(st, column_of(st, "ID2"));
        int g = column_of(st, "FACE_GROUP");
        // The type is checked before the value is read, because sqlite3_column_int would turn NULL
        // into 0 and make it look like a real group 0.
        if (sqlite3_column_type(st, g) == SQLITE_NULL) {
            e.group = 10000;
            e.group_name = "Unknown";
        } else {
            e.group = static_cast<uint16_t>(sqlite3_column_int(st, g));
            e.group_name = column_text(st, column_of(st, "FACE_GROUP_NAME"));
        }
        e.snapshot_size = file_size_of(column_text(st, column_of(st, "SNAPSHOT_PATH")));
        out.events.push_back(e);
    }
    sqlite3_finalize(st);
    // The loop also ends on an error such as a busy or damaged database. The rows read until then
    // stay in the list, but ok remains false.
    out.ok = rc == SQLITE_DONE;
    return out;
}

// Reads a fixed-size character field that may be filled to its end without a NUL. With n = 4, the
// bytes "abcd" give four characters and "ab" followed by NUL gives two.
inline std::string field_text(const char* f, size_t n) {
    return std::string(f, strnlen(f, n));
}

// What tlx2_face_event_list returned, in the same form.
inline List from_list(const FaceEventList* list) {
    List out;
    out.ok = list != nullptr;
    if (list == nullptr) return out;
    out.total = list->total_count;
    for (int i = 0; i < list->count; ++i) {
        const FaceEvent& ev = list->items[i];
        Event e;
        e.utc = ev.utc_timestamp;
        e.uuid = field_text(ev.face_uuid, sizeof ev.face_uuid);
        e.group = ev.group;
        e.age = ev.age;
        e.gender = ev.gender;
        e.name = field_text(ev.name, sizeof ev.name);
        e.id = field_text(ev.id, sizeof ev.id);
        e.id2 = field_text(ev.id2, sizeof ev.id2);
        e.group_name = field_text(ev.group_name, sizeof ev.group_name);
        e.snapshot_size = ev.snapshot_size;
        out.events.push_back(e);
    }
    return out;
}

}  // namespace tlx_reference
