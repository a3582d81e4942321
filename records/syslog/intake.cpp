// Caller side of the system log: the exported entry points copy the detail
// block of the event's category, converting its texts to UTF-8, and queue
// the event; the kind's operations are registered with the writer here.
#include <exception>

#include "core/util/util.h"
#include "records/common/common.h"
#include "records/summary/summary.h"
#include "records/syslog/syslog.h"
#include "tallyra.h"

namespace tlx {

namespace {

// Carries a system event from the exported call to the writer thread. copy_event builds a
// SysLogCommand that owns its data, sys_log_submit queues it, and the writer later runs the
// operations registered here: execute stores it, stage and follow_up pass it to the sync and rule
// steps, and release frees it. The steps are looked up when an event arrives, so they may be set
// after registration, and an unset one is skipped.
void register_sys_log_kind() {
    CommandKindOps& ops = engine().kinds[DB_CMD_SYS_LOG];
    ops.execute = [](CppSQLite3DB& db, CommandObject* cmd) {
        return static_cast<int>(tlx_sys_log_update8(db, *static_cast<SysLogCommand*>(cmd)));
    };
    ops.follow_up = [](CommandObject* cmd) {
        const auto& event = *static_cast<SysLogCommand*>(cmd);
        const SysLogFollowUps& steps = sys_log_follow_ups();
        if (steps.rule_test) steps.rule_test(event);
    };
    ops.stage = [](CommandObject* cmd) {
        const SysLogFollowUps& steps = sys_log_follow_ups();
        if (steps.sync_object) steps.sync_object(*static_cast<SysLogCommand*>(cmd));
    };
    // Deleting through the derived type destroys the text members whether or not CommandObject has
    // a virtual destructor.
    ops.release = [](CommandObject* cmd) { delete static_cast<SysLogCommand*>(cmd); };
}

// Registration is a side effect of initializing this constant, so it happens during static
// initialization, and engine() must already be usable then.
[[maybe_unused]] const bool registered = (register_sys_log_kind(), true);

// Both layouts share the field names; each text field is converted from its
// layout's encoding to UTF-8, reading at most its width.
template <typename Record>
std::unique_ptr<SysLogCommand> copy_event(const Record& r) {
    // Numbers and texts are copied into the command, so the caller may reuse or free its record
    // once the call returns.
    auto cmd = std::make_unique<SysLogCommand>();
    cmd->device_id = field_utf8(r.device_id);
    cmd->time = to_tm(r.time);
    cmd->category = r.category;
    cmd->event_id = r.event_id;
    switch (r.category) {
        case TLX_SYS_LOG_CAMERA:
            cmd->camera_idx = r.detail.camera.idx;
            cmd->camera_ip = field_utf8(r.detail.camera.ip);
            break;
        case TLX_SYS_LOG_IO_MODULE:
            cmd->io_idx = r.detail.io_module.idx;
            cmd->io_ip = field_utf8(r.detail.io_module.ip);
            cmd->io_pin = r.detail.io_module.pin;
            break;
        case TLX_SYS_LOG_AUTH:
            cmd->auth_login_from = r.detail.auth.login_from;
            cmd->auth_ip = field_utf8(r.detail.auth.ip);
            cmd->auth_username = field_utf8(r.detail.auth.username);
            break;
        case TLX_SYS_LOG_TEXTS:
            cmd->text1 = field_utf8(r.detail.texts.text1);
            cmd->text2 = field_utf8(r.detail.texts.text2);
            break;
        // An unknown category is still queued, with its category and event id but empty details.
        default:
            break;
    }
    return cmd;
}

}  // namespace

SysLogFollowUps& sys_log_follow_ups() {
    // Allocated on first use and not destroyed at exit, so a thread still running then can reach
    // it.
    static auto* steps = new SysLogFollowUps;
    return *steps;
}

int32_t sys_log_submit(std::unique_ptr<SysLogCommand> cmd) {
    // When queuing fails, cmd still owns the event and frees it on return; there is no picture to
    // clean up as with suspect alarms.
    return queue_command(cmd, DB_CMD_SYS_LOG);
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_sys_log_updateA(const SysLogRecordA* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_sys_log_updateA")) {
        return TLX_ERR_NOT_OPEN;
    }
    try {
        // The submit result is discarded, so an event dropped by a full queue still gives TLX_OK.
        sys_log_submit(copy_event(*record));
    } catch (const std::exception& ex) {
        log("tlx_sys_log_updateA: fail(%s)", ex.what());
    }
    return TLX_OK;
}

// Same contract as the A function; the record type selects the other copy_event instantiation and
// text conversion.
TLX_API int32_t tlx_sys_log_updateW(const SysLogRecordW* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_sys_log_updateW")) {
        return TLX_ERR_NOT_OPEN;
    }
    try {
        sys_log_submit(copy_event(*record));
    } catch (const std::exception& ex) {
        log("tlx_sys_log_updateW: fail(%s)", ex.what());
    }
    return TLX_OK;
}

}  // extern "C"
