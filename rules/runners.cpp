// The action runners, one per rule family. Each takes the matched trigger's
// action and its event and, as the family's support matrix says, hands the
// action to the host callback, starts a notification, Wiegand or export job,
// or refuses it with a log line. They run on the rule test's thread under
// the rules lock, so anything that may block (a post, a box exchange) goes
// to a job of its own.
#include <cstring>
#include <mutex>

#include "core/util/util.h"
#include "records/common/common.h"
#include "records/oos/oos.h"
#include "records/queue/queue.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "rules/execute.h"
#include "rules/rule_set.h"

namespace tlx {
namespace {

// What a family does with an action type (one cell of its support matrix).
enum class Do {
    host,        // passed to the host callback
    serial,      // host, with the face's serial data filled in
    timed_on,    // host as "on" (type 5), then the switch-off timer is armed
    source_cam,  // host, camera 255 replaced by the camera the box answered for
    notify,      // a notification job
    wiegand,     // a Wiegand box message
    export_job,  // the scheduled human-count export
    refuse,      // the line, then zeroed (type 0 too: "log only")
    silent,      // zeroed without a line
};

// What the cell's line prints after the runner's tag.
enum class Arg { none, pins, type, cam, cam_on_off, word };

// Line and arg go together: log_cell passes line to snprintf as the format, so its conversions
// have to agree with the values arg selects. A pins cell needs two %d, a word cell one %s.
struct Cell {
    Do what;
    const char* line;  // nullptr: no line
    Arg arg;
};

using Matrix = Cell[11];  // by action type 0..10

// Shared cells, used by several matrices. Type 0 goes through refuse, so a match whose action is
// "none" still leaves a line in the log although nothing is carried out.
constexpr Cell kNone = {Do::refuse, "Match action none", Arg::none};
constexpr Cell kSilent = {Do::silent, nullptr, Arg::none};
constexpr Cell kHostPins = {Do::host, "Match action iobox_mod(%d) outpin(%d)", Arg::pins};
constexpr Cell kHostCam = {Do::host, "Match action cam_idx(%d) outpin(%d)", Arg::pins};
constexpr Cell kHostType = {Do::host, "Match action_type(%d)", Arg::type};

// Rows are found by position, so the order of the cells is the order of the action types and a
// cell can't be moved or left out. Types 3, 7, 9 and 10 are notifications, type 4 is the Wiegand
// message, and types 5 and 6 go to the host unchanged.
constexpr Matrix kFace = {
    kNone,
    kHostPins,
    {Do::serial, nullptr, Arg::none},
    {Do::notify, "Match action: LINE/ORVO notify", Arg::none},
    {Do::wiegand, nullptr, Arg::none},
    kHostType,
    kHostType,
    {Do::notify, "Match action: LINE/ORVO notify", Arg::none},
    kHostCam,
    {Do::notify, "Match action: LINE/ORVO notify", Arg::none},
    {Do::notify, "Match action: LINE/ORVO notify", Arg::none},
};

// Out-of-stock, queue, suspect and human-count alarms; the refusals name
// the family ("out of stock" or "queue alarm").
constexpr Matrix kAlarm = {
    kNone,
    kHostPins,
    {Do::refuse, "Match serial port but not support in %s", Arg::word},
    {Do::notify, "Match action_type(%d)", Arg::type},
    {Do::refuse, "Match wiegandbox but not support in %s", Arg::word},
    kHostType,
    kHostType,
    {Do::notify, "Match action_type(%d)", Arg::type},
    kHostCam,
    {Do::notify, "Match action_type(%d)", Arg::type},
    {Do::notify, "Match action_type(%d)", Arg::type},
};

// Type 6 is split here: timed_on gives the host an "on" at once and leaves the "off" to the timer.
// The face and alarm matrices pass the same type to the host as it stands.
constexpr Matrix kIo = {
    kNone,
    {Do::refuse, "Match action iobox_mod(%d) outpin(%d) but not support", Arg::pins},
    {Do::refuse, "Match serial port but not support in io trigger", Arg::none},
    {Do::refuse, "Match LINE but not support in io trigger", Arg::none},
    {Do::refuse, "Match wiegandbox but not support in io trigger", Arg::none},
    {Do::host, "FR_ON_OFF action, cam(%d) on_off(%d)", Arg::cam_on_off},
    {Do::timed_on, "FR_ON_DURATION_OFF action, cam(%d)", Arg::cam},
    {Do::refuse, "Match action_type(%d)", Arg::type},
    {Do::refuse, "Match action cam_idx(%d) outpin(%d) but not support", Arg::pins},
    {Do::refuse, "Match action_type(%d)", Arg::type},
    {Do::refuse, "Match LINE but not support in io trigger", Arg::none},
};

// Type 8 uses source_cam, since a box response knows which camera it belongs to, and the
// configured camera number may ask for that one.
constexpr Matrix kWiegandResponse = {
    kNone,
    kHostPins,
    {Do::refuse, "Match serial port but not support in wiegand-resp trigger", Arg::none},
    {Do::refuse, "Match LINE but not support in wiegand-resp trigger", Arg::none},
    {Do::refuse, "Match wiegandbox but not support in wiegand-resp trigger", Arg::none},
    {Do::refuse, "Match FR_ON_OFF action but not support in wiegand-resp trigger", Arg::none},
    kSilent,
    {Do::refuse, "Not Match action_type(%d)", Arg::type},
    {Do::source_cam, nullptr, Arg::none},
    {Do::refuse, "Not Match action_type(%d)", Arg::type},
    {Do::refuse, "Match LINE but not support in wiegand-resp trigger", Arg::none},
};

// The notify cells carry no line, so log_cell prints nothing for them; the trace in the log is the
// start-up line of the notification job.
constexpr Matrix kSystemEvent = {
    kNone,
    kHostPins,
    {Do::refuse, "Match serial port but not support in sys event trigger", Arg::none},
    {Do::notify, nullptr, Arg::none},
    {Do::refuse, "Match wiegandbox but not support in sys event trigger", Arg::none},
    {Do::refuse, "Match FR_ON_OFF action but not support in sys event trigger", Arg::none},
    kSilent,
    {Do::refuse, "Match face app but not support in sys event trigger", Arg::none},
    {Do::refuse, "Match action cam out but not support", Arg::none},
    {Do::notify, nullptr, Arg::none},
    {Do::notify, nullptr, Arg::none},
};

// Schedule jobs: only the e-mail action does something, the export.
constexpr Matrix kScheduleJob = {
    kNone,
    {Do::refuse, "Match action iobox_mod(%d) outpin(%d) but not support", Arg::pins},
    {Do::refuse, "Match serial port but not support in io trigger", Arg::none},
    {Do::refuse, "Match LINE but not support in io trigger", Arg::none},
    {Do::refuse, "Match wiegandbox but not support in io trigger", Arg::none},
    kSilent,
    kSilent,
    {Do::refuse, "Match action_type(%d)", Arg::type},
    {Do::refuse, "Match action cam_idx(%d) outpin(%d) but not support", Arg::pins},
    {Do::export_job, nullptr, Arg::none},
    {Do::refuse, "Match LINE but not support in io trigger", Arg::none},
};

// Schedule jobs leave the switch by break, and so would a value outside the enum; both end at the
// schedule matrix, so the function returns a valid table for every input.
const Matrix& matrix_of(RuleFamily family) {
    switch (family) {
        case RuleFamily::face:
            return kFace;
        case RuleFamily::oos:
        case RuleFamily::suspect:
        case RuleFamily::queue:
        case RuleFamily::human_count:
            return kAlarm;
        case RuleFamily::io:
            return kIo;
        case RuleFamily::wiegand_response:
            return kWiegandResponse;
        case RuleFamily::system_event:
            return kSystemEvent;
        case RuleFamily::schedule_job:
            break;
    }
    return kScheduleJob;
}

}  // namespace

// Tells from the matrix alone whether a rule of this family with this action type does anything.
// For io, type 6 (timed_on) gives true, while type 1 (refused) and type 0 give false. Types
// outside 0 to 10 are turned away first, because they would index past the row.
bool family_carries_out(RuleFamily family, int32_t action_type) {
    if (action_type < 0 || action_type > 10) return false;
    Do what = matrix_of(family)[action_type].what;
    return what != Do::refuse && what != Do::silent;
}

namespace {

// "<tag>: <the cell's line>" with the values it names.
void log_cell(const char* tag, const Cell& c, const CondAction& a, RuleFamily family) {
    // Cells without a line are either silent or have a branch in run_matched_action, or a job,
    // that writes its own text.
    if (c.line == nullptr) return;
    char text[256];
    // The cells that print p1 and p2 sit at types 1, 5, 6 and 8, which are the types
    // get_action_obj stores in the param member of the union.
    const auto& p = a.u.param;
    switch (c.arg) {
        case Arg::none:
            snprintf(text, sizeof text, "%s", c.line);
            break;
        case Arg::pins:
        case Arg::cam_on_off:
            snprintf(text, sizeof text, c.line, p.p1, p.p2);
            break;
        case Arg::type:
            snprintf(text, sizeof text, c.line, a.action_type);
            break;
        case Arg::cam:
            snprintf(text, sizeof text, c.line, p.p1);
            break;
        case Arg::word:
            // The word cells are found in the alarm matrix, which four families share. Queue and
            // human-count matches therefore both print "queue alarm".
            snprintf(text, sizeof text, c.line,
                     family == RuleFamily::oos || family == RuleFamily::suspect ? "out of stock"
                                                                                : "queue alarm");
            break;
    }
    log("%s: %s", tag, text);
}

// The returned names are string literals, so the job can keep the bare pointer after this call has
// ended. Types 3 and 10 share the default name.
const char* notify_thread_tag(int32_t type) {
    switch (type) {
        case TLX_ACTION_APP_NOTIFY:
            return "tlx_cond_orvo_notify";
        case TLX_ACTION_EMAIL:
            return "tlx_cond_email_notify";
        default:
            return "tlx_cond_msg_app_notify";
    }
}

// Starts the notification of a type 3, 7, 9 or 10 action on the job pool.
void start_notification(const MatchedAction& match, int32_t type) {
    // The notification is built here, on the rule test's thread, and the job captures the finished
    // object, not match: the event pointers in match belong to the test and may be gone by the
    // time the job runs. The shared_ptr keeps the capture copyable without copying the whole
    // object.
    auto job = std::make_shared<CondNotify>(build_notify(match));
    const char* tag = notify_thread_tag(type);
    const char* what = type == TLX_ACTION_APP_NOTIFY ? "app notification"
                       : type == TLX_ACTION_EMAIL    ? "mail notification"
                                                     : "chat notification";
    notify_post_job(tag, what, [job, tag, type] {
        log("%s: **** Thread %s(%d) Startup ****", tag, tag, thread_id());
        if (type == TLX_ACTION_APP_NOTIFY) {
            fcm_notify(job.get());
        } else if (type == TLX_ACTION_EMAIL) {
            email_notify(job.get());
        } else {
            // The target was set by build_notify from the action type, "line" for type 3 and
            // "telegram" for type 10, so one function serves both.
            msg_app_notify(job.get(), job->target);
        }
    });
}

void start_wiegand_job(const MatchedAction& match, const char* tag) {
    const FaceRuleEvent* face = match.face;
    log("%s: Match action: Wiegand %s mac: %s", tag, match.wiegand_addr.c_str(),
        match.wiegand_mac.c_str());
    // A local copy of the hook, so the function tested for being empty is the one called further
    // down.
    std::function<void(WiegandJob)> send = wiegand_hooks().send_msg;
    // Without a client the message is dropped after this line. The caller clears the action type
    // either way, so the log is where the two cases differ.
    if (!send) {
        log("%s: no Wiegand box client, message to %s not sent", tag, match.wiegand_addr.c_str());
        return;
    }
    WiegandJob job;
    job.dev_id = match.wiegand_dev_id;
    job.addr = match.wiegand_addr;
    job.mac = match.wiegand_mac;
    // Without a face event the job still goes to the box, with code, snapshot and camera left at
    // their defaults.
    if (face) {
        // The stored length is capped at the size of the array, so a larger value can't make the
        // read run past it. Assigning with a length also keeps zero bytes inside the code.
        size_t len = std::min<size_t>(face->identity.wiegand_len, sizeof face->identity.wiegand);
        job.wiegand_code.assign(reinterpret_cast<const char*>(face->identity.wiegand), len);
        job.snapshot_path = face->snapshot_path;
        job.cam_idx = face->cam_idx;
    }
    send(std::move(job));
}

void start_export_job(const MatchedAction& match, const char* tag) {
    log("%s: [SCHE]mail pointer(%p)", tag, static_cast<const void*>(match.mail.c_str()));
    log("%s: [SCHE]mail(%s)", tag, match.mail.c_str());
    // read_trigger stores 0, 10 or 100 as the frequency: 0 becomes "d", 10 becomes "w", and 100
    // falls through to "m".
    std::string mode = match.schedule_freq == 0 ? "d" : match.schedule_freq == 10 ? "w" : "m";
    // Copied out of match so that the lambda owns its text; match does not have to outlive the
    // posted job.
    std::string mail = match.mail;
    notify_post_job("tlx_cond_job_proc", "export job",
                    [mail, mode] { job_export_human(mail, mode); });
}

}  // namespace

// Fills the data part of a type 2 action according to p3, the data mode: 1 sends the id, 2 the
// second id, 3 the raw Wiegand bytes. Mode 0 sends nothing and leaves the cleared buffer with
// length 0.
void fill_serial_data(CondAction& a, const FaceExtraData& face) {
    auto& p = a.u.param;
    // The buffer is cleared first, so bytes after data_len are zero and text shorter than the
    // buffer ends in a NUL.
    memset(p.data, 0, sizeof p.data);
    p.data_len = 0;
    if (p.p3 == 1 || p.p3 == 2) {
        std::u16string text = bounded(p.p3 == 1 ? face.id : face.id2, 256);
        std::string ansi = utf16_to_ansi(text);
        // Text, "\r\n" and a NUL must fit: cut whole characters off the end.
        constexpr size_t kMaxText = kSerialDataSize - 3;
        // The cut is counted in UTF-16 units but the limit in converted bytes, so each pass
        // removes a quarter of the excess and converts again. With one-byte characters and 40
        // bytes too many it takes off 10 units, then 7, then 5, and so on. The minimum of 1 makes
        // each pass shorten the text, so the loop ends.
        while (ansi.size() > kMaxText && !text.empty()) {
            size_t cut = std::max<size_t>(1, (ansi.size() - kMaxText) / 4);
            // Compared before subtracting, because both are unsigned and a cut larger than the
            // text would wrap to a huge length.
            size_t keep = text.size() > cut ? text.size() - cut : 0;
            // A unit from 0xD800 to 0xDBFF opens a surrogate pair. If the cut leaves one at the
            // end, its other half is gone, so it is dropped too; 0xD83D & 0xFC00, for example, is
            // 0xD800.
            if (keep > 0 && (text[keep - 1] & 0xFC00) == 0xD800) --keep;  // whole surrogate pairs
            text.resize(keep);
            ansi = utf16_to_ansi(text);
        }
        ansi += "\r\n";
        memcpy(p.data, ansi.data(), ansi.size());
        // The length includes the "\r\n" but not the NUL: "AB" is sent as 4 bytes.
        p.data_len = static_cast<int32_t>(ansi.size());
        log("tlx_cond_run: Match action serial com(%d) data(%s)", p.p2,
            ansi.substr(0, ansi.size() - 2).c_str());
    } else if (p.p3 == 3) {
        // Binary data gets no line end and may hold zero bytes, so a reader has to go by data_len
        // and not look for a NUL.
        size_t len = std::min<size_t>(face.wiegand_len, sizeof face.wiegand);
        memcpy(p.data, face.wiegand, len);
        p.data_len = static_cast<int32_t>(len);
        log("tlx_cond_run: Match action serial com(%d) wiegand data", p.p2);
        // The code is an access credential: its length only.
        log("tlx_cond_run: Wiegand Bin: (%zu bytes)", len);
    }
}

// Works in two steps: the event of the match's family fills who, where and how many, then the
// action type fills the message and its recipient. Event pointers may be null, and the fields they
// would have filled then keep their defaults.
CondNotify build_notify(const MatchedAction& match) {
    CondNotify n;
    n.stamp_now();
    switch (match.family) {
        case RuleFamily::face:
            if (const FaceRuleEvent* f = match.face) {
                n.cam_idx = f->cam_idx;
                n.face_uuid = f->face_uuid;
                n.face_name = field_utf8(f->identity.name);
                n.id = field_utf8(f->identity.id);
                n.id2 = field_utf8(f->identity.id2);
                n.group_id = f->identity.group_id;
                n.group_name = field_utf8(f->identity.group_name);
                size_t len = std::min<size_t>(f->identity.wiegand_len, sizeof f->identity.wiegand);
                n.wiegand_code.assign(reinterpret_cast<const char*>(f->identity.wiegand), len);
                n.snapshot_path = f->snapshot_path;
            }
            break;
        case RuleFamily::oos:
            if (const OosCommand* o = match.oos) {
                n.cam_idx = o->cam_idx;
                n.region_idx = o->region_idx;
                n.snapshot_path = o->snapshot;
            }
            break;
        case RuleFamily::queue:
            if (const QueueStatCommand* q = match.queue) {
                n.cam_idx = q->cam_idx;
                n.queue_idx = q->queue_idx;
                n.queue_length = q->queue_length;
                n.checkout_time = q->checkout_sec;
                n.waiting_time = q->waiting_sec;
                n.snapshot_path = q->snapshot;
            }
            break;
        case RuleFamily::suspect:
            if (const SuspectCommand* s = match.suspect) {
                n.cam_idx = s->cam_idx;
                n.snapshot_path = s->snapshot;
            }
            break;
        case RuleFamily::human_count:
            if (const HumanRuleEvent* h = match.human) {
                n.cam_idx = h->cam_idx;
                n.dev_id = h->dev_id;
                n.threshold = h->threshold;
                n.in_count = h->in_count;
                n.out_count = h->out_count;
            }
            break;
        case RuleFamily::system_event:
            if (const SysLogCommand* e = match.system_event) {
                n.system_event = e->event_id;
                n.cam_idx = 0;
                // The category decides which fields of the record hold the address. Camera index 0
                // stays in place for the categories that name no camera.
                if (e->category == 200) {
                    n.cam_idx = e->camera_idx;
                    n.ip = e->camera_ip;
                } else if (e->category == 300) {
                    n.ip = e->io_ip;
                } else if (e->category == 500) {
                    n.ip = e->text1;
                    n.vmac = e->text2;
                }
            }
            break;
        // The io, Wiegand-response and schedule families add no event data here.
        default:
            break;
    }
    const CondAction& a = match.action;
    // The action type also says which member of the union is valid, so chat and app are read only
    // under their own types.
    switch (a.action_type) {
        case TLX_ACTION_LINE:
        case TLX_ACTION_TELEGRAM:
            n.idx = a.u.chat.idx;
            n.msg = field_utf8(a.u.chat.msg);
            n.target = a.action_type == TLX_ACTION_LINE ? "line" : "telegram";
            break;
        case TLX_ACTION_APP_NOTIFY:
            n.hash_id = match.hash_id;
            n.msg = field_utf8(a.u.app.msg);
            // read_trigger wrote these two into the record when it bound the action;
            // get_action_obj doesn't know the trigger and leaves them zero.
            n.action_idx = a.u.app.action_idx;
            n.trigger_type = a.u.app.event_type;
            break;
        case TLX_ACTION_EMAIL:
            // The address text travels beside the record, in the match, as the hash id does.
            n.mail = match.mail;
            break;
        default:
            break;
    }
    return n;
}

void start_action_execution() {
    {
        // A runner someone registered (a test's recorder) is left in place.
        std::lock_guard<std::recursive_mutex> lock(rules_lock());
        // Test and registration happen under one hold of the lock, so a runner registered from
        // another thread in between is not overwritten. Both calls take the same lock again, which
        // works because it is recursive. On later set-ups a runner is present and nothing changes.
        if (!current_action_runner()) set_action_runner(run_matched_action);
    }
    // A monitor that fails to start is logged and does not fail the set-up.
    if (!FR_ON_DURATION_OFF_MANAGER::instance().start())
        log("tlx_cond_setup: FR_ON_DURATION_OFF_MANAGER thread start fail");
}

// Works on a copy of the action, so the trigger's own record stays as configured for the next
// match. Host-bound cells leave the switch by break and reach the callback below. The others
// return from inside it with the type cleared, which tells the caller that nothing is left to
// carry out; the other fields keep their values.
CondAction run_matched_action(const MatchedAction& match) {
    const char* tag = rule_runner_tag(match.family);
    CondAction a = match.action;
    if (match.family == RuleFamily::face && match.face) {
        memset(a.subject, 0, sizeof a.subject);
        // Cut to one byte less than the field, so the cleared last byte ends the text.
        size_t n = std::min(match.face->face_uuid.size(), sizeof a.subject - 1);
        memcpy(a.subject, match.face->face_uuid.data(), n);
    }
    if (a.action_type < 0 || a.action_type > 10) {
        a.action_type = TLX_ACTION_NONE;
        return a;
    }
    const Cell& cell = matrix_of(match.family)[a.action_type];
    auto& p = a.u.param;
    int arm_duration = 0;
    switch (cell.what) {
        case Do::host:
            log_cell(tag, cell, a, match.family);
            break;
        case Do::serial:
            if (match.face) fill_serial_data(a, match.face->identity);
            break;
        case Do::timed_on:
            log_cell(tag, cell, a, match.family);
            // The duration has to be saved before p2 is overwritten. Camera 3 with 5000 reaches
            // the host as type 5, p1 = 3, p2 = 1, and the 5000 goes to the timer below.
            arm_duration = p.p2;
            a.action_type = TLX_ACTION_FR_ON_OFF;
            p.p2 = 1;
            break;
        case Do::source_cam:
            // Camera 255 stands for the camera the box answered for. Without a Wiegand event there
            // is nothing to put in its place, and 255 goes to the host.
            if (p.p1 == 255 && match.wiegand) {
                p.p1 = match.wiegand->cam_idx;
                log("%s: Back to source camera idx(%d)", tag, p.p1);
            }
            log("%s: Match action cam_idx(%d) outpin(%d)", tag, p.p1, p.p2);
            break;
        case Do::notify:
            log_cell(tag, cell, a, match.family);
            if (a.action_type == TLX_ACTION_APP_NOTIFY)
                log("%s: notify hash_id(%s)", tag, match.hash_id.c_str());
            // The type is passed on before the next line clears it, since the job picks its thread
            // name and sender by it.
            start_notification(match, a.action_type);
            a.action_type = TLX_ACTION_NONE;
            return a;
        case Do::wiegand:
            start_wiegand_job(match, tag);
            a.action_type = TLX_ACTION_NONE;
            return a;
        case Do::export_job:
            start_export_job(match, tag);
            a.action_type = TLX_ACTION_NONE;
            return a;
        case Do::refuse:
            log_cell(tag, cell, a, match.family);
            a.action_type = TLX_ACTION_NONE;
            return a;
        case Do::silent:
            a.action_type = TLX_ACTION_NONE;
            return a;
    }
    if (match.family == RuleFamily::wiegand_response || match.family == RuleFamily::system_event)
        log("%s: prepare callback for action", tag);
    // Runs on the test's thread with the rules lock held, so the test waits until the host
    // returns.
    if (!call_host_callback(a))
        log("%s: no host callback, action_type(%d) not passed on", tag, a.action_type);
    // Armed after the callback, so the host has had the "on" before the matching "off" can fall
    // due. It is armed without a callback as well. Other cells leave the duration at 0 and skip
    // this.
    if (arm_duration > 0)
        FR_ON_DURATION_OFF_MANAGER::instance().set_camera_off_time(a.u.param.p1, arm_duration);
    return a;
}

}  // namespace tlx
