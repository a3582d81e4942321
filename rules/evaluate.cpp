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

constexpr const char* kTag = "tlx_cond_test_internal";

CondAction empty_action() {
    CondAction a;
    memset(&a, 0, sizeof a);
    return a;
}

// The camera test of the alarm families: the trigger's camera is every
// camera or the record's.
bool camera_matches(const CondTrigger& t, int32_t cam_idx) {
    if (t.cam_idx == kAllCameras || t.cam_idx == cam_idx) return true;
    log("%s: trigger(%d) cam_idx(%d) not match, skip", kTag, t.index, t.cam_idx);
    return false;
}

// Whether a face trigger matches; logs the outcome of its own test when
// verbose (the face test runs for every face, so it checks once whether a
// line would go anywhere).
bool face_matches(const CondTrigger& t, const FaceRuleEvent& ev, uint16_t age, uint16_t gender,
                  uint8_t invalid_type, bool verbose) {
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
            if (ev.identity.name[0] != 0) {
                if (verbose) log("%s: trigger(%d) face registered match", kTag, i);
                return true;
            }
            if (verbose) log("%s: trigger(%d) face name empty not register", kTag, i);
            return false;
        case COND_EV_FACE_AGE:
            if (t.gender != 255 && t.gender != gender) {
                if (verbose) log("%s: trigger(%d) gender not match", kTag, i);
                return false;
            }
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
        default:
            return false;
    }
}

// Ends the walk after a matched stop trigger.
bool stops_walk(const char* tag, const CondTrigger& t) {
    if (!t.stop) return false;
    log("%s: trigger(%d) is stop trigger", tag, t.index);
    return true;
}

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
                                  const std::string& snapshot_path) {
    CondAction result = empty_action();
    if (trigger_count().load() <= 0) {
        log("%s: trigger count = 0, skip", kTag);
        return result;
    }
    if (face_uuid == nullptr) {
        log("%s: face_uuid is null", kTag);
        return result;
    }
    log("%s: face_uuid(%s), cam_idx(%d), snapshot_path(%s) invalid_type(%d)", kTag, face_uuid,
        cam_idx, snapshot_path.c_str(), invalid_type);
    FaceRuleEvent ev;
    ev.face_uuid = face_uuid;
    ev.cam_idx = cam_idx;
    ev.snapshot_path = snapshot_path;
    // Looked up before the rules lock: the lookup takes the database lock.
    ev.identity = tlx_query_face_extra_data8(ev.face_uuid);
    if (log_active())
        log("%s: group_id(%d) name(%s) id(%s) id2(%s)", kTag, ev.identity.group_id,
            utf16_to_ansi(bounded(ev.identity.name, 256)).c_str(),
            utf16_to_ansi(bounded(ev.identity.id, 256)).c_str(),
            utf16_to_ansi(bounded(ev.identity.id2, 256)).c_str());
    const uint32_t bit = 1u << (cam_idx % 32);
    const bool verbose = log_active();
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    for (const CondTrigger& t : rule_set().triggers) {
        if ((t.cam_mask & bit) == 0) {
            if (verbose)
                log("%s: trigger(%d) cam_mask(0x%X) not match, skip", kTag, t.index, t.cam_mask);
            continue;
        }
        // A failed liveness check fires liveness rules only; any other
        // rejection (2 and above) fires nothing.
        if (invalid_type == 1 && t.event_type != COND_EV_FACE_UNLIVENESS) continue;
        if (invalid_type >= 2) continue;
        if (!face_matches(t, ev, age, gender, invalid_type, verbose)) continue;
        MatchedAction m = match_of(t, RuleFamily::face);
        m.face = &ev;
        result = run_action(m);
        if (stops_walk(kTag, t)) break;
    }
    return result;
}

CondAction tlx_cond_test_internal(const OosCommand& rec) {
    CondAction result = empty_action();
    if (trigger_count().load() <= 0) return result;
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    for (const CondTrigger& t : rule_set().triggers) {
        if (t.event_type != COND_EV_OOS) continue;
        if (!camera_matches(t, rec.cam_idx)) continue;
        if (t.oos_cond != 2 && t.oos_cond != rec.is_begin) {
            log("%s: trigger(%d) cond_type(%d) not match, skip", kTag, t.index, t.oos_cond);
            continue;
        }
        if (t.oos_region != 255 && t.oos_region != rec.region_idx) {
            log("%s: trigger(%d) region_idx(%d) not match, skip", kTag, t.index, t.oos_region);
            continue;
        }
        MatchedAction m = match_of(t, RuleFamily::oos);
        m.oos = &rec;
        result = run_action(m);
        if (stops_walk(kTag, t)) break;
    }
    return result;
}

