// tlx_cond_check: reads a rules file with set-up's own steps, without
// installing it, and tells what it would set up in words, and every
// section, trigger or key that set-up would skip or never read, with why.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/config/ini.h"
#include "core/config/keys.h"
#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "rules/rules.h"
#include "tallyra.h"

namespace tlx {

namespace {

struct SectionKeys {
    const char* prefix;  // whole name, or the part before the number
    bool numbered;
    std::vector<std::string> keys;
};

const std::vector<SectionKeys>& rule_sections() {
    static const std::vector<SectionKeys> s = {
        {"WIEGANDBOX", false, {"count"}},
        {"WIEGANDBOX-", true, {"idx", "enable", "dev_id", "addr", "mac"}},
        {"TRIGGER", false, {"count"}},
        {"TRIGGER-",
         true,
         {"enable", "stop_trigger", "cam_idx", "cam_mask", "dev_id", "event_type", "value1",
          "value2", "value3", "action_idx"}},
        {"ACTION-", true, {"action_type", "value1", "value2", "value3"}},
        {"IOMODULE-", true, {"enable"}},
        {"SERIAL_PORT-", true, {"enable", "comport"}},
    };
    return s;
}

const SectionKeys* section_family(const std::string& name) {
    for (const SectionKeys& f : rule_sections()) {
        size_t n = strlen(f.prefix);
        if (!f.numbered) {
            if (strcasecmp(name.c_str(), f.prefix) == 0) return &f;
            continue;
        }
        if (name.size() > n && strncasecmp(name.c_str(), f.prefix, n) == 0 &&
            name.find_first_not_of("0123456789", n) == std::string::npos)
            return &f;
    }
    return nullptr;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string fmt(const char* f, int32_t n) {
    char buf[64];
    snprintf(buf, sizeof buf, f, n);
    return buf;
}

std::string camera_words(const CondTrigger& t, const IniFile& ini, const std::string& sec) {
    std::string s =
        t.cam_idx == kAllCameras ? "every camera" : "camera " + std::to_string(t.cam_idx);
    if (ini.get_int(sec.c_str(), "cam_mask", 0) > 0) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%X", t.cam_mask);
        s += std::string(" (face rules: cameras of mask ") + buf + ")";
    }
    return s;
}

std::string event_words(const CondTrigger& t) {
    switch (t.event_type) {
        case COND_EV_FACE_UNKNOWN:
            return "a face of an unknown person (group 10000)";
        case COND_EV_FACE_UUID:
            return "the face " + t.face_uuid;
        case COND_EV_FACE_GROUP:
            return "a face of group " + std::to_string(t.group_id);
        case COND_EV_FACE_REGISTERED:
            return "a face of a registered person (one with a name)";
        case COND_EV_FACE_AGE:
            return "a face aged " + std::to_string(t.age_min) + " to " + std::to_string(t.age_max) +
                   (t.gender == 255 ? std::string(", any gender")
                                    : ", gender " + std::to_string(t.gender));
        case COND_EV_FACE_UNLIVENESS:
            return "a face that failed the liveness check";
        case COND_EV_FACE_ANY:
            return "any face";
        case COND_EV_IO:
            return "IO input pin " + std::to_string(t.io_pin) + " (device " +
                   std::to_string(t.io_device) + ")";
        case COND_EV_SCHEDULE: {
            char when[96];
            if (t.schedule_freq == 0)
                snprintf(when, sizeof when, "every day at %02d:%02d", t.schedule_hour,
                         t.schedule_minute);
            else if (t.schedule_freq == 10)
                snprintf(when, sizeof when, "every week on weekday %d (0 = Sunday) at %02d:%02d",
                         t.schedule_val, t.schedule_hour, t.schedule_minute);
            else
                snprintf(when, sizeof when, "every month on day %d at %02d:%02d", t.schedule_val,
                         t.schedule_hour, t.schedule_minute);
            return std::string(when) + " (attachment " + std::to_string(t.schedule_attachment) +
                   ")";
        }
        case COND_EV_OOS:
            return std::string("an out-of-stock alarm ") +
                   (t.oos_cond == 1   ? "beginning"
                    : t.oos_cond == 0 ? "ending"
                                      : "beginning or ending") +
                   (t.oos_region == 255 ? std::string(" in any region")
                                        : " in region " + std::to_string(t.oos_region));
        case COND_EV_QUEUE:
            return std::string("a queue ") +
                   (t.queue_type == 1   ? "length alarm"
                    : t.queue_type == 2 ? "checkout-time alarm"
                                        : "alarm of either kind") +
                   (t.queue_idx == 255 ? std::string(" on any queue")
                                       : " on queue " + std::to_string(t.queue_idx));
        case COND_EV_SUSPECT:
            return "a suspect alarm";
        case COND_EV_HUMAN_COUNT:
            return std::string("today's ") +
                   (t.human_type == 0   ? "in count"
                    : t.human_type == 1 ? "out count"
                                        : "stay count") +
                   (t.human_cond == 1 ? " rising above " : " falling below ") +
                   std::to_string(t.threshold) + " (counters of device " + t.dev_id +
                   ", checked every 5 s)";
        case COND_EV_WIEGAND_RESPONSE:
            return "Wiegand box " + t.wiegandbox_id + " answering " + std::to_string(t.ack_nack);
        case COND_EV_SYSTEM:
            return t.system_event == 0 ? std::string("any supported system event")
                                       : "system event " + std::to_string(t.system_event);
        default:
            return "event type " + std::to_string(t.event_type);
    }
}

std::string message_of(const IniFile& ini, const std::string& sec, const char* key) {
    std::string v = ini.get(sec.c_str(), key, "");
    return v.empty() ? std::string() : base64_decode(v);
}

std::string action_words(const CondTrigger& t, const IniFile& ini) {
    const CondAction& a = t.action;
    const std::string sec = fmt("ACTION-%d", t.action_idx);
    const std::string host = " (asks the host)";
    switch (a.action_type) {
        case TLX_ACTION_IO_OUTPUT:
            return "set output pin " + std::to_string(a.u.param.p2) + " of IO module " +
                   std::to_string(a.u.param.p1) + " (value3 " + std::to_string(a.u.param.p3) + ")" +
                   host;
        case TLX_ACTION_SERIAL:
            return "write to serial module " + std::to_string(a.u.param.p1) + " (COM" +
                   std::to_string(a.u.param.p2) + ", data mode " + std::to_string(a.u.param.p3) +
                   ")" + host;
        case TLX_ACTION_LINE:
        case TLX_ACTION_TELEGRAM:
            return std::string(a.action_type == TLX_ACTION_LINE ? "post a LINE"
                                                                : "post a Telegram") +
                   " message to the local web application (notification " +
                   std::to_string(a.u.chat.idx) + "): \"" + message_of(ini, sec, "value2") + "\"";
        case TLX_ACTION_WIEGAND:
            return "send the face's Wiegand code to box " + t.box.dev_id + " at " + t.box.addr;
        case TLX_ACTION_FR_ON_OFF:
            return std::string("switch face recognition ") + (a.u.param.p2 ? "on" : "off") +
                   (a.u.param.p1 == kAllCameras ? std::string(" at every camera")
                                                : " at camera " + std::to_string(a.u.param.p1)) +
                   host;
        case TLX_ACTION_FR_DURATION_OFF:
            return "switch face recognition off for " + std::to_string(a.u.param.p2) + " ms" +
                   (a.u.param.p1 == kAllCameras ? std::string(" at every camera")
                                                : " at camera " + std::to_string(a.u.param.p1)) +
                   host;
        case TLX_ACTION_APP_NOTIFY:
            return "post an app notification for " + t.hash_id +
                   " to the local web application: \"" + message_of(ini, sec, "value2") + "\"";
        case TLX_ACTION_CAM_OUTPUT:
            return "set output pin " + std::to_string(a.u.param.p2) + " of camera " +
                   std::to_string(a.u.param.p1) + " (value3 " + std::to_string(a.u.param.p3) + ")" +
                   host;
        case TLX_ACTION_EMAIL:
            return "post an e-mail to the local web application: \"" + t.mail + "\"";
        default:
            return "nothing";
    }
}

struct Report {
    TlxCheckCallback cb = nullptr;
    void* ctx = nullptr;
    int32_t problems = 0;
    std::map<std::string, int32_t> lines;  // section (lower case) to its line

