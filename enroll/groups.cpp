// Face groups: the managed groups (ids below 256) the management interface
// lists, edits and replaces, and the note to the local helper service that
// the group list changed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/util/util.h"
#include "enroll/enroll.h"
#include "enroll/list_util.h"
#include "tallyra.h"

namespace tlx {

namespace {

// Reads and edits the FACE_GROUP table, and carries a small request and reply exchange over
// loopback UDP. Single edits report database errors to the caller, while replacing the whole list
// logs them, then sends the change message and waits for any reply. Two reads exist: one allocates
// a sorted list of managed groups, the other fills the caller's array from the whole table. This
// constant caps the allocated list and must not exceed the size of its items array; groups beyond
// it are left out.
constexpr int kGroupSlots = 32;
constexpr const char* kInsertGroupSql =
    "insert into FACE_GROUP(FACE_GROUP_ID, FACE_GROUP_NAME, FACE_GROUP_DISPNAME, "
    "FACE_GROUP_DISPCOLOR) values(?, ?, ?, ?)";

// Appends the low byte first whatever the machine's byte order: 0x01020304 becomes the bytes 04 03
// 02 01.
void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Copies the current row into g. null_color stands in when the colour column is null: the managed
// list passes black, the raw read passes an empty text so that a missing colour stays visible as
// missing.
void fill_group(FaceGroupRecord& g, CppSQLite3Query& q, const char* null_color) {
    g.group_id = q.getIntField("FACE_GROUP_ID", 0);
    put_text(g.name, sizeof g.name, q.getStringField("FACE_GROUP_NAME", ""));
    put_text(g.display_name, sizeof g.display_name, q.getStringField("FACE_GROUP_DISPNAME", ""));
    put_text(g.display_color, sizeof g.display_color,
             q.getStringField("FACE_GROUP_DISPCOLOR", null_color));
}

// Waits for one datagram until the deadline; false on time-out or error
// (a refused port reports at once).
bool receive_reply(int fd, size_t capacity, int timeout_ms) {
    std::vector<char> reply(capacity > 0 ? capacity : 1);
    // The deadline is fixed once, so an interrupted wait resumes with the time that remains: with
    // 1000 ms allowed and a signal after 300 ms, the next poll gets about 700. A time-out of 0 or
    // less returns false without polling.
    const int64_t deadline = tick_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - tick_ms();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // poll also wakes for a socket error, and this recv then fetches it, which is how a
        // refused port ends the wait. Any datagram counts as a reply, even an empty one or one cut
        // to the buffer size; its bytes are dropped.
        ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        if (n >= 0) return true;
        if (errno != EINTR && errno != EAGAIN) return false;
    }
}

}  // namespace

// Builds a 16-byte message of four little-endian words, magic first and the message kind second.
// The order of the calls is the layout on the wire.
std::string face_groups_changed_request() {
    std::string req;
    put_le32(req, kHelperMagic);
    put_le32(req, kHelperFaceGroupsChanged);
    put_le32(req, 16);
    put_le32(req, 0);
    return req;
}

// Sends one request to the helper and returns true if some datagram comes back in time; the
// content is not examined. It blocks the calling thread for up to timeout_ms. Each exit path after
// the socket is opened closes it.
bool exec_retail_msg(const std::string& request, size_t reply_capacity, int timeout_ms) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = 0;
    // Port 0 lets the kernel pick a free port, so several calls can run at once. The socket is
    // tested before bind, and the close below applies when just the bind failed.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        log("exec_retail_msg: [ZEVOdized] open socket fail");
        if (fd >= 0) close_socket(fd);
        return false;
    }
    // A connected socket learns of a refused port, so a helper that is not
    // running ends the wait at once instead of after the whole time-out.
    struct sockaddr_in helper = local;
    helper.sin_port = htons(static_cast<uint16_t>(kHelperPort));
    int sent = -1;
    // Connecting a UDP socket sends nothing, so this succeeds even with no helper listening. It
    // also limits what the socket receives to datagrams from the helper's address and port.
    if (connect(fd, reinterpret_cast<sockaddr*>(&helper), sizeof helper) == 0) {
        ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        sent = n == static_cast<ssize_t>(request.size()) ? 0 : -1;
    }
    if (sent != 0) {
        log("exec_retail_msg: [ZEVOdized]zavuvav_msg_send return %d", sent);
        close_socket(fd);
        return false;
    }
    bool replied = receive_reply(fd, reply_capacity, timeout_ms);
    if (!replied) log("exec_retail_msg: [ZEVOdized] Recv msg rep fail");
    close_socket(fd);
    return replied;
}

}  // namespace tlx