CondAction tlx_cond_test_internal(const QueueStatCommand& rec) {
    CondAction result = empty_action();
    if (trigger_count().load() <= 0) {
        log("%s: trigger count = 0, skip", kTag);
        return result;
    }
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    for (const CondTrigger& t : rule_set().triggers) {
        if (t.event_type != COND_EV_QUEUE) continue;
        if (!camera_matches(t, rec.cam_idx)) continue;
        if (t.queue_idx != 255 && t.queue_idx != rec.queue_idx) continue;
        if (t.queue_type == QUEUE_ALARM_LENGTH && rec.queue_length < rec.max_queue_length) continue;
        if (t.queue_type == QUEUE_ALARM_CHECKOUT && rec.checkout_sec < rec.max_checkout_sec)
            continue;
        MatchedAction m = match_of(t, RuleFamily::queue);
        m.queue = &rec;
        result = run_action(m);
        if (stops_walk(kTag, t)) break;
    }
    return result;
}

CondAction tlx_cond_test_internal(const SuspectCommand& rec) {
    CondAction result = empty_action();
    if (trigger_count().load() <= 0) {
        log("%s: trigger count = 0, skip", kTag);
        return result;
    }
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    for (const CondTrigger& t : rule_set().triggers) {
        if (t.event_type != COND_EV_SUSPECT) continue;
        if (!camera_matches(t, rec.cam_idx)) continue;
        MatchedAction m = match_of(t, RuleFamily::suspect);
        m.suspect = &rec;
        result = run_action(m);
        if (stops_walk(kTag, t)) break;
    }
    return result;
}

CondAction tlx_cond_test_internal(const SysLogCommand& rec) {
    CondAction result = empty_action();
    if (trigger_count().load() <= 0) {
        log("%s: trigger count = 0, skip", kTag);
        return result;
    }
    log("%s: category(%d) event(%d)", kTag, rec.category, rec.event_id);
    if (!evaluated_system_event(rec.event_id)) return result;
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    for (const CondTrigger& t : rule_set().triggers) {
        log("%s: it->type(%d)", kTag, t.event_type);
        if (t.event_type != COND_EV_SYSTEM) continue;
        log("%s: it->system_event(%d)", kTag, t.system_event);
        if (t.system_event != 0 && t.system_event != rec.event_id) continue;
        log("%s: begin run system event", kTag);
        MatchedAction m = match_of(t, RuleFamily::system_event);
        m.system_event = &rec;
        result = run_action(m);
        if (stops_walk(kTag, t)) break;
    }
    return result;
}

CondAction tlx_cond_test_io_internal(int32_t io_idx, int32_t pin_idx, int32_t is_trigger,
                                     int32_t /*reserved*/) {
    static const char* const tag = "tlx_cond_test_io_internal";
    CondAction result = empty_action();
    if (trigger_count().load() <= 0) {
        log("%s: trigger count = 0, skip", tag);
        return result;
    }
    log("%s: io_idx(%d) pin_idx(%d) is_trigger(%d)", tag, io_idx, pin_idx, is_trigger);
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    for (const CondTrigger& t : rule_set().triggers) {
        log("%s: it->type(%d)", tag, t.event_type);
        if (t.event_type != COND_EV_IO || is_trigger == 0) continue;
        log("%s: rule pin_idx(%d)", tag, t.io_pin);
        // The input device takes no part: a rule matches its pin on any device.
        if (t.io_pin != pin_idx) continue;
        result = run_action(match_of(t, RuleFamily::io));
        if (stops_walk(tag, t)) break;
    }
    return result;
}

CondAction tlx_cond_test_wiegandbox_resp_internal(const std::string& dev_id, int32_t cam_idx,
                                                  int32_t ack_nack) {
    static const char* const tag = "tlx_cond_test_wiegandbox_resp_internal";
    CondAction result = empty_action();
    if (trigger_count().load() <= 0) {
        log("%s: trigger count = 0, skip", tag);
        return result;
    }
    log("%s: dev_id(%s) ack_nack(%d)", tag, dev_id.c_str(), ack_nack);
    WiegandRuleEvent ev;
    ev.dev_id = dev_id;
    ev.ack_nack = ack_nack;
    ev.cam_idx = cam_idx;
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    for (const CondTrigger& t : rule_set().triggers) {
        log("%s: it->type(%d)", tag, t.event_type);
        if (t.event_type != COND_EV_WIEGAND_RESPONSE) continue;
        log("%s: it->wiegandbox_id(%s)", tag, t.wiegandbox_id.c_str());
        if (t.wiegandbox_id != dev_id) continue;
        log("%s: it->ack_nack(%d)", tag, t.ack_nack);
        if (t.ack_nack != ack_nack) continue;
        log("%s: begin run wiegand resp", tag);
        MatchedAction m = match_of(t, RuleFamily::wiegand_response);
        m.wiegand = &ev;
        result = run_action(m);
        if (stops_walk(tag, t)) break;
    }
    return result;
}

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API CondAction tlx_cond_test(void) {
    return empty_action();
}

TLX_API CondAction tlx_cond_test_io(int32_t io_idx, int32_t pin_idx, int32_t is_trigger,
                                    int32_t reserved) {
    try {
        return tlx_cond_test_io_internal(io_idx, pin_idx, is_trigger, reserved);
    } catch (const std::exception& ex) {
        log("tlx_cond_test_io: fail(%s)", ex.what());
        return empty_action();
    }
}

}  // extern "C"
