// Caller side of the suspect alarms: the exported entry points convert the
// alarm to UTF-8 and queue it; the kind's operations are registered with the
// writer here, including the release that deletes the picture of an alarm
// that never reached a committed row.
#include <exception>

#include "core/util/util.h"
#include "records/common/common.h"
#include "records/summary/summary.h"
#include "records/suspect/suspect.h"
#include "tallyra.h"

namespace tlx {

namespace {

void release_alarm(CommandObject* obj) {
    auto* cmd = static_cast<SuspectCommand*>(obj);
    // Not executed (closed engine, discarded at close) or rolled back with
    // its batch: no row names the picture.
    if (!(cmd->stored && cmd->committed) && !cmd->picture_deleted && !cmd->snapshot.empty())
        delete_file(cmd->snapshot);
    delete cmd;
}

void register_suspect_kind() {
    CommandKindOps& ops = engine().kinds[DB_CMD_SUSPECT];
    ops.execute = [](CppSQLite3DB& db, CommandObject* cmd) {
        return static_cast<int>(tlx_suspect_record_update8(db, *static_cast<SuspectCommand*>(cmd)));
    };
    // The writer calls this for every committed command, so the release can
    // tell a committed row from a rolled-back one; the follow-up steps
    // themselves are for own alarms only.
    ops.own_record_test = false;
    ops.follow_up = [](CommandObject* obj) {
        auto* cmd = static_cast<SuspectCommand*>(obj);
        cmd->committed = true;
        if (!cmd->stored || cmd->device_id != engine_device_id()) return;
        const SuspectFollowUps& steps = suspect_follow_ups();
        if (steps.rule_test) steps.rule_test(*cmd);
    };
    ops.stage = [](CommandObject* obj) {
        auto* cmd = static_cast<SuspectCommand*>(obj);
        if (!cmd->stored || cmd->device_id != engine_device_id()) return;
        const SuspectFollowUps& steps = suspect_follow_ups();
        if (steps.sync_object) steps.sync_object(*cmd);
    };
    ops.release = release_alarm;
}

[[maybe_unused]] const bool registered = (register_suspect_kind(), true);

template <typename Record>
std::unique_ptr<SuspectCommand> copy_numbers(const Record& r) {
    auto cmd = std::make_unique<SuspectCommand>();
    cmd->cam_idx = r.cam_idx;
    cmd->alarm_type = r.alarm_type;
    cmd->time = to_tm(r.time);
    return cmd;
}

}  // namespace

SuspectFollowUps& suspect_follow_ups() {
    static auto* steps = new SuspectFollowUps;
    return *steps;
}

int32_t suspect_submit(std::unique_ptr<SuspectCommand> cmd) {
    int32_t rc = queue_command(cmd, DB_CMD_SUSPECT);
    if (rc != 0) discard_snapshot(cmd->snapshot);
    return rc;
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_suspect_record_updateA(const SuspectRecordA* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_suspect_record_updateA")) {
        discard_snapshot(field_utf8(record->snapshot));
        return TLX_ERR_NOT_OPEN;
    }
    try {
        std::unique_ptr<SuspectCommand> cmd = copy_numbers(*record);
        cmd->device_id = field_utf8(record->device_id);
        cmd->snapshot = field_utf8(record->snapshot);
        suspect_submit(std::move(cmd));
    } catch (const std::exception& ex) {
        log("tlx_suspect_record_updateA: fail(%s)", ex.what());
    }
    return TLX_OK;
}

TLX_API int32_t tlx_suspect_record_updateW(const SuspectRecordW* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_suspect_record_updateW")) {
        discard_snapshot(field_utf8(record->snapshot));
        return TLX_ERR_NOT_OPEN;
    }
    try {
        std::unique_ptr<SuspectCommand> cmd = copy_numbers(*record);
        cmd->device_id = field_utf8(record->device_id);
        cmd->snapshot = field_utf8(record->snapshot);
        suspect_submit(std::move(cmd));
    } catch (const std::exception& ex) {
        log("tlx_suspect_record_updateW: fail(%s)", ex.what());
    }
    return TLX_OK;
}

}  // extern "C"