using namespace tlx;

extern "C" {

// Returns the groups below 256 in numeric order, so 9 comes before 10 even if ids are stored as
// text. After a database error the caller still gets TLX_OK and a list holding the rows read so
// far, possibly none, which it must free.
TLX_API int32_t tlx2_face_group_list(void* handle, FaceGroupList** out) {
    if (out == nullptr) {
        log("tlx2_face_group_list: ret_list(%p)", static_cast<void*>(out));
        return TLX_ERR_INVALID_ARG;
    }
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr) return TLX_ERR_INVALID_ARG;
    auto* list = static_cast<FaceGroupList*>(calloc(1, sizeof(FaceGroupList)));
    if (list == nullptr) return TLX_ERR_INVALID_ARG;
    try {
        CppSQLite3Query q = db->execQuery(
            "select * from FACE_GROUP where cast(FACE_GROUP_ID as int) < 256 order by "
            "cast(FACE_GROUP_ID as int) asc");
        for (; !q.eof() && list->count < kGroupSlots; q.nextRow()) {
            fill_group(list->items[list->count], q, "#000000");
            list->count++;
        }
    } catch (CppSQLite3Exception& e) {
        log("tlx2_face_group_list: error msg: %s", e.errorMessage());
    }
    *out = list;
    return TLX_OK;
}

// The records sit inside the list's own block, so one free releases everything, and null is
// harmless.
TLX_API int32_t tlx2_face_group_list_free(FaceGroupList* list) {
    free(list);
    return TLX_OK;
}

// The insert flag alone picks the statement; there is no fallback from one to the other. Updating
// an id that is not in the table changes no row and still returns TLX_OK.
TLX_API int32_t tlx2_face_group_update(void* handle, const FaceGroupRecord* group, int32_t insert) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr || group == nullptr) return TLX_ERR_INVALID_ARG;
    const int id = group->group_id;
    std::string name = bounded(group->name, sizeof group->name);
    std::string display = bounded(group->display_name, sizeof group->display_name);
    std::string color = bounded(group->display_color, sizeof group->display_color);
    try {
        if (insert != 0) {
            CppSQLite3Statement st = db->compileStatement(
                "insert into FACE_GROUP(FACE_GROUP_ID, FACE_GROUP_NAME, FACE_GROUP_DISPNAME, "
                "FACE_GROUP_DISPCOLOR) values(?, ?, ?, ?);");
            bind_args(st, {id, name, display, color});
            st.execDML();
        } else {
            CppSQLite3Statement st = db->compileStatement(
                "update FACE_GROUP set FACE_GROUP_NAME=?, FACE_GROUP_DISPNAME=?, "
                "FACE_GROUP_DISPCOLOR=? where FACE_GROUP_ID=?");
            bind_args(st, {name, display, color, id});
            st.execDML();
        }
    } catch (CppSQLite3Exception& e) {
        log("tlx2_face_group_update: error msg: %s", e.errorMessage());
        return TLX_ERR_DB;
    }
    return TLX_OK;
}

