// Checkout-queue statistics: samples queued as DB_CMD_QUEUE_STAT, classified
// against their thresholds on the writer thread (alarms go to QUEUE_LOG, one
// row per alarm type; every sample goes to the summaries), and the
// retention cut of old alarm rows and their pictures.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "core/db/db.h"
#include "core/engine/engine.h"

namespace tlx {

// Alarm types of QUEUE_LOG.ALARM_TYPE and the summaries' dim_alarm_type.
enum QueueAlarmType : int32_t {
    QUEUE_ALARM_ANY = 0,       // every sample; summaries only
    QUEUE_ALARM_LENGTH = 1,    // queue_length >= max_queue_length
    QUEUE_ALARM_CHECKOUT = 2,  // checkout_sec >= max_checkout_sec
};

struct QueueStatCommand : CommandObject {
    int32_t cam_idx = 0;
    int32_t queue_idx = 0;
    int32_t checkout_sec = 0;
    int32_t queue_length = 0;
    int32_t waiting_sec = 0;
    int32_t max_checkout_sec = 0;
    int32_t max_queue_length = 0;
    struct tm time {};
    std::string snapshot;  // UTF-8, empty when none
};

// Appends the sample as kind 4: 0, or 9 when the queue is full (the sample
// is dropped; its picture stays with the caller). Used by the exported entry
// points and by a master for the samples of its slaves.
int32_t queue_stat_submit(std::unique_ptr<QueueStatCommand> cmd);

// Kind-4 execution on the writer's connection: 0, or 7 when it is closed.
int32_t tlx_queue_stat_update8(CppSQLite3DB& db, const QueueStatCommand& cmd);

// Removes QUEUE_LOG rows with UTC_TIMESTAMP below the cut-off and the
// pictures they name, in one transaction: 0, or 7 when the engine is closed.
int32_t tlx_queue_recycle(int64_t cutoff);

// Steps run after the commit for the installation's own samples, in this
// order; set once at start-up by the rules and sync subsystems.
struct QueueStatFollowUps {
    std::function<void(const QueueStatCommand&)> rule_test;
    // Not after the commit: inside the batch's transaction, before it.
    std::function<void(const QueueStatCommand&)> sync_object;
};
QueueStatFollowUps& queue_stat_follow_ups();

}  // namespace tlx
