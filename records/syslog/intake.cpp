// Caller side of the system log: the exported entry points copy the detail
// block of the event's category, converting its texts to UTF-8, and queue
// the event; the kind's operations are registered with the writer here.
#include <exception>

#include "core/util/util.h"
#include "records/summary/summary.h"
#include "records/syslog/syslog.h"
#include "tallyra.h"

namespace tlx {

namespace {

void register_sys_log_kind() {
    CommandKindOps& ops = engine().kinds[DB_CMD_SYS_LOG];
    ops.execute = [](CppSQLite3DB& db, CommandObject* cmd) {
        return static_cast<int>(tlx_sys_log_update8(db, *static_cast<SysLogCommand*>(cmd)));
    };
    ops.follow_up = [](CommandObject* cmd) {
        const auto& event = *static_cast<SysLogCommand*>(cmd);
        const SysLogFollowUps& steps = sys_log_follow_ups();
        if (steps.rule_test) steps.rule_test(event);
        if (steps.sync_object) steps.sync_object(event);
    };
    ops.release = [](CommandObject* cmd) { delete static_cast<SysLogCommand*>(cmd); };
}

[[maybe_unused]] const bool registered = (register_sys_log_kind(), true);

// Both layouts share the field names; convert turns one caller text field
// (its start and its width in bytes) into UTF-8, reading at most that width.
template <typename Record, typename Convert>
std::unique_ptr<SysLogCommand> copy_event(const Record& r, Convert convert) {
    auto cmd = std::make_unique<SysLogCommand>();
    cmd->device_id = convert(r.device_id, sizeof r.device_id);
    cmd->time = to_tm(r.time);
    cmd->category = r.category;
    cmd->event_id = r.event_id;
    switch (r.category) {
        case TLX_SYS_LOG_CAMERA:
            cmd->camera_idx = r.detail.camera.idx;
            cmd->camera_ip = convert(r.detail.camera.ip, sizeof r.detail.camera.ip);
            break;
        case TLX_SYS_LOG_IO_MODULE:
            cmd->io_idx = r.detail.io_module.idx;
            cmd->io_ip = convert(r.detail.io_module.ip, sizeof r.detail.io_module.ip);
            cmd->io_pin = r.detail.io_module.pin;
            break;
        case TLX_SYS_LOG_AUTH:
            cmd->auth_login_from = r.detail.auth.login_from;
            cmd->auth_ip = convert(r.detail.auth.ip, sizeof r.detail.auth.ip);
            cmd->auth_username = convert(r.detail.auth.username, sizeof r.detail.auth.username);
            break;
        case TLX_SYS_LOG_TEXTS:
            cmd->text1 = convert(r.detail.texts.text1, sizeof r.detail.texts.text1);
            cmd->text2 = convert(r.detail.texts.text2, sizeof r.detail.texts.text2);
            break;
        default:
            break;
    }
    return cmd;
}

struct FromAnsi {
    std::string operator()(const char* field, size_t bytes) const {
        return ansi_to_utf8(bounded(field, bytes));
    }
};

struct FromUtf16 {
    std::string operator()(const tlx_wchar* field, size_t bytes) const {
        return utf16_to_utf8(bounded(field, bytes / sizeof(tlx_wchar)));
    }
};

}  // namespace

SysLogFollowUps& sys_log_follow_ups() {
    static auto* steps = new SysLogFollowUps;
    return *steps;
}

int32_t sys_log_submit(std::unique_ptr<SysLogCommand> cmd) {
    DbCommand entry{cmd.get(), DB_CMD_SYS_LOG};
    int32_t rc = tlx_cmd_queue_insert(entry);
    if (rc == 0) cmd.release();  // the queue owns it now
    return rc;
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_sys_log_updateA(const SysLogRecordA* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    try {
        sys_log_submit(copy_event(*record, FromAnsi{}));
    } catch (const std::exception& ex) {
        log("tlx_sys_log_updateA: fail(%s)", ex.what());
    }
    return TLX_OK;
}

TLX_API int32_t tlx_sys_log_updateW(const SysLogRecordW* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    try {
        sys_log_submit(copy_event(*record, FromUtf16{}));
    } catch (const std::exception& ex) {
        log("tlx_sys_log_updateW: fail(%s)", ex.what());
    }
    return TLX_OK;
}

}  // extern "C"