// Ids 3 to 256 get past the range checks. The parameter is unsigned, so a negative number passed
// by a caller arrives as a huge one and is refused by the upper bound.
TLX_API int32_t tlx2_face_group_delete(void* handle, uint32_t group_id) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr) return TLX_ERR_INVALID_ARG;
    if (group_id <= 2) {
        log("tlx2_face_group_delete: Can not delete group id 0~2");
        return TLX_ERR_INVALID_ARG;
    }
    if (group_id >= 257) {
        log("tlx2_face_group_delete: invalid group id(%d) > 256", static_cast<int32_t>(group_id));
        return TLX_ERR_INVALID_ARG;
    }
    const int id = static_cast<int>(group_id);
    try {
        // A group that still has faces is refused, so that no FACE_DATA row is left pointing at a
        // deleted group. The faces must be moved or deleted first.
        int in_use;
        {
            CppSQLite3Statement st =
                db->compileStatement("select count(1) as cnt from FACE_DATA where FACE_GROUP = ?");
            bind_args(st, {id});
            CppSQLite3Query q = st.execQuery();
            in_use = q.eof() ? 0 : q.getIntField(0, 0);
        }
        if (in_use > 0) {
            log("tlx2_face_group_delete: GroupId(%d) still in use", id);
            return TLX_ERR_INVALID_ARG;
        }
        CppSQLite3Statement st =
            db->compileStatement("delete from FACE_GROUP where FACE_GROUP_ID = ?");
        bind_args(st, {id});
        st.execDML();
    } catch (CppSQLite3Exception& e) {
        log("tlx2_face_group_delete: error msg: %s", e.errorMessage());
        return TLX_ERR_DB;
    }
    return TLX_OK;
}

// count goes in as the capacity of groups and comes out as the number written. It is zeroed early,
// so each failure after that leaves 0, even if some records were already filled before a database
// error. A null groups also gives 0, so this call cannot be used to ask for the needed size. Rows
// come without an id limit and in no promised order.
TLX_API int32_t tlx2_face_group_list_get(void* handle, FaceGroupRecord* groups, uint32_t* count) {
    if (count == nullptr) return TLX_ERR_INVALID_ARG;
    uint32_t capacity = *count;
    *count = 0;
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr) return TLX_ERR_INVALID_ARG;
    if (groups == nullptr) capacity = 0;
    uint32_t written = 0;
    try {
        CppSQLite3Query q = db->execQuery("select * from FACE_GROUP");
        for (; !q.eof() && written < capacity; q.nextRow()) {
            FaceGroupRecord& g = groups[written];
            // The array is the caller's and may hold old data; the text copy writes no further
            // than the terminator, so the rest of each record is cleared here.
            memset(&g, 0, sizeof g);
            fill_group(g, q, "");
            ++written;
        }
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_group_list_get", e);
        return TLX_OK;
    }
    *count = written;
    return TLX_OK;
}

// Deletes every row, ids of 256 and above included, then inserts the given ones. A count of 0 is
// valid, with groups null or not, and empties the table.
TLX_API int32_t tlx2_face_group_list_set(void* handle, const FaceGroupRecord* groups,
                                         uint32_t count) {
    CppSQLite3DB* db = as_db(handle);
    if (db == nullptr || (groups == nullptr && count > 0)) return TLX_ERR_INVALID_ARG;
    try {
        // The list is replaced whole: a failed insert keeps the old one.
        DbTransaction txn(*db, "begin immediate", DbTransaction::kJoinOpen);
        db->execDML("delete from FACE_GROUP");
        CppSQLite3Statement st = db->compileStatement(kInsertGroupSql);
        for (uint32_t i = 0; i < count; ++i) {
            const FaceGroupRecord& g = groups[i];
            // One compiled insert serves all rows, and SQLite takes new values only on a statement
            // that has been reset.
            st.reset();
            bind_args(st, {static_cast<int>(g.group_id), bounded(g.name, sizeof g.name),
                           bounded(g.display_name, sizeof g.display_name),
                           bounded(g.display_color, sizeof g.display_color)});
            st.execDML();
        }
        st.finalize();
        txn.commit();
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx2_face_group_list_set", e);
    }
    // Sent after the transaction's scope has closed, so a helper that reads the table at once does
    // not meet a half-replaced list. It is also sent when the replacement failed, and its result
    // is ignored: a missing helper does not change the return value, but a silent one delays the
    // return by the whole wait.
    exec_retail_msg(face_groups_changed_request(), 65536, kHelperReplyWaitMs);
    return TLX_OK;
}

}  // extern "C"
