// Suspect alarms: alarms queued as DB_CMD_SUSPECT, stored as SUSPECT_LOG
// rows and counted per alarm type in the hour, day and month summaries, and
// the batched retention cut. The alarm owns its picture from hand-over: an
// alarm that is not stored takes its picture with it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "core/db/db.h"
#include "core/engine/engine.h"

namespace tlx {

struct SuspectCommand : CommandObject {
    int32_t cam_idx = 0;
    struct tm time {};
    std::string snapshot;  // UTF-8
    int32_t alarm_type = 0;

    // Picture bookkeeping of the write path: the row was written, its batch
    // was committed, the picture was already deleted.
    bool stored = false;
    bool committed = false;
    bool picture_deleted = false;
};

// Appends the alarm as kind 5: 0, or 9 when the queue is full, in which case
// the picture is deleted and the alarm dropped. Used by the exported entry
// points and by a master for the alarms of its slaves.
int32_t suspect_submit(std::unique_ptr<SuspectCommand> cmd);

// Kind-5 execution on the writer's connection: 0, or 7 when it is closed
// (the picture is then deleted).
int32_t tlx_suspect_record_update8(CppSQLite3DB& db, SuspectCommand& cmd);

// One retention batch: the pictures of the 1000 oldest rows below the
// cut-off are deleted, and the rows older than the newest of them removed.
// 0, or 7 when the engine is closed.
int32_t tlx_suspect_recycle(int64_t cutoff);

// Steps run after the commit for the installation's own alarms, in this
// order; set once at start-up by the rules and sync subsystems.
struct SuspectFollowUps {
    std::function<void(const SuspectCommand&)> rule_test;
    // Not after the commit: inside the batch's transaction, before it.
    std::function<void(const SuspectCommand&)> sync_object;
};
SuspectFollowUps& suspect_follow_ups();

}  // namespace tlx
