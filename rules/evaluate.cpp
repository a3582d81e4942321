// The event rule tests: face, out-of-stock, queue, suspect, system event, IO
// input and Wiegand box response. Each walks the rule set in order under the
// rules lock, hands every matching trigger to the runner and keeps the last
// runner result.
#include <cstring>
#include <mutex>
#include <string>

#include "core/util/util.h"
#include "records/common/common.h"
#include "records/face/face.h"
#include "records/face/identity.h"
#include "records/oos/oos.h"
#include "records/queue/queue.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "rules/rule_set.h"
#include "rules/rules.h"
#include "tallyra.h"

namespace tlx {
namespace {

// The five record and face tests share this tag, and so does camera_matches; the IO and Wiegand
// response tests log under tags of their own.
constexpr const char* kTag = "tlx_cond_test_internal";

// The camera test of the alarm families: the trigger's camera is every
// camera or the record's.
bool camera_matches(const CondTrigger& t, int32_t cam_idx) {
    // A trigger for camera 3 takes records of camera 3 only, while one set to 65535 takes camera 7
    // as well. The skip line prints the trigger's camera, not the record's.
    if (t.cam_idx == kAllCameras || t.cam_idx == cam_idx) return true;
    log("%s: trigger(%d) cam_idx(%d) not match, skip", kTag, t.index, t.cam_idx);
    return false;
}

// Whether a face trigger matches; logs the outcome of its own test when
// verbose (the face test runs for every face, so it checks once whether a
// line would go anywhere).
bool face_matches(const CondTrigger& t, const FaceRuleEvent& ev, uint16_t age, uint16_t gender,
                  uint8_t invalid_type, bool verbose) {
    // The caller has already applied the camera mask and the invalid_type gate, so this looks at
    // nothing but the trigger's own condition. Each case returns by itself; none falls through to
    // the next.
    const int32_t i = t.index;
    switch (t.event_type) {
        case COND_EV_FACE_UNKNOWN:
            if (ev.identity.group_id == FACE_GROUP_UNKNOWN) {
                if (verbose) log("%s: trigger(%d) unknown group matched", kTag, i);
                return true;
            }
            if (verbose) log("%s: trigger(%d) unknown group not match", kTag, i);
            return false;
        case COND_EV_FACE_UUID:
            // The empty check comes first because two empty strings compare equal: a rule without
            // a face_uuid must not fire for an event whose face_uuid is empty.
            if (!t.face_uuid.empty() && t.face_uuid == ev.face_uuid) {
                if (verbose) log("%s: trigger(%d) face_uuid matched", kTag, i);
                return true;
            }
            if (verbose)
                log("%s: trigger(%d) face_uuid(%s) not match", kTag, i, t.face_uuid.c_str());
            return false;
        case COND_EV_FACE_GROUP:
            if (t.group_id == ev.identity.group_id) {
                if (verbose) log("%s: trigger(%d) group id matched", kTag, i);
                return true;
            }
            if (verbose)
                log("%s: trigger(%d) group_id(%d) not match (%d)", kTag, i, t.group_id,
                    ev.identity.group_id);
            return false;
        case COND_EV_FACE_REGISTERED:
            // Registered means that the identity has a name: the first UTF-16 unit decides,
            // whatever the group or ids hold.
            if (ev.identity.name[0] != 0) {
                if (verbose) log("%s: trigger(%d) face registered match", kTag, i);
                return true;
            }
            if (verbose) log("%s: trigger(%d) face name empty not register", kTag, i);
            return false;
        case COND_EV_FACE_AGE:
            // 255 in the rule accepts either value, and the gender is settled before the age is
            // looked at.
            if (t.gender != 255 && t.gender != gender) {
                if (verbose) log("%s: trigger(%d) gender not match", kTag, i);
                return false;
            }
            // Both ends are inclusive: with 20 to 30, ages 20 and 30 match and 31 does not. An
            // age_max left at its default of -1 matches no age, since age is never negative.
            if (t.age_min <= age && age <= t.age_max) {
                if (verbose) log("%s: trigger(%d) age in range", kTag, i);
                return true;
            }
            if (verbose) log("%s: trigger(%d) age out range", kTag, i);
            return false;
        case COND_EV_FACE_UNLIVENESS:
            if (invalid_type == 1) {
                if (verbose) log("%s: trigger(%d) unliveness matched", kTag, i);
                return true;
            }
            return false;
        case COND_EV_FACE_ANY:
            if (verbose) log("%s: trigger(%d) face recognition matched", kTag, i);
            return true;
        // Triggers of all families sit in one list, so the face walk also meets out-of-stock,
        // queue or IO triggers. They end here without a log line.
        default:
            return false;
    }
}

// Walks the rule set in order under the rules lock: every trigger that
// accept takes goes to the runner with the event fill adds; a matched stop
// trigger ends the walk. The result is the last runner's record.
template <typename Accept, typename Fill>
CondAction walk(const char* tag, RuleFamily family, Accept accept, Fill fill) {
    // Each match overwrites the previous result. If a first trigger returns a host action and a
    // second one is refused, the caller gets the second record with action_type 0, although the
    // first action was carried out.
    CondAction result = empty_action();
    // Held for the whole walk, runner calls included, so the trigger list cannot be replaced under
    // the loop. The mutex is recursive, so code reached from the runner may take the rules lock
    // again on this thread.
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    for (const CondTrigger& t : rule_set().triggers) {
        if (!accept(t)) continue;
        // The match starts without its event; fill then stores a pointer to a record or local of
        // the calling test. That pointer is good only until the walk returns, so a runner that
        // starts a job has to copy what it needs first.
        MatchedAction m = match_of(t, family);
        fill(m);
        result = run_action(m);
        // Tested after the run, so a stop trigger still carries out its own action. A stop trigger
        // that accept turned down does not end the walk.
        if (t.stop) {
            log("%s: trigger(%d) is stop trigger", tag, t.index);
            break;
        }
    }
    return result;
}

// A gate in front of the rule set: an id outside this list fires nothing, even when a trigger
// names it or accepts every event. A new event id needs a case here as well as a rule.
bool evaluated_system_event(int32_t id) {
    switch (id) {
        case 104:
        case 201:
        case 202:
        case 301:
        case 302:
        case 501:
        case 502:
            return true;
        default:
            return false;
    }
}

}  // namespace

CondAction tlx_cond_test_internal(const char* face_uuid, uint16_t cam_idx, uint16_t age,
                                  uint16_t gender, uint8_t invalid_type,
                                  const std::string& snapshot_path, const FaceExtraData* identity) {
    if (no_rules(kTag)) return empty_action();
    // This has to come before the assignment to ev.face_uuid, because building a std::string from
    // a null pointer is undefined.
    if (face_uuid == nullptr) {
        log("%s: face_uuid is null", kTag);
        return empty_action();
    }
    log("%s: face_uuid(%s), cam_idx(%d), snapshot_path(%s) invalid_type(%d)", kTag, face_uuid,
        cam_idx, snapshot_path.c_str(), invalid_type);
    // The event lives on this stack frame. The matched action points at it, which works because
    // walk calls the runner before this function returns.
    FaceRuleEvent ev;
    ev.face_uuid = face_uuid;
    ev.cam_idx = cam_idx;
    ev.snapshot_path = snapshot_path;
    // Looked up before the rules lock: the lookup takes the database lock.
    ev.identity = identity ? *identity : tlx_query_face_extra_data8(ev.face_uuid);
    // Read once per face, so the per-trigger lines are either all attempted or all skipped, and
    // the three name conversions below cost nothing while logging is off.
    const bool verbose = log_active();
    if (verbose)
        log("%s: group_id(%d) name(%s) id(%s) id2(%s)", kTag, ev.identity.group_id,
            utf16_to_ansi(bounded(ev.identity.name, 256)).c_str(),
            utf16_to_ansi(bounded(ev.identity.id, 256)).c_str(),
            utf16_to_ansi(bounded(ev.identity.id2, 256)).c_str());
    // The remainder keeps the shift within 0 to 31, as shifting a 32-bit value further is
    // undefined. Camera 5 tests bit 5, camera 33 tests bit 1 like camera 1, and 65535 tests bit
    // 31.
    const uint32_t bit = 1u << (cam_idx % 32);
    return walk(
        kTag, RuleFamily::face,
        [&](const CondTrigger& t) {
            // Face rules select cameras by this mask; cam_idx and camera_matches serve the alarm
            // families only.
            if ((t.cam_mask & bit) == 0) {
                if (verbose)
                    log("%s: trigger(%d) cam_mask(0x%X) not match, skip", kTag, t.index,
                        t.cam_mask);
                return false;
            }
            // A failed liveness check fires liveness rules only; any other
            // rejection (2 and above) fires nothing.
            if (invalid_type == 1 && t.event_type != COND_EV_FACE_UNLIVENESS) return false;
            if (invalid_type >= 2) return false;
            // What gets here is either a face with invalid_type 0, tested against any face rule,
            // or one with invalid_type 1 meeting a liveness rule.
            return face_matches(t, ev, age, gender, invalid_type, verbose);
        },
        [&](MatchedAction& m) { m.face = &ev; });
}

CondAction tlx_cond_test_internal(const OosCommand& rec) {
    if (trigger_count().load() <= 0) return empty_action();  // silently, unlike the others
    return walk(
        kTag, RuleFamily::oos,
        [&](const CondTrigger& t) {
            // The event type is compared first so that camera_matches writes its skip line only
            // for out-of-stock triggers, not for the rest of the list.
            if (t.event_type != COND_EV_OOS || !camera_matches(t, rec.cam_idx)) return false;
            // 2 takes both the begin and the end of an alarm; otherwise the value must equal
            // is_begin, so 1 fires for records with is_begin 1 and stays quiet for 0.
            if (t.oos_cond != 2 && t.oos_cond != rec.is_begin) {
                log("%s: trigger(%d) cond_type(%d) not match, skip", kTag, t.index, t.oos_cond);
                return false;
            }
            if (t.oos_region != 255 && t.oos_region != rec.region_idx) {
                log("%s: trigger(%d) region_idx(%d) not match, skip", kTag, t.index, t.oos_region);
                return false;
            }
            return true;
        },
        [&](MatchedAction& m) { m.oos = &rec; });
}

CondAction tlx_cond_test_internal(const QueueStatCommand& rec) {
    if (no_rules(kTag)) return empty_action();
    return walk(
        kTag, RuleFamily::queue,
        [&](const CondTrigger& t) {
            if (t.event_type != COND_EV_QUEUE || !camera_matches(t, rec.cam_idx)) return false;
            if (t.queue_idx != 255 && t.queue_idx != rec.queue_idx) return false;
            // The limit comes from the record, not from the trigger, and reaching it is enough:
            // with max_queue_length 5, a length of 5 fires and 4 does not. The checkout test below
            // compares its seconds the same way.
            if (t.queue_type == QUEUE_ALARM_LENGTH) return rec.queue_length >= rec.max_queue_length;
            if (t.queue_type == QUEUE_ALARM_CHECKOUT)
                return rec.checkout_sec >= rec.max_checkout_sec;
            // Any other queue_type needs only the camera and queue index to match, with no limit
            // compared.
            return true;
        },
        [&](MatchedAction& m) { m.queue = &rec; });
}

CondAction tlx_cond_test_internal(const SuspectCommand& rec) {
    if (no_rules(kTag)) return empty_action();
    return walk(
        kTag, RuleFamily::suspect,
        [&](const CondTrigger& t) {
            return t.event_type == COND_EV_SUSPECT && camera_matches(t, rec.cam_idx);
        },
        [&](MatchedAction& m) { m.suspect = &rec; });
}

CondAction tlx_cond_test_internal(const SysLogCommand& rec) {
    if (no_rules(kTag)) return empty_action();
    log("%s: category(%d) event(%d)", kTag, rec.category, rec.event_id);
    // Decided before walk, so events that cannot fire never wait for the rules lock.
    if (!evaluated_system_event(rec.event_id)) return empty_action();
    return walk(
        kTag, RuleFamily::system_event,
        [&](const CondTrigger& t) {
            log("%s: it->type(%d)", kTag, t.event_type);
            if (t.event_type != COND_EV_SYSTEM) return false;
            log("%s: it->system_event(%d)", kTag, t.system_event);
            // 0 stands for every event that passed the gate above. The default of -1 equals none
            // of the listed ids, so a trigger without a system_event does not fire.
            if (t.system_event != 0 && t.system_event != rec.event_id) return false;
            log("%s: begin run system event", kTag);
            return true;
        },
        [&](MatchedAction& m) { m.system_event = &rec; });
}

CondAction tlx_cond_test_io_internal(int32_t io_idx, int32_t pin_idx, int32_t is_trigger,
                                     int32_t /*reserved*/) {
    static const char* const tag = "tlx_cond_test_io_internal";
    if (no_rules(tag)) return empty_action();
    log("%s: io_idx(%d) pin_idx(%d) is_trigger(%d)", tag, io_idx, pin_idx, is_trigger);
    return walk(
        tag, RuleFamily::io,
        [&](const CondTrigger& t) {
            log("%s: it->type(%d)", tag, t.event_type);
            // is_trigger is the same for the whole walk; at 0 every trigger is turned down and the
            // result stays all zero, with just the type lines logged.
            if (t.event_type != COND_EV_IO || is_trigger == 0) return false;
            log("%s: rule pin_idx(%d)", tag, t.io_pin);
            // The input device takes no part: a rule matches its pin on any device.
            return t.io_pin == pin_idx;
        },
        [](MatchedAction&) {});
}

CondAction tlx_cond_test_wiegandbox_resp_internal(const std::string& dev_id, int32_t cam_idx,
                                                  int32_t ack_nack) {
    static const char* const tag = "tlx_cond_test_wiegandbox_resp_internal";
    if (no_rules(tag)) return empty_action();
    log("%s: dev_id(%s) ack_nack(%d)", tag, dev_id.c_str(), ack_nack);
    // Holds the answer for the runner, which reads cam_idx from it when an action asks for the
    // source camera.
    WiegandRuleEvent ev;
    ev.dev_id = dev_id;
    ev.ack_nack = ack_nack;
    ev.cam_idx = cam_idx;
    return walk(
        tag, RuleFamily::wiegand_response,
        [&](const CondTrigger& t) {
            log("%s: it->type(%d)", tag, t.event_type);
            if (t.event_type != COND_EV_WIEGAND_RESPONSE) return false;
            log("%s: it->wiegandbox_id(%s)", tag, t.wiegandbox_id.c_str());
            // An exact, case-sensitive comparison with no wildcard: one trigger serves one box.
            if (t.wiegandbox_id != dev_id) return false;
            log("%s: it->ack_nack(%d)", tag, t.ack_nack);
            // There is no value for "either answer", so reacting to both takes two triggers. The
            // default of -1 matches only an answer of -1.
            if (t.ack_nack != ack_nack) return false;
            log("%s: begin run wiegand resp", tag);
            return true;
        },
        [&](MatchedAction& m) { m.wiegand = &ev; });
}

}  // namespace tlx

using namespace tlx;

extern "C" {

// This entry point takes no event, so it walks nothing and returns the zero record even when rules
// are loaded.
TLX_API CondAction tlx_cond_test(void) {
    return empty_action();
}

TLX_API CondAction tlx_cond_test_io(int32_t io_idx, int32_t pin_idx, int32_t is_trigger,
                                    int32_t reserved) {
    // A C caller cannot handle a C++ exception, so a standard exception from the walk or a runner
    // is logged here and becomes the zero record.
    try {
        return tlx_cond_test_io_internal(io_idx, pin_idx, is_trigger, reserved);
    } catch (const std::exception& ex) {
        log("tlx_cond_test_io: fail(%s)", ex.what());
        return empty_action();
    }
}

}  // extern "C"
