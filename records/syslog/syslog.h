// System log: operational events of the installation queued as
// DB_CMD_SYS_LOG, stored as SYS_LOG rows with the category's detail spread
// over the generic columns, camera status told to the plug-ins, and the
// retention cut. Other subsystems record their events through
// sys_log_submit.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "core/db/db.h"
#include "core/engine/engine.h"

namespace tlx {

// Every text UTF-8; fields that do not belong to the category stay 0 or empty.
struct SysLogCommand : CommandObject {
    struct tm time {};
    int32_t category = 0;
    int32_t event_id = 0;
    int32_t camera_idx = 0;
    std::string camera_ip;
    int32_t io_idx = 0;
    std::string io_ip;
    int32_t io_pin = 0;
    int32_t auth_login_from = 0;
    std::string auth_ip;
    std::string auth_username;
    std::string text1;
    std::string text2;
};

// Appends a ready event as kind 7: 0, or 9 when the queue is full (the event
// is then dropped). The entry for the exported functions, the master's
// received events and the Wiegand box client.
int32_t sys_log_submit(std::unique_ptr<SysLogCommand> cmd);

// Kind-7 execution on the writer's connection: 0, or 7 when it is closed.
int32_t tlx_sys_log_update8(CppSQLite3DB& db, const SysLogCommand& cmd);

// Removes SYS_LOG rows with TIMESTAMP below the cut-off: 0, or 7 when the
// engine is closed.
int32_t tlx_sys_log_recycle(int64_t cutoff);

// Steps run after the commit for the installation's own events, in this
// order; set once at start-up by the rules and sync subsystems.
struct SysLogFollowUps {
    std::function<void(const SysLogCommand&)> rule_test;
    // Not after the commit: inside the batch's transaction, before it.
    std::function<void(const SysLogCommand&)> sync_object;
};
SysLogFollowUps& sys_log_follow_ups();

}  // namespace tlx
