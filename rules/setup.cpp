// tlx_cond_setup: reads the rules ini file into a new rule set (Wiegand
// boxes, triggers and their actions) and swaps it in with the host callback
// under the rules lock. Also the rule set's storage, the runner registry and
// the host callback call, and the writer's rule-test steps (here, so that
// every program that can set rules up also runs them).
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/config/config.h"
#include "core/config/ini.h"
#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/common/common.h"
#include "records/face/face.h"
#include "records/face/identity.h"
#include "records/oos/oos.h"
#include "records/queue/queue.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "rules/execute.h"
#include "rules/rule_set.h"
#include "rules/rules.h"
#include "tallyra.h"

namespace tlx {
namespace {

// Has to agree with the 11 cells of each support matrix in the runners; a new type needs a cell in
// every one of them.
constexpr int32_t kActionTypeMax = 10;
constexpr size_t kMessageUnits = 256;  // 255 units and the terminator

// fmt must hold exactly one integer conversion. "WIEGANDBOX-%02d" with 3 gives "WIEGANDBOX-03",
// while "TRIGGER-%d" gives "TRIGGER-3". Names longer than 63 characters would be cut.
std::string section_name(const char* fmt, int32_t n) {
    char buf[64];
    snprintf(buf, sizeof buf, fmt, n);
    return buf;
}

}  // namespace

std::set<int32_t> existing_sections(const IniFile& ini, const char* prefix, const char* fmt,
                                    int32_t first, int32_t count) {
    std::set<int32_t> out;
    if (count <= 0) return out;
    // Summed in 64 bits, since first + count could pass the 32-bit limit when the file gives a
    // huge count. First 1 and count 3 give last = 3.
    const int64_t last = static_cast<int64_t>(first) + count - 1;
    const size_t plen = strlen(prefix);
    for (const std::string& name : ini.sections()) {
        if (strncasecmp(name.c_str(), prefix, plen) != 0) continue;
        const char* digits = name.c_str() + plen;
        // The first character has to be a digit because strtoll would also accept a sign or a
        // space. At most ten characters are let through, so the number can't overflow a long long.
        if (*digits < '0' || *digits > '9' || strlen(digits) > 10) continue;
        // strtoll stops at the first non-digit, so "7x" also reads as 7. Writing the number back
        // through fmt and comparing names, further down, weeds such sections out, and badly padded
        // ones too: "TRIGGER-07" becomes "TRIGGER-7" and "WIEGANDBOX-1" becomes "WIEGANDBOX-01",
        // neither of which matches.
        long long n = strtoll(digits, nullptr, 10);
        if (n < first || n > last) continue;
        // Names match case-insensitively, as every other section lookup does.
        if (strcasecmp(section_name(fmt, static_cast<int32_t>(n)).c_str(), name.c_str()) != 0)
            continue;
        // The set sorts the numbers, which fixes the order in which triggers are read, and it
        // folds names that differ only in case into one entry.
        out.insert(static_cast<int32_t>(n));
    }
    return out;
}

namespace {

// For values used as text: the ini bytes are taken as ANSI and turned into UTF-8. Base64 values
// are read without it.
std::string text_of(const IniFile& ini, const std::string& sec, const char* key) {
    return ansi_to_utf8(ini.get(sec.c_str(), key, ""));
}

}  // namespace

WiegandBoxTable read_wiegand_boxes(const IniFile& ini) {
    WiegandBoxTable boxes;
    int32_t count = ini.get_int("WIEGANDBOX", "count", 0);
    // Boxes are numbered from 1, triggers from 0, so a count of 2 covers 01 and 02 here.
    for (int32_t n : existing_sections(ini, "WIEGANDBOX-", "WIEGANDBOX-%02d", 1, count)) {
        std::string sec = section_name("WIEGANDBOX-%02d", n);
        WiegandBoxInfo box;
        box.idx = ini.get_int(sec.c_str(), "idx", 0);
        box.enable = ini.get_int(sec.c_str(), "enable", 0);
        box.dev_id = text_of(ini, sec, "dev_id");
        box.addr = text_of(ini, sec, "addr");
        box.mac = text_of(ini, sec, "mac");
        // Disabled boxes are stored as well; get_action_obj checks enable when an action names
        // one.
        boxes[box.dev_id] = box;
    }
    return boxes;
}

namespace {

// Cameras 0 to 31 match the 32 bits of a trigger's camera mask; 65535 means every camera.
bool valid_camera(int32_t cam) {
    return cam == kAllCameras || (cam >= 0 && cam <= 31);
}

// A Base64 message into a UTF-16 field; false when it decodes to nothing.
bool put_message(tlx_wchar* field, const std::string& encoded) {
    std::string text = encoded.empty() ? std::string() : base64_decode(encoded);
    // On failure the field is left untouched.
    if (text.empty()) return false;
    put_field16(field, kMessageUnits, text);
    return true;
}

// Callers that don't want a reason pass null, as set-up does, so the sites below needn't check.
void because(std::string* why, const std::string& reason) {
    if (why != nullptr) *why = reason;
}

}  // namespace

// The record starts all zero, and action_type is written only after the checks of its case, so an
// early return hands back type 0, "none". Texts that belong beside the record leave through text,
// and the box through box.
CondAction get_action_obj(const IniFile& ini, int32_t n, const WiegandBoxTable& boxes,
                          std::string* text, WiegandBoxInfo* box, std::string* why) {
    const std::string sec = section_name("ACTION-%d", n);
    const char* s = sec.c_str();
    CondAction a = empty_action();
    // A missing section reads as type 0 too and ends in the "none" case.
    const int32_t type = ini.get_int(s, "action_type", 0);
    if (type < 0 || type > kActionTypeMax) {
        log("get_action_obj: Action (%s) has invalid action type(%d)", s, type);
        because(why, "action_type " + std::to_string(type) + " is not 0 to 10");
        return a;
    }
    switch (type) {
        case TLX_ACTION_NONE:
            log("get_action_obj: Action (%s) action none", s);
            // The ini lookup can't tell an absent section from an explicit 0, so has_section is
            // asked to give the right reason.
            because(why,
                    ini.has_section(s) ? "action_type is 0 (none)" : "there is no [" + sec + "]");
            return a;
        case TLX_ACTION_IO_OUTPUT: {
            // The default of -1 makes a missing key fail the same test as a negative one. value3
            // is optional and defaults to 0.
            int32_t v1 = ini.get_int(s, "value1", -1);
            int32_t v2 = ini.get_int(s, "value2", -1);
            int32_t v3 = ini.get_int(s, "value3", 0);
            if (v1 < 0) {
                log("get_action_obj: Action (%s) value1 invalid", s);
                because(why, "value1 (the IO module) is missing or negative");
                return a;
            }
            if (v2 < 0) {
                log("get_action_obj: Action (%s) value2 invalid", s);
                because(why, "value2 (the output pin) is missing or negative");
                return a;
            }
            // The module number is padded to two digits: value1 = 1 looks at [IOMODULE-01]. An
            // action on a module that isn't enabled comes out empty.
            std::string mod = section_name("IOMODULE-%02d", v1);
            if (ini.get_int(mod.c_str(), "enable", 0) != 1) {
                log("get_action_obj: Action (%s), IO Module(%s) not enable, skip", s, mod.c_str());
                because(why, "[" + mod + "] enable is not 1");
                return a;
            }
            a.action_type = type;
            a.u.param.p1 = v1;
            a.u.param.p2 = v2;
            a.u.param.p3 = v3;
            log("get_action_obj: Action (%s), IO Module(%s) out pin(%d)", s, mod.c_str(), v2);
            return a;
        }
        case TLX_ACTION_SERIAL: {
            int32_t v1 = ini.get_int(s, "value1", -1);
            int32_t mode = ini.get_int(s, "value2", -1);
            if (v1 < 0) {
                log("get_action_obj: Action (%s) value1 invalid", s);
                because(why, "value1 (the serial module) is missing or negative");
                return a;
            }
            // These are the modes fill_serial_data knows; the face test's runner acts on the
            // number later.
            if (mode < 0 || mode > 3) {
                log("get_action_obj: Action (%s) value2 invalid", s);
                because(why, "value2 (the data mode) is not 0 to 3");
                return a;
            }
            std::string mod = section_name("SERIAL_PORT-%02d", v1);
            if (ini.get_int(mod.c_str(), "enable", 0) != 1) {
                log("get_action_obj: Action (%s), Serial Module(%s) not enable, skip", s,
                    mod.c_str());
                because(why, "[" + mod + "] enable is not 1");
                return a;
            }
            // The port comes from the module's section and not from the action, so changing a
            // module's port moves every action that uses it.
            int32_t com = ini.get_int(mod.c_str(), "comport", 0);
            if (com <= 0) {
                log("get_action_obj: Serial Module(%s) comport(%d) invalid", mod.c_str(), com);
                because(why, "[" + mod + "] comport is missing or not positive");
                return a;
            }
            a.action_type = type;
            a.u.param.p1 = v1;
            // The parameters don't follow the order of the keys: p2 is the port looked up above,
            // and value2, the mode, goes to p3, where fill_serial_data reads it.
            a.u.param.p2 = com;
            a.u.param.p3 = mode;
            return a;
        }
        case TLX_ACTION_LINE:
        case TLX_ACTION_TELEGRAM: {
            int32_t v1 = ini.get_int(s, "value1", -1);
            if (v1 < 0) {
                log("get_action_obj: Action (%s) value1 invalid", s);
                because(why, "value1 (the notification index) is missing or negative");
                return a;
            }
            // A chat action needs a message, so an empty one is refused here. The app notification
            // below accepts an empty text.
            if (!put_message(a.u.chat.msg, ini.get(s, "value2", ""))) {
                log("get_action_obj: Action (%s) value2 empty", s);
                because(why, "value2 (the Base64 message) is empty or not Base64");
                return empty_action();
            }
            a.action_type = type;
            a.u.chat.idx = v1;
            return a;
        }
        case TLX_ACTION_WIEGAND: {
            auto it = boxes.find(text_of(ini, sec, "value1"));
            // An unknown id and a disabled box end the same way, with an empty action.
            if (it == boxes.end() || it->second.enable == 0) {
                because(why, "value1 names no enabled [WIEGANDBOX-nn] (dev_id " +
                                 text_of(ini, sec, "value1") + ")");
                return a;
            }
            a.action_type = type;
            put_field(a.u.wiegand.dev_id, sizeof a.u.wiegand.dev_id, it->second.dev_id);
            put_field(a.u.wiegand.addr, sizeof a.u.wiegand.addr, it->second.addr);
            put_field(a.u.wiegand.mac, sizeof a.u.wiegand.mac, it->second.mac);
            // The caller gets the whole table entry beside the record. match_of takes the id,
            // address and MAC from that entry and not from the fields of the record.
            if (box != nullptr) *box = it->second;
            return a;
        }
        case TLX_ACTION_FR_ON_OFF:
        case TLX_ACTION_FR_DURATION_OFF: {
            int32_t cam = ini.get_int(s, "value1", -1);
            int32_t v2 = ini.get_int(s, "value2", -1);
            if (!valid_camera(cam)) {
                because(why, "value1 (the camera) is not 0 to 31 or 65535");
                return a;
            }
            // The lower limit depends on the type: 0 is a valid "off" for type 5, but a duration
            // has to be at least 1 ms.
            if (type == TLX_ACTION_FR_ON_OFF ? v2 < 0 : v2 < 1) {
                because(why, type == TLX_ACTION_FR_ON_OFF
                                 ? "value2 (1 on, 0 off) is missing or negative"
                                 : "value2 (the off time in ms) is missing or below 1");
                return a;
            }
            a.action_type = type;
            a.u.param.p1 = cam;
            // For type 5 any non-zero value becomes 1, so 7 means "on". For type 6 the
            // milliseconds are kept, so 5000 stays 5000.
            a.u.param.p2 = type == TLX_ACTION_FR_ON_OFF ? (v2 != 0 ? 1 : 0) : v2;
            return a;
        }
        case TLX_ACTION_APP_NOTIFY: {
            std::string hash = text_of(ini, sec, "value1");
            if (hash.empty()) {
                log("get_action_obj: Action (%s) value1 invalid", s);
                because(why, "value1 (the hash id) is empty");
                return a;
            }
            std::string encoded = ini.get(s, "value2", "");
            std::string msg = encoded.empty() ? std::string() : base64_decode(encoded);
            // No message at all is fine, but one that is present and decodes to nothing is
            // refused.
            if (!encoded.empty() && msg.empty()) {
                log("get_action_obj: Action (%s) value2 empty", s);
                because(why, "value2 (the Base64 message) is not Base64");
                return a;
            }
            log("get_action_obj: Action (%s) value1(%s) value2(%s)", s, hash.c_str(), msg.c_str());
            a.action_type = type;
            put_field16(a.u.app.msg, kMessageUnits, msg);
            // The hash id has no place in the record; read_trigger keeps it in the trigger.
            if (text != nullptr) *text = hash;
            return a;
        }
        case TLX_ACTION_CAM_OUTPUT: {
            int32_t cam = ini.get_int(s, "value1", -1);
            int32_t pin = ini.get_int(s, "value2", -1);
            int32_t v3 = ini.get_int(s, "value3", 0);
            // There is no upper limit, unlike types 5 and 6: 255 has to get through, because the
            // Wiegand-response runner replaces it by the source camera.
            if (cam < 0) {
                log("get_action_obj: Action (%s) value1 invalid", s);
                because(why, "value1 (the camera) is missing or negative");
                return a;
            }
            if (pin < 0) {
                log("get_action_obj: Action (%s) value2 invalid", s);
                because(why, "value2 (the output pin) is missing or negative");
                return a;
            }
            log("get_action_obj: Action (%s), cam_idx(%d) out_pin(%d)", s, cam, pin);
            a.action_type = type;
            a.u.param.p1 = cam;
            a.u.param.p2 = pin;
            a.u.param.p3 = v3;
            return a;
        }
        case TLX_ACTION_EMAIL:
            a.action_type = type;
            // The value is Base64 in the file and leaves decoded through text; the record itself
            // carries just the type.
            if (text != nullptr) *text = base64_decode(ini.get(s, "value1", ""));
            return a;
        default:
            return a;
    }
}

// Fills t as it goes, so after false it may be half filled and the caller has to drop it, as
// set-up does. Sections are refused for a missing enable, camera, event type range, schedule value
// or action index; an action that comes out empty does not refuse the trigger.
bool read_trigger(const IniFile& ini, int32_t n, const WiegandBoxTable& boxes, CondTrigger& t,
                  std::string* why, std::string* action_why) {
    const std::string sec = section_name("TRIGGER-%d", n);
    const char* s = sec.c_str();
    if (ini.get_int(s, "enable", 0) == 0) {
        log("tlx_cond_setup: trigger (%s) not enable, skip", s);
        because(why, "enable is not set (enable=1 turns it on)");
        return false;
    }
    t.index = n;
    t.stop = ini.get_int(s, "stop_trigger", 0) != 0;
    t.cam_idx = ini.get_int(s, "cam_idx", -1);
    if (t.cam_idx < 0) {
        log("tlx_cond_setup: trigger (%s) cam_idx(%d) invalid", s, t.cam_idx);
        because(why, "cam_idx is missing or negative (0 to 31, 65535 every camera)");
        return false;
    }
    // A positive cam_mask wins over cam_idx. Otherwise 65535 sets all 32 bits and a single camera
    // sets its own, so camera 3 gives 8. The remainder keeps the shift below 32, as a larger one
    // is undefined.
    int32_t mask = ini.get_int(s, "cam_mask", 0);
    if (mask > 0)
        t.cam_mask = static_cast<uint32_t>(mask);
    else if (t.cam_idx == kAllCameras)
        t.cam_mask = 0xFFFFFFFFu;
    else
        t.cam_mask = 1u << (t.cam_idx % 32);
    t.dev_id = ansi_to_utf8(ini.get(s, "dev_id", "00000000-0000-0000-0000-000000000000"));
    // A missing key reads as 0, the unknown-face event, although a fresh CondTrigger starts with
    // 1002, outside the accepted range.
    t.event_type = ini.get_int(s, "event_type", 0);
    if (t.event_type < 0 || t.event_type > 1001) {
        log("tlx_cond_setup: trigger (%s) ev_type(%d) invalid", s, t.event_type);
        because(why, "event_type " + std::to_string(t.event_type) + " is not 0 to 1001");
        return false;
    }
    log("tlx_cond_setup: trigger (%s) ev_type(%d)", s, t.event_type);
    // Each case reads value1 to value3 with its own meaning. Types without a case use no values
    // and keep the defaults of CondTrigger.
    switch (t.event_type) {
        case COND_EV_FACE_UUID:
            t.face_uuid = text_of(ini, sec, "value1");
            log("tlx_cond_setup: trigger (%s) by face_uuid(%s)", s, t.face_uuid.c_str());
            break;
        case COND_EV_FACE_GROUP:
            t.group_id = ini.get_int(s, "value1", -2);
            log("tlx_cond_setup: trigger (%s) by group_id(%d)", s, t.group_id);
            break;
        case COND_EV_FACE_AGE:
            t.age_min = ini.get_int(s, "value1", -1);
            t.age_max = ini.get_int(s, "value2", -1);
            t.gender = ini.get_int(s, "value3", 255);
            log("tlx_cond_setup: trigger (%s) by age_min(%d) age_max(%d) gender(%d)", s, t.age_min,
                t.age_max, t.gender);
            break;
        case COND_EV_IO:
            t.io_device = ini.get_int(s, "value1", -1);
            t.io_pin = ini.get_int(s, "value2", -1);
            log("tlx_cond_setup: trigger (%s) by io device(%d) pin(%d)", s, t.io_device, t.io_pin);
            break;
        case COND_EV_SCHEDULE: {
            int32_t v1 = ini.get_int(s, "value1", -1);
            int32_t v2 = ini.get_int(s, "value2", -1);
            int32_t v3 = ini.get_int(s, "value3", -1);
            log("tlx_cond_setup: [SCHE] value1(%d) value2(%d) value3(%d)", v1, v2, v3);
            // -1 is the default of all three, so this catches missing keys before any of them is
            // taken apart.
            if (v1 == -1 || v2 == -1 || v3 == -1) {
                because(why,
                        "a schedule needs value1 (when), value2 (HHMM) and value3 "
                        "(attachment)");
                return false;
            }
            // value1 packs the frequency and the day. 0 is daily; 13 gives frequency 10 and value
            // 3; 115 gives frequency 100 and value 15. The test for 100 has to come before the one
            // for 10, or monthly values would be taken as weekly. 1 to 9 match no branch and are
            // refused.
            if (v1 == 0) {
                t.schedule_freq = 0;
                t.schedule_val = 0;
            } else if (v1 >= 100) {
                t.schedule_freq = 100;
                t.schedule_val = v1 % 100;
            } else if (v1 >= 10) {
                t.schedule_freq = 10;
                t.schedule_val = v1 % 10;
            } else {
                because(why, "schedule value1 " + std::to_string(v1) +
                                 " is no frequency (0 daily, 10-16 weekly, 101-131 monthly)");
                return false;
            }
            // The time is one number, HHMM: 1830 splits into 18 and 30, and 905 into 9 and 5.
            t.schedule_hour = v2 / 100;
            t.schedule_minute = v2 % 100;
            t.schedule_attachment = v3;
            log("tlx_cond_setup: [SCHE]trigger (%s) schedule job Freq(%d) Time(%d:%d) "
                "Attachment(%d)",
                s, t.schedule_freq, t.schedule_hour, t.schedule_minute, t.schedule_attachment);
            break;
        }
        case COND_EV_OOS:
            t.oos_cond = ini.get_int(s, "value1", 2);
            t.oos_region = ini.get_int(s, "value2", 255);
            log("tlx_cond_setup: trigger (%s) out of stock cond(%d) region(%d)", s, t.oos_cond,
                t.oos_region);
            break;
        case COND_EV_QUEUE:
            t.queue_type = ini.get_int(s, "value1", 0);
            t.queue_idx = ini.get_int(s, "value2", 255);
            log("tlx_cond_setup: trigger (%s) Queue Alarm type(%d) queue idx(%d)", s, t.queue_type,
                t.queue_idx);
            break;
        case COND_EV_HUMAN_COUNT:
            t.human_type = ini.get_int(s, "value1", 0);
            t.threshold = ini.get_int(s, "value2", 999);
            t.human_cond = ini.get_int(s, "value3", 0);
            log("tlx_cond_setup: trigger (%s) Human type(%d) threshold(%d) cond(%d)", s,
                t.human_type, t.threshold, t.human_cond);
            break;
        case COND_EV_WIEGAND_RESPONSE:
            t.wiegandbox_id = text_of(ini, sec, "value1");
            t.ack_nack = ini.get_int(s, "value2", -1);
            log("tlx_cond_setup: trigger (%s) by wiegandbox(%s) ack_nack(%d)", s,
                t.wiegandbox_id.c_str(), t.ack_nack);
            break;
        case COND_EV_SYSTEM:
            t.system_event = ini.get_int(s, "value1", -1);
            log("tlx_cond_setup: trigger (%s) by system event(%d)", s, t.system_event);
            break;
        default:
            break;
    }
    t.action_idx = ini.get_int(s, "action_idx", -2);
    if (t.action_idx < 0) {
        log("tlx_cond_setup: trigger (%s) has invalid action_idx(%d)", s, t.action_idx);
        because(why, "action_idx is missing or negative");
        return false;
    }
    std::string text;
    // The trigger is kept even if the action comes out empty: it still matches and is counted, and
    // the runner then treats it as "none".
    t.action = get_action_obj(ini, t.action_idx, boxes, &text, &t.box, action_why);
    // text holds a hash id or a mail text depending on the type, so it is stored by type. For the
    // app notification the record also gets the action and event numbers, which build_notify
    // copies into the message.
    if (t.action.action_type == TLX_ACTION_APP_NOTIFY) {
        t.hash_id = text;
        t.action.u.app.action_idx = t.action_idx;
        t.action.u.app.event_type = t.event_type;
    } else if (t.action.action_type == TLX_ACTION_EMAIL) {
        t.mail = text;
    }
    log("tlx_cond_setup: Add trigger (%s)", s);
    return true;
}

namespace {

// The writer's follow-up steps for the engine's own records; their results
// are discarded.
const bool g_wired = [] {
    // The initialiser of a constant runs this while the program or library loads, so the hooks are
    // in place without a call from anyone. Records that arrive before the first set-up find a
    // trigger count of 0.
    face_consumers().rule_test = [](const FaceRecordCommand& c) {
        tlx_cond_test_internal(c.face_uuid.c_str(), c.cam_idx, c.age, c.gender, c.invalid_type,
                               c.snapshot_path, c.identity_fetched ? &c.identity : nullptr);
    };
    face_consumers().identity_wanted = [](const FaceRecordCommand&) {
        // Spares the writer the identity lookup while there is no trigger that could use it.
        return trigger_count().load() > 0;
    };
    oos_follow_ups().rule_test = [](const OosCommand& c) { tlx_cond_test_internal(c); };
    queue_stat_follow_ups().rule_test = [](const QueueStatCommand& c) {
        tlx_cond_test_internal(c);
    };
    suspect_follow_ups().rule_test = [](const SuspectCommand& c) { tlx_cond_test_internal(c); };
    sys_log_follow_ups().rule_test = [](const SysLogCommand& c) { tlx_cond_test_internal(c); };
    return true;
}();

}  // namespace

RuleSet& rule_set() {
    // Created on first use, which C++ makes thread-safe, so it also works for calls made while
    // other static objects are still being set up.
    static auto* rules = new RuleSet;
    return *rules;
}

std::atomic<int32_t>& trigger_count() {
    static auto* count = new std::atomic<int32_t>(0);
    return *count;
}

// Recursive because the lock is taken again further down the same call: a test holds it while the
// runner runs, and call_host_callback locks it once more.
std::recursive_mutex& rules_lock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

// Hands out a copy, so the caller can go through it without the lock while a new set-up swaps the
// list.
std::vector<CondTrigger> rule_triggers() {
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    return rule_set().triggers;
}

int32_t rule_trigger_count() {
    return trigger_count().load();
}

std::vector<WiegandBoxInfo> wiegand_boxes() {
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    std::vector<WiegandBoxInfo> out;
    // The order is that of the map, by device id, and not the order of the sections in the file.
    for (const auto& entry : rule_set().boxes) out.push_back(entry.second);
    return out;
}

// The names that open the log lines of each family, used by the default runner in run_action_with
// and by run_matched_action.
const char* rule_runner_tag(RuleFamily family) {
    switch (family) {
        case RuleFamily::face:
            return "tlx_cond_run";
        case RuleFamily::oos:
            return "tlx_cond_run_oos";
        case RuleFamily::queue:
            return "tlx_cond_run_queue";
        case RuleFamily::suspect:
            return "tlx_cond_run_suspect";
        case RuleFamily::human_count:
            return "tlx_cond_run_human";
        case RuleFamily::io:
            return "tlx_cond_run_io";
        case RuleFamily::wiegand_response:
            return "tlx_cond_run_wiegand";
        case RuleFamily::system_event:
            return "tlx_cond_run_system_event";
        case RuleFamily::schedule_job:
            return "tlx_cond_run_job";
    }
    return "tlx_cond_run";
}

CondAction empty_action() {
    CondAction a;
    // memset clears the whole union and the padding too, whichever member is used later.
    memset(&a, 0, sizeof a);
    return a;
}

bool no_rules(const char* tag) {
    // Reads the atomic and not the list, whose size may only be read under the lock. A set-up that
    // finishes right after this check counts from the next event on.
    if (trigger_count().load() > 0) return false;
    log("%s: trigger count = 0, skip", tag);
    return true;
}

namespace {

// Matches found by each family's test since the process started (tlx_stats).
constexpr int kFamilies = static_cast<int>(RuleFamily::schedule_job) + 1;
// schedule_job has to remain the last family, since kFamilies is derived from it. This keeps the
// loop of the stats source inside the public array.
static_assert(kFamilies <= TLX_STATS_RULE_FAMILIES, "every family has a slot");
// The families index the public counters directly, so reordering either list without the other
// would report matches under the wrong name; this turns that into a build error.
static_assert(static_cast<int>(RuleFamily::face) == TLX_RULES_FACE &&
                  static_cast<int>(RuleFamily::oos) == TLX_RULES_OOS &&
                  static_cast<int>(RuleFamily::queue) == TLX_RULES_QUEUE &&
                  static_cast<int>(RuleFamily::suspect) == TLX_RULES_SUSPECT &&
                  static_cast<int>(RuleFamily::human_count) == TLX_RULES_HUMAN_COUNT &&
                  static_cast<int>(RuleFamily::io) == TLX_RULES_IO &&
                  static_cast<int>(RuleFamily::wiegand_response) == TLX_RULES_WIEGAND_RESPONSE &&
                  static_cast<int>(RuleFamily::system_event) == TLX_RULES_SYSTEM_EVENT &&
                  static_cast<int>(RuleFamily::schedule_job) == TLX_RULES_SCHEDULE_JOB,
              "the public family indexes are the rule families");
// Atomic because the stats source reads the counters without the rules lock while tests add to
// them.
std::atomic<int64_t> g_matches[kFamilies] = {};

[[maybe_unused]] const bool kStatsRegistered = [] {
    register_stats_source([](TlxStats& out) {
        // Each counter is read on its own, so the numbers of different families may be from
        // slightly different moments.
        for (int f = 0; f < kFamilies; ++f) out.rule_matches[f] = g_matches[f].load();
    });
    return true;
}();

}  // namespace

// Also counts the match, so it should be called once per match and not just to look at a trigger.
// The trigger's data is copied; the caller adds the pointer to its event.
MatchedAction match_of(const CondTrigger& t, RuleFamily family) {
    int f = static_cast<int>(family);
    if (f >= 0 && f < kFamilies) ++g_matches[f];
    MatchedAction m;
    m.family = family;
    m.action = t.action;
    m.trigger_index = t.index;
    m.action_index = t.action_idx;
    m.event_type = t.event_type;
    m.hash_id = t.hash_id;
    m.mail = t.mail;
    // The box is set only for type 4, so for other actions the Wiegand fields stay empty.
    if (t.action.action_type == TLX_ACTION_WIEGAND) {
        m.wiegand_dev_id = t.box.dev_id;
        m.wiegand_addr = t.box.addr;
        m.wiegand_mac = t.box.mac;
    }
    m.schedule_freq = t.schedule_freq;
    m.schedule_attachment = t.schedule_attachment;
    return m;
}

CondAction run_action_with(const ActionRunner& runner, const MatchedAction& match) {
    // Without a runner the match is just logged and the record comes back as configured; the host
    // callback isn't called on this path.
    if (runner) return runner(match);
    log("%s: trigger(%d) action(%d) action_type(%d) matched", rule_runner_tag(match.family),
        match.trigger_index, match.action_index, match.action.action_type);
    return match.action;
}

CondAction run_action(const MatchedAction& match) {
    // Uses the runner in place, without copying it, which is why the caller has to hold the lock.
    return run_action_with(rule_set().runner, match);
}

ActionRunner current_action_runner() {
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    // Returned by value, so a schedule job can go on using it after the lock is released, even if
    // another runner is registered meanwhile.
    return rule_set().runner;
}

void set_action_runner(ActionRunner runner) {
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    rule_set().runner = std::move(runner);
}

bool call_host_callback(const CondAction& action) {
    // Held through the whole callback, so a set-up on another thread can't exchange the function
    // or its context while the host is inside it.
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    const RuleSet& rules = rule_set();
    if (rules.callback == nullptr) return false;
    // Lives until the callback has returned; tlx_cond_setup asks in_host_callback() to recognise a
    // call from within it.
    HostCallbackScope scope;
    rules.callback(&action, rules.callback_ctx);
    return true;
}

bool host_callback_registered() {
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    return rule_set().callback != nullptr;
}

}  // namespace tlx

