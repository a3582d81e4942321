// People counting: the queued people count command, the writer's executor
// with its summaries and virtual counters, and the entry points that take
// readings from the host (queued) or from a caller's own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "tallyra.h"

namespace tlx {

// The payload of a DB_CMD_PEOPLE_COUNT command; texts are UTF-8 and the
// installation id is CommandObject::device_id.
struct PeopleCountCommand : CommandObject {
    std::string counter_device_id;
    std::string counter_device_name;
    int32_t cam_idx = 0;
    int32_t hid = 0;
    int32_t count_in = 0;
    int32_t count_out = 0;
    TlxTime time{};
    int32_t is_virtual = 0;  // 1 for records derived for a virtual counter
};

// Queues a command for the writer: 0, or 9 when the queue is full (the
// command is then destroyed; callers that must report refusal test for 9).
int32_t people_count_queue(std::unique_ptr<PeopleCountCommand> cmd);

// The writer's executor of DB_CMD_PEOPLE_COUNT (registered at start-up).
int tlx_people_count_record_update8(CppSQLite3DB& db, PeopleCountCommand& cmd);

// Adds the counts to the hour, day and month summaries and bumps the change
// counter, on any connection.
int _tlx_people_count_record_update(CppSQLite3DB* db, const PeopleCountCommand& cmd);

// Queues one derived record per virtual counter source equal to cmd.hid.
void tlx_get_virtual_counter(const PeopleCountCommand& cmd);

// The record plug-ins receive: the narrow layout, zero-filled, texts cut to
// fit with their NUL, hid 0.
PeopleCountRecordA people_plugin_record(const PeopleCountCommand& cmd);

// Steps run after the commit for the installation's own records, in this
// order; set once at start-up by the rules and sync subsystems.
struct PeopleCountFollowUps {
    std::function<void(const PeopleCountCommand&)> rule_test;
    // Not after the commit: inside the batch's transaction, before it.
    std::function<void(const PeopleCountCommand&)> sync_object;
};
PeopleCountFollowUps& people_count_follow_ups();

}  // namespace tlx
