// Writer side of the system log: one SYS_LOG row per event, camera status
// handed to the plug-ins, and the retention cut.
#include <mutex>
#include <string>

#include "core/plugins/plugins.h"
#include "core/util/util.h"
#include "records/syslog/syslog.h"
#include "tallyra.h"

namespace tlx {

namespace {

// The generic columns an event's category fills.
struct Columns {
    std::string username;
    // The defaults are what the row receives for columns its category does not fill.
    int32_t obj_idx = 0;
    std::string ip;
    int32_t int_val1 = 0;
    std::string str_val1;
};

// The same column means different things by category, so a reader of SYS_LOG has to look at
// CATEGORY first: INT_VAL1 is the pin for an I/O module but the login origin for an authentication
// event.
Columns columns_of(const SysLogCommand& c) {
    Columns col;
    switch (c.category) {
        case TLX_SYS_LOG_CAMERA:
            col.obj_idx = c.camera_idx;
            col.ip = c.camera_ip;
            break;
        case TLX_SYS_LOG_IO_MODULE:
            col.obj_idx = c.io_idx;
            col.ip = c.io_ip;
            col.int_val1 = c.io_pin;
            break;
        case TLX_SYS_LOG_AUTH:
            col.ip = c.auth_ip;
            col.username = c.auth_username;
            col.int_val1 = c.auth_login_from;
            break;
        case TLX_SYS_LOG_TEXTS:
            // The first text shares the IP column, although it need not be an address; only the
            // second goes to STR_VAL1.
            col.ip = c.text1;
            col.str_val1 = c.text2;
            break;
        // An unknown category is still logged, with its generic columns empty or 0.
        default:
            break;
    }
    return col;
}

}  // namespace

int32_t tlx_sys_log_update8(CppSQLite3DB& db, const SysLogCommand& c) {
    if (!db.isOpen()) return TLX_ERR_NOT_OPEN;
    // mktime normalises the structure it is given, so it works on a copy and LOCAL_TIME is
    // formatted from the fields as supplied.
    struct tm copy = c.time;
    // mktime reads the fields as local time of this machine and gives -1 when they cannot be
    // represented.
    int64_t timestamp = static_cast<int64_t>(mktime(&copy));
    std::string local = format_time(c.time);
    Columns col = columns_of(c);
    try {
        CppSQLite3Statement& st = db.cached(
            "insert into SYS_LOG(DEVICE_ID, TIMESTAMP, LOCAL_TIME, CATEGORY, EVENT_ID, USERNAME, "
            "OBJ_IDX, IP, INT_VAL1, INT_VAL2, STR_VAL1, STR_VAL2, META_DATA) "
            "values(?,?,?,?,?,?,?,?,?,?,?,?,?)");
        // Thirteen values in column order; INT_VAL2, STR_VAL2 and META_DATA have no source in the
        // event and get 0 or empty text.
        bind_args(st, {c.device_id, timestamp, local, c.category, c.event_id, col.username,
                       col.obj_idx, col.ip, col.int_val1, 0, col.str_val1, "", ""});
        st.execDML();
    } catch (CppSQLite3Exception& e) {
        // The exception ends here so that the plug-in step below is still reached.
        log_db_error("tlx_sys_log_update8", e);
    }
    // Plug-ins hear of camera status whether or not the row was written.
    if (c.category == TLX_SYS_LOG_CAMERA) {
        // Other camera events are stored without a plug-in call.
        if (c.event_id == TLX_SYS_LOG_CAMERA_ONLINE) {
            plugins_camera_status(1, c.camera_idx, c.camera_ip.c_str());
        } else if (c.event_id == TLX_SYS_LOG_CAMERA_OFFLINE) {
            plugins_camera_status(0, c.camera_idx, c.camera_ip.c_str());
        }
    }
    return TLX_OK;
}

// One delete covers everything below the cut-off; unlike suspect alarms, these rows name no files,
// so they need not be read first or split into batches.
int32_t tlx_sys_log_recycle(int64_t cutoff) {
    EngineState& e = engine();
    // Taken before the connection is tested and kept through the delete, so both see the same
    // connection.
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection) return TLX_ERR_NOT_OPEN;
    long long shown = static_cast<long long>(cutoff);
    log("tlx_sys_log_recycle: Recycle data old than utc_timestamp(%lld) start", shown);
    try {
        CppSQLite3Statement st =
            e.connection->compileStatement("delete from SYS_LOG where TIMESTAMP < ?");
        st.bind(1, cutoff);
        st.execDML();
        log("tlx_sys_log_recycle: Recycle data old than utc_timestamp(%lld) success", shown);
    } catch (CppSQLite3Exception& ex) {
        log_db_error("tlx_sys_log_recycle", ex);
        log("tlx_sys_log_recycle: Recycle data old than utc_timestamp(%lld) fail", shown);
    }
    // Also returned after a failed delete, which shows only in the log; the rows then remain for a
    // later call.
    return TLX_OK;
}

}  // namespace tlx
