// Out-of-stock alarms: the queued command, its executor, the newest-alarm
// lookup and the recycle pass of the retention thread. A begin report opens
// an OOS_ALARM_LOG row; an end report closes the region's newest open row
// and counts the finished alarm in the summaries of its begin period.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "tallyra.h"

namespace tlx {

// Kind DB_CMD_OOS; device_id (UTF-8) is in the base. The snapshot file stays
// the host's: a report that is not stored leaves it where it is, and only the
// recycle pass deletes the pictures of the rows it removes.
struct OosCommand : CommandObject {
    int32_t cam_idx = 0;
    int32_t region_idx = 0;
    int32_t is_begin = 0;
    TlxTime time{};
    std::string snapshot;  // UTF-8, empty when none
};

// Newest alarm of a region. Device, camera and region are those asked for.
struct LastOosRow {
    int64_t row_id = 0;  // 0 when there is none
    std::string device_id;
    int32_t cam_idx = 0;
    int32_t region_idx = 0;
    int64_t utc_begin = 0;
    int64_t utc_end = 0;  // 0 while the alarm is open
    struct tm local_begin = {};
    struct tm local_end = {};  // all zero while open
};

// Appends a ready change as kind 3: 0, or 9 when the queue is full (the
// change is then dropped; its picture stays where it is). Used by the
// exported entry points and by a master for the changes of its slaves.
int32_t oos_submit(std::unique_ptr<OosCommand> cmd);

// Writer-side executor; 7 when the database is not open (nothing stored).
int tlx_oos_record_update8(CppSQLite3DB* db, OosCommand* cmd);

// Under the database lock on the engine connection; empty when closed.
LastOosRow tlx_query_last_oos_record(const std::string& device_id, int32_t cam_idx,
                                     int32_t region_idx);

// Removes alarms that began before cutoff (UTC seconds) and then deletes
// their pictures, in one transaction under the database lock. 0, or 7 when
// the engine is closed.
int32_t tlx_oos_recycle(int64_t cutoff);

// Steps run after the commit for the installation's own records, in this
// order; set once at start-up by the rules and sync subsystems.
struct OosFollowUps {
    std::function<void(const OosCommand&)> rule_test;
    // Not after the commit: inside the batch's transaction, before it.
    std::function<void(const OosCommand&)> sync_object;
};
OosFollowUps& oos_follow_ups();

}  // namespace tlx
