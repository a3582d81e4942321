// Caller side of the queue statistics: the exported entry points convert the
// sample to UTF-8 and queue it; the kind's operations are registered with
// the writer here.
#include <exception>

#include "core/util/util.h"
#include "records/common/common.h"
#include "records/queue/queue.h"
#include "records/summary/summary.h"
#include "tallyra.h"

namespace tlx {

namespace {

void register_queue_stat_kind() {
    CommandKindOps& ops = engine().kinds[DB_CMD_QUEUE_STAT];
    ops.execute = [](CppSQLite3DB& db, CommandObject* cmd) {
        return static_cast<int>(tlx_queue_stat_update8(db, *static_cast<QueueStatCommand*>(cmd)));
    };
    ops.follow_up = [](CommandObject* cmd) {
        const auto& sample = *static_cast<QueueStatCommand*>(cmd);
        const QueueStatFollowUps& steps = queue_stat_follow_ups();
        if (steps.rule_test) steps.rule_test(sample);
    };
    ops.stage = [](CommandObject* cmd) {
        const QueueStatFollowUps& steps = queue_stat_follow_ups();
        if (steps.sync_object) steps.sync_object(*static_cast<QueueStatCommand*>(cmd));
    };
    ops.release = [](CommandObject* cmd) { delete static_cast<QueueStatCommand*>(cmd); };
}

// The initialiser runs the registration during static initialisation, through the comma operator;
// the value itself is not read.
[[maybe_unused]] const bool registered = (register_queue_stat_kind(), true);

// The integers and the time, copied alike from both layouts.
template <typename Record>
std::unique_ptr<QueueStatCommand> copy_numbers(const Record& r) {
    // The two text members stay empty for the caller to fill, because their encoding differs
    // between the A and W records.
    auto cmd = std::make_unique<QueueStatCommand>();
    cmd->cam_idx = r.cam_idx;
    cmd->queue_idx = r.queue_idx;
    cmd->checkout_sec = r.checkout_sec;
    cmd->queue_length = r.queue_length;
    cmd->waiting_sec = r.waiting_sec;
    cmd->max_checkout_sec = r.max_checkout_sec;
    cmd->max_queue_length = r.max_queue_length;
    cmd->time = to_tm(r.time);
    return cmd;
}

}  // namespace

QueueStatFollowUps& queue_stat_follow_ups() {
    // Allocated once and not deleted, so the reference stays valid even while static objects are
    // being destroyed at exit.
    static auto* steps = new QueueStatFollowUps;
    return *steps;
}

int32_t queue_stat_submit(std::unique_ptr<QueueStatCommand> cmd) {
    return queue_command(cmd, DB_CMD_QUEUE_STAT);
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_queue_stat_updateA(const QueueStatRecordA* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_queue_stat_updateA")) {
        return TLX_ERR_NOT_OPEN;
    }
    try {
        std::unique_ptr<QueueStatCommand> cmd = copy_numbers(*record);
        cmd->device_id = field_utf8(record->device_id);
        if (record->snapshot != nullptr) cmd->snapshot = ansi_to_utf8(record->snapshot);
        queue_stat_submit(std::move(cmd));
    } catch (const std::exception& ex) {
        log("tlx_queue_stat_updateA: fail(%s)", ex.what());
    }
    return TLX_OK;
}

TLX_API int32_t tlx_queue_stat_updateW(const QueueStatRecordW* record) {
    if (record == nullptr) return TLX_ERR_INVALID_ARG;
    if (refused_while_closed("tlx_queue_stat_updateW")) {
        return TLX_ERR_NOT_OPEN;
    }
    try {
        std::unique_ptr<QueueStatCommand> cmd = copy_numbers(*record);
        cmd->device_id = field_utf8(record->device_id);
        if (record->snapshot != nullptr) cmd->snapshot = utf16_to_utf8(u16_from(record->snapshot));
        queue_stat_submit(std::move(cmd));
    } catch (const std::exception& ex) {
        log("tlx_queue_stat_updateW: fail(%s)", ex.what());
    }
    return TLX_OK;
}

}  // extern "C"
