// Device and camera rows and the exported device-info update. The engine's
// own rows are written from the configuration through the engine hooks this
// file registers at load.
#include "records/device/device.h"

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/common/common.h"
#include "tallyra.h"

namespace tlx {

namespace {

// Reads the current configuration on each call, so a changed role takes effect with the next
// write.
bool is_slave() {
    return config()->master.type == 1;
}

// True when a row with these bound keys exists; the select is finished
// before the caller writes.
bool row_exists(CppSQLite3DB& db, const char* sql, std::initializer_list<SqlArg> keys) {
    // The statement is a local and its query a temporary, so both are gone when the function
    // returns and no open select is left behind.
    CppSQLite3Statement st = db.compileStatement(sql);
    bind_args(st, keys);
    return !st.execQuery().eof();
}

// Arguments are bound by position and must follow the question marks: the device id comes first in
// the inserts but after the new values in the updates.
void run(CppSQLite3DB& db, const char* sql, std::initializer_list<SqlArg> args) {
    CppSQLite3Statement st = db.compileStatement(sql);
    bind_args(st, args);
    st.execDML();
}

// The device-info update of either record layout.
template <typename Record>
int32_t device_info_at_boundary(const char* tag, const Record* record) {
    // Checked before the engine state, so a null record gives the invalid-argument code here even
    // when the engine is closed.
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    DeviceRecord dev;
    try {
        // The field type picks the field_utf8 overload, ANSI or UTF-16, which lets one template
        // serve both layouts.
        dev.device_id = field_utf8(record->device_id);
        dev.device_name = field_utf8(record->device_name);
        dev.description = field_utf8(record->description);
        return tlx_device_info_update8(&dev);
    } catch (const std::exception& ex) {
        // Exceptions must not cross the C interface, so a failed conversion is logged and reported
        // as an invalid argument.
        log("%s: fail(%s)", tag, ex.what());
        return TLX_ERR_INVALID_ARG;
    }
}

// Open: each configured camera slot in slot order, then the device.
void write_own_device_records() {
    // One snapshot is held for the whole run, so the camera rows and the device row come from the
    // same configuration even if it is replaced meanwhile.
    std::shared_ptr<const Config> cfg = config();
    for (int i = 0; i < kCameraSlots; ++i) {
        // Skipped slots do not shift the numbering: with slots 0 and 2 configured, the rows
        // written have camera index 0 and 2.
        if (!cfg->cameras[i].configured) continue;
        CameraRecord cam{cfg->device_id, i, cfg->cameras[i].name};
        tlx_cam_info_update8(&cam);
    }
    DeviceRecord dev{cfg->device_id, cfg->device_name, cfg->device_desc};
    tlx_device_info_update8(&dev);
}

void register_device_hooks() {
    EngineHooks& hooks = engine().hooks;
    hooks.write_device_records = write_own_device_records;
    hooks.write_device_info = [](const std::string& id, const std::string& name,
                                 const std::string& desc) {
        DeviceRecord dev{id, name, desc};
        tlx_device_info_update8(&dev);
    };
    hooks.write_camera_info = [](const std::string& id, int32_t cam_idx, const std::string& name) {
        CameraRecord cam{id, cam_idx, name};
        tlx_cam_info_update8(&cam);
    };
}

// Initialising this constant runs the registration at load, so engine() must already be usable
// during static initialisation. The comma expression only supplies a value to store.
[[maybe_unused]] const bool registered = (register_device_hooks(), true);

}  // namespace

DeviceSyncHooks& device_sync_hooks() {
    // Allocated once and never freed, so the hooks stay valid for calls made while static objects
    // are being destroyed at exit.
    static auto* hooks = new DeviceSyncHooks;
    return *hooks;
}

int32_t tlx_device_info_update8(const DeviceRecord* record) {
    EngineState& e = engine();
    {
        // This hold covers both the lookup and the write, so no other thread that takes the lock
        // can insert the same row in between. The mutex is recursive: a hold taken further up the
        // call chain outlasts this block.
        std::lock_guard<std::recursive_mutex> lock(e.db_lock);
        // A closed engine is reported before a null record is.
        if (!e.connection) return TLX_ERR_NOT_OPEN;
        if (record == nullptr) return TLX_ERR_INVALID_ARG;
        try {
            CppSQLite3DB& db = *e.connection;
            // Looking first means a repeated write for one device changes its name and description
            // in place instead of adding a second row.
            if (!row_exists(db, "select * from DEVICE_INFO where DEVICE_ID = ?",
                            {record->device_id}))
                run(db,
                    "insert into DEVICE_INFO(DEVICE_ID, DEVICE_NAME, DESCRIPTION) values(?, ?, ?)",
                    {record->device_id, record->device_name, record->description});
            else
                run(db, "update DEVICE_INFO set DEVICE_NAME = ?, DESCRIPTION=? where DEVICE_ID=?",
                    {record->device_name, record->description, record->device_id});
        } catch (CppSQLite3Exception& ex) {
            // A database error ends only the local write: the sync step below still runs and the
            // result is still TLX_OK.
            log_db_error("tlx_device_info_update8", ex);
        }
    }
    // The sync store is written after the database lock is released: the
    // two are never held together.
    if (is_slave() && device_sync_hooks().device) device_sync_hooks().device(*record);
    return TLX_OK;
}

// Takes the same steps as the device update, including the order of checks and the handling of
// database errors.
int32_t tlx_cam_info_update8(const CameraRecord* record) {
    EngineState& e = engine();
    {
        std::lock_guard<std::recursive_mutex> lock(e.db_lock);
        if (!e.connection) return TLX_ERR_NOT_OPEN;
        if (record == nullptr) return TLX_ERR_INVALID_ARG;
        try {
            CppSQLite3DB& db = *e.connection;
            // The key is the pair of device and camera index, so camera 0 of two devices makes two
            // rows, and only the name is ever updated.
            if (!row_exists(db, "select * from CAMERA_INFO where DEVICE_ID = ? AND CAM_IDX = ?",
                            {record->device_id, record->cam_idx}))
                run(db, "insert into CAMERA_INFO(DEVICE_ID, CAM_IDX, CAM_NAME) values(?, ?, ?)",
                    {record->device_id, record->cam_idx, record->cam_name});
            else
                run(db, "update CAMERA_INFO set CAM_NAME = ? where DEVICE_ID = ? AND CAM_IDX = ?",
                    {record->cam_name, record->device_id, record->cam_idx});
        } catch (CppSQLite3Exception& ex) {
            log_db_error("tlx_cam_info_update8", ex);
        }
    }
    if (is_slave() && device_sync_hooks().camera) device_sync_hooks().camera(*record);
    return TLX_OK;
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_device_info_updateA(const DeviceRecordA* record) {
    return device_info_at_boundary("tlx_device_info_updateA", record);
}

TLX_API int32_t tlx_device_info_updateW(const DeviceRecordW* record) {
    return device_info_at_boundary("tlx_device_info_updateW", record);
}

}  // extern "C"