    int32_t line_of(const std::string& section) const {
        auto it = lines.find(lower(section));
        return it == lines.end() ? 0 : it->second;
    }
    void info(const std::string& section, const std::string& text) {
        cb(TLX_CHECK_INFO, line_of(section), text.c_str(), ctx);
    }
    void problem(int32_t line, const std::string& text) {
        ++problems;
        cb(TLX_CHECK_PROBLEM, line, text.c_str(), ctx);
    }
};

// Sections and keys set-up never reads, and lines it cannot use.
void check_lines(Report& r, const std::string& text) {
    const SectionKeys* family = nullptr;
    bool unknown_section = false;
    for (const IniLine& l : scan_ini_lines(text)) {
        if (l.kind == IniLine::section_line || l.kind == IniLine::unclosed_line) {
            r.lines.emplace(lower(l.section), l.number);
            family = section_family(l.section);
            unknown_section = family == nullptr;
            if (l.kind == IniLine::unclosed_line)
                r.problem(l.number, "section [" + l.section + " does not close (a ] is missing)");
            if (unknown_section) {
                std::vector<std::string> names;
                std::string digits = l.section.substr(
                    std::min(l.section.size(), l.section.find_first_of("0123456789")));
                for (const SectionKeys& f : rule_sections())
                    names.push_back(std::string(f.prefix) + (f.numbered ? digits : ""));
                std::string near = nearest_name(l.section, names);
                r.problem(l.number, "unknown section [" + l.section + "]" +
                                        (near.empty() ? std::string(": set-up reads nothing in it")
                                                      : "; did you mean [" + near + "]?"));
            }
        } else if (l.kind == IniLine::junk_line) {
            r.problem(l.number, "not a key=value line, a [section] or a ; comment");
        } else if (l.kind == IniLine::entry_line && family != nullptr) {
            bool known = false;
            for (const std::string& k : family->keys)
                known = known || strcasecmp(k.c_str(), l.key.c_str()) == 0;
            if (!known) {
                std::string near = nearest_name(l.key, family->keys);
                r.problem(l.number, "unknown key " + l.key + " in [" + l.section + "]" +
                                        (near.empty() ? std::string(": set-up never reads it")
                                                      : "; did you mean " + near + "?"));
            }
        } else if (l.kind == IniLine::entry_line && l.section.empty()) {
            r.problem(l.number, "key " + l.key + " stands before any [section]");
        }
    }
}

// Numbered sections the file holds beyond what the counts let set-up read.
void check_counts(Report& r, const IniFile& ini, const char* count_section, const char* prefix,
                  const char* pattern, int32_t first) {
    int32_t count = ini.get_int(count_section, "count", 0);
    std::set<int32_t> read = existing_sections(ini, prefix, pattern, first, count);
    for (const std::string& name : ini.sections()) {
        size_t n = strlen(prefix);
        if (name.size() <= n || strncasecmp(name.c_str(), prefix, n) != 0 ||
            name.find_first_not_of("0123456789", n) != std::string::npos)
            continue;
        long num = strtol(name.c_str() + n, nullptr, 10);
        if (read.count(static_cast<int32_t>(num))) continue;
        if (strcasecmp(fmt(pattern, static_cast<int32_t>(num)).c_str(), name.c_str()) != 0) {
            r.problem(r.line_of(name), "[" + name + "] is never read: its number must be written " +
                                           fmt(pattern, static_cast<int32_t>(num)));
            continue;
        }
        r.problem(r.line_of(name),
                  "[" + name + "] is never read: [" + count_section + "] count is " +
                      std::to_string(count) + ", so set-up reads " + fmt(pattern, first) +
                      (count > 1 ? " to " + fmt(pattern, first + count - 1) : std::string()) +
                      (count <= 0 ? std::string(" - none") : std::string()));
    }
}

}  // namespace

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_cond_check(const char* ini_path, TlxCheckCallback cb, void* ctx,
                               int32_t* skipped) {
    if (skipped) *skipped = 0;
    if (ini_path == nullptr || cb == nullptr) return TLX_ERR_INVALID_ARG;
    try {
        const std::string path = ansi_to_utf8(ini_path);
        IniFile ini;
        if (!ini.load(path)) return TLX_ERR_INVALID_ARG;
        Report r;
        r.cb = cb;
        r.ctx = ctx;
        check_lines(r, read_whole_file(path));
        check_counts(r, ini, "WIEGANDBOX", "WIEGANDBOX-", "WIEGANDBOX-%02d", 1);
        check_counts(r, ini, "TRIGGER", "TRIGGER-", "TRIGGER-%d", 0);

        WiegandBoxTable boxes = read_wiegand_boxes(ini);
        for (const auto& entry : boxes) {
            const WiegandBoxInfo& b = entry.second;
            std::string sec = fmt("WIEGANDBOX-%02d", 0);
            for (int32_t n : existing_sections(ini, "WIEGANDBOX-", "WIEGANDBOX-%02d", 1,
                                               ini.get_int("WIEGANDBOX", "count", 0)))
                if (ansi_to_utf8(ini.get(fmt("WIEGANDBOX-%02d", n).c_str(), "dev_id", "")) ==
                    b.dev_id)
                    sec = fmt("WIEGANDBOX-%02d", n);
            r.info(sec, "[" + sec + "] Wiegand box " + b.dev_id + " at " + b.addr + " (MAC " +
                            b.mac + ")" +
                            (b.enable ? "" : ", disabled: actions naming it do nothing"));
        }

        int32_t count = ini.get_int("TRIGGER", "count", 0);
        std::set<int32_t> read = existing_sections(ini, "TRIGGER-", "TRIGGER-%d", 0, count);
        if (read.empty())
            r.problem(r.line_of("TRIGGER"), "no trigger is set up: [TRIGGER] count is " +
                                                std::to_string(count) +
                                                " and it names no section "
                                                "present");
        int32_t accepted = 0;
        for (int32_t n : read) {
            const std::string sec = fmt("TRIGGER-%d", n);
            CondTrigger t;
            std::string why, action_why;
            if (!read_trigger(ini, n, boxes, t, &why, &action_why)) {
                r.problem(r.line_of(sec), "[" + sec + "] skipped: " + why);
                continue;
            }
            ++accepted;
            std::string line = "[" + sec + "] when " + event_words(t) + " at " +
                               camera_words(t, ini, sec) + ": [ACTION-" +
                               std::to_string(t.action_idx) + "] " + action_words(t, ini) +
                               (t.stop ? "; then stops (later triggers are not tested)" : "");
            r.info(sec, line);
            bool matched_by_some_test =
                (t.event_type >= 0 && t.event_type <= 6) || t.event_type == COND_EV_IO ||
                t.event_type == COND_EV_SCHEDULE || t.event_type == COND_EV_OOS ||
                t.event_type == COND_EV_QUEUE || t.event_type == COND_EV_SUSPECT ||
                t.event_type == COND_EV_HUMAN_COUNT || t.event_type == COND_EV_WIEGAND_RESPONSE ||
                t.event_type == COND_EV_SYSTEM;
            RuleFamily family = t.event_type <= 6                     ? RuleFamily::face
                                : t.event_type == COND_EV_IO          ? RuleFamily::io
                                : t.event_type == COND_EV_SCHEDULE    ? RuleFamily::schedule_job
                                : t.event_type == COND_EV_OOS         ? RuleFamily::oos
                                : t.event_type == COND_EV_QUEUE       ? RuleFamily::queue
                                : t.event_type == COND_EV_SUSPECT     ? RuleFamily::suspect
                                : t.event_type == COND_EV_HUMAN_COUNT ? RuleFamily::human_count
                                : t.event_type == COND_EV_WIEGAND_RESPONSE
                                    ? RuleFamily::wiegand_response
                                    : RuleFamily::system_event;
            if (matched_by_some_test && t.action.action_type != TLX_ACTION_NONE &&
                !family_carries_out(family, t.action.action_type))
                r.problem(r.line_of(sec), "[" + sec + "] matches, but its kind of trigger cannot " +
                                              "carry out action_type " +
                                              std::to_string(t.action.action_type) +
                                              ": the engine logs the match and drops the action "
                                              "(docs/rules.md lists which actions go with which "
                                              "triggers)");
            if (!matched_by_some_test)
                r.problem(r.line_of(sec), "[" + sec + "] event_type " +
                                              std::to_string(t.event_type) +
                                              " is accepted but no event ever matches it");
            if (t.action.action_type == TLX_ACTION_NONE)
                r.problem(r.line_of(fmt("ACTION-%d", t.action_idx))
                              ? r.line_of(fmt("ACTION-%d", t.action_idx))
                              : r.line_of(sec),
                          "[" + sec + "] is set up but its action [ACTION-" +
                              std::to_string(t.action_idx) + "] does nothing: " + action_why);
        }
        std::string total = std::to_string(accepted) + " of " + std::to_string(read.size()) +
                            " triggers set up, " + std::to_string(boxes.size()) + " Wiegand boxes";
        cb(TLX_CHECK_INFO, 0, total.c_str(), ctx);
        if (skipped) *skipped = r.problems;
        return TLX_OK;
    } catch (const std::exception& ex) {
        log("tlx_cond_check: check fail(%s)", ex.what());
        return TLX_ERR_INVALID_ARG;
    }
}

}  // extern "C"