using namespace tlx;

extern "C" {

// Returns 0 when the new set is in force, 2 when the file can't be loaded or an exception occurs,
// and -1 when refused. Locks are taken in one order, set-up mutex first and rules lock second.
TLX_API int32_t tlx_cond_setup(const char* ini_path, CondActionCallback cb_func, void* cb_ctx) {
    log("tlx_cond_setup: ini_path(%s) cb_func(%p) cb_ctx(%p)", ini_path ? ini_path : "(null)",
        reinterpret_cast<void*>(cb_func), cb_ctx);
    // The callback's thread already holds the rules lock, and the lock is recursive, so a set-up
    // from there could replace the trigger list while the test is still walking it. It could also
    // wait for the set-up mutex while its holder waits for the rules lock.
    if (in_host_callback()) {
        log("tlx_cond_setup: called from inside the action callback, refused");
        return -1;
    }
    // This is a C interface, so standard exceptions are caught here and turned into a return code.
    try {
        // One set-up at a time, so the last call's file is the one in force.
        static std::mutex setup_mu;
        std::lock_guard<std::mutex> setup_lock(setup_mu);
        tlx_load_config_ini();
        // The file is read and the new set built before the rules lock is
        // taken, so rule tests wait only for the swap.
        IniFile ini;
        // A failed load leaves the earlier triggers and callback as they were, and the runner and
        // monitor are started all the same.
        if (ini_path == nullptr || !ini.load(ansi_to_utf8(ini_path))) {
            log("tlx_cond_setup: load ini(%s) fail", ini_path ? ini_path : "(null)");
            start_action_execution();
            return 2;
        }
        RuleSet next;
        // Boxes come before triggers, because a type 4 action looks its box up in this table.
        next.boxes = read_wiegand_boxes(ini);
        int32_t count = ini.get_int("TRIGGER", "count", 0);
        log("tlx_cond_setup: trigger count(%d)", count);
        // Numbers start at 0: a count of 3 covers TRIGGER-0 to TRIGGER-2, and gaps are simply
        // passed over.
        for (int32_t n : existing_sections(ini, "TRIGGER-", "TRIGGER-%d", 0, count)) {
            CondTrigger t;
            // Skipped sections leave no hole, so a position in the list isn't the trigger's
            // number; t.index holds that.
            if (read_trigger(ini, n, next.boxes, t)) next.triggers.push_back(std::move(t));
        }
        std::lock_guard<std::recursive_mutex> lock(rules_lock());
        RuleSet& rules = rule_set();
        // The members are moved one by one and the runner is left out, so a registered runner
        // survives a new set-up. Callback and context change under the same lock as the triggers,
        // so a test never sees a new list with an old callback.
        rules.boxes = std::move(next.boxes);
        rules.triggers = std::move(next.triggers);
        rules.callback = cb_func;
        rules.callback_ctx = cb_ctx;
        // Stored after the list is in place. Tests that see a count above 0 then take the rules
        // lock and so wait until the swap is complete.
        trigger_count().store(static_cast<int32_t>(rules.triggers.size()));
        // The runners and the monitor thread, from the first set-up until the
        // library is unloaded. Started under the rules lock, after the swap,
        // so the monitor's first pass (the boxes' first check) sees this set.
        start_action_execution();
        return 0;
    } catch (const std::exception& ex) {
        // An exception while the file is read or the new set is built comes before the swap, so
        // the set in force stays unchanged.
        log("tlx_cond_setup: set-up fail(%s)", ex.what());
        return 2;
    }
}

}  // extern "C"
