// Between the rule tests and the action runners. Each rule test hands every
// trigger that matches its event to the one registered runner, as a
// MatchedAction: the trigger's CondAction plus the texts the engine keeps
// beside it and the event that matched. The runner carries the action out
// (or refuses it) and returns the record that becomes the test's result.
//
// Threads and locks: the runner is called on the test's thread with the
// rules lock held (the writer for records, the host for tlx_cond_test_io, the
// monitor for schedule and human-count rules, a Wiegand thread for box
// responses); only schedule jobs run on a job thread of their own without
// the lock. A runner must therefore not block for long: notifications and
// box exchanges belong on threads of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "tallyra.h"

namespace tlx {

struct OosCommand;
struct QueueStatCommand;
struct SuspectCommand;
struct SysLogCommand;

// The test that found the match; each family supports its own action types.
enum class RuleFamily : int32_t {
    face,
    oos,
    queue,
    suspect,
    human_count,
    io,
    wiegand_response,
    system_event,
    schedule_job,
};

// Log tag of the family's runner ("tlx_cond_run", "tlx_cond_run_oos", ...).
const char* rule_runner_tag(RuleFamily family);
// Whether the family's runner does something with an action type; the
// others are logged and dropped when they match.
bool family_carries_out(RuleFamily family, int32_t action_type);

// A face event: the face's identity as the face lookup returned it.
struct FaceRuleEvent {
    std::string face_uuid;  // UTF-8
    FaceExtraData identity{};
    int32_t cam_idx = 0;
    std::string snapshot_path;  // UTF-8, empty when none
};

// A human-count alarm: the trigger's device, camera and condition, and the
// day's totals that raised it.
struct HumanRuleEvent {
    std::string dev_id;
    int32_t cam_idx = 0;
    int32_t human_type = 0;  // 0 in, 1 out, 2 stay
    int32_t human_cond = 0;  // 0 below the threshold, 1 above it
    int32_t threshold = 0;
    int32_t in_count = 0;
    int32_t out_count = 0;
};

// A Wiegand box response.
struct WiegandRuleEvent {
    std::string dev_id;    // the box's device id, in full
    int32_t ack_nack = 0;  // the response code
    int32_t cam_idx = 0;   // the camera whose event the box answered
};

struct MatchedAction {
    RuleFamily family = RuleFamily::face;
    // The trigger's action, copied; the runner works on its own copy.
    CondAction action{};
    int32_t trigger_index = -1;  // n of TRIGGER-n
    int32_t action_index = -1;   // n of ACTION-n
    int32_t event_type = -1;     // the trigger's event type
    // Texts kept beside the record: the hash id (type 7), the mail text
    // (type 9), and the box of a Wiegand action (type 4) in full, of which
    // the record holds cut copies.
    std::string hash_id;
    std::string mail;
    std::string wiegand_dev_id;
    std::string wiegand_addr;
    std::string wiegand_mac;
    // The event: only the member of the family is set; valid for the call.
    const FaceRuleEvent* face = nullptr;
    const OosCommand* oos = nullptr;
    const QueueStatCommand* queue = nullptr;
    const SuspectCommand* suspect = nullptr;
    const HumanRuleEvent* human = nullptr;
    const WiegandRuleEvent* wiegand = nullptr;
    const SysLogCommand* system_event = nullptr;
    // Schedule jobs: the trigger's frequency (0 daily, 10 weekly, 100
    // monthly) and attachment code.
    int32_t schedule_freq = 0;
    int32_t schedule_attachment = 0;
};

// Runs one matched action and returns the record the test keeps as its
// result (action_type zeroed when the action was handled inside the engine
// or refused).
using ActionRunner = std::function<CondAction(const MatchedAction& match)>;

// Registers the runner; an empty function restores the default, which logs
// "<runner tag>: trigger(%d) action(%d) action_type(%d) matched" and returns
// the action unchanged without calling the host. Takes the rules lock, so a
// test in progress finishes with the runner it started with.
void set_action_runner(ActionRunner runner);

// The rules lock (recursive): guards the rule set, the registered runner and
// the host callback. Taken before the database and face cache locks, never
// while either is held.
std::recursive_mutex& rules_lock();

// Calls the host callback that tlx_cond_setup registered, with its context,
// under the rules lock, and with the calling thread marked as inside the
// callback so that tlx_cond_setup and tlx_close_db called from it are
// refused. False (and no call) when no callback is registered.
bool call_host_callback(const CondAction& action);
bool host_callback_registered();

}  // namespace tlx
