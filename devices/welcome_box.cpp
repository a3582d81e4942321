// Welcome-box clients: one thread per enabled box keeps a WebSocket
// connection, logs in, sends the background (with the viewing account) and
// the clock, and then shows one card per greeting event queued for the
// box's camera by the writer. The writer only appends to a queue under the
// welcome lock; everything that waits on the network runs on the client
// threads.
#include <json/json.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "core/config/config.h"
#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "devices/devices.h"
#include "records/face/face.h"
#include "records/summary/summary.h"

namespace tlx {

namespace {

// Greets recognised faces on remote display boxes. A face record passes through on_face and
// welcomebox_send_event into a slot's queue, and that slot's client thread turns it into a
// show_card command. The engine hooks lead to welcomebox_start, which ends the old clients and
// launches welcomebox_run for the enabled slots; each client connects, runs set_up and then serve,
// and begins again when a step fails. Writer, clients and start/stop share one WelcomeState under
// a non-recursive mutex, so network waits and thread joins must happen with that mutex released.
constexpr const char* kStatusFile = "welcomebox_status";
constexpr int kLivePort = 10000;
constexpr const char* kMask = "********";

// Holds the raw facts of a greeting; names, texts and picture are looked up when the event leaves
// the queue, so the writer does not pay for that work.
struct WelcomeEvent {
    int32_t cam_idx = 0;
    int32_t duration = 0;
    int32_t time = 0;
    int32_t age = 0;
    int32_t gender = 0;
    std::string snapshot_path;
    std::string face_uuid;
};

// A slot with a null wake has no client, and welcomebox_send_event passes it over. The wake event
// stays set while the queue may hold something; state and last_error are what the status file
// shows for the slot.
struct Slot {
    std::deque<WelcomeEvent> queue;
    std::unique_ptr<Event> wake;  // manual reset
    std::unique_ptr<HalvekThread> thread;
    int state = 0;
    int last_error = 0;
};

// The welcome lock guards everything here but the stop flag and event.
struct WelcomeState {
    std::mutex mu;
    bool started = false;  // conf holds the entries the running clients use
    WelcomeConf conf;
    // Kept apart from conf because welcomebox_start refreshes it even when the clients are left
    // running; the next login picks it up.
    std::string client_name;
    Slot slots[kWelcomeBoxSlots];
    WelcomeTimings timings;
    // Atomic because the clients poll it without the lock; libws_connect is also given its address
    // as the abort flag.
    std::atomic<bool> stopped{true};
    Event stop_event{true, true};  // set while stopped; ends the pauses at once
};

// The object is not deleted, so a client thread or a late call can still use the mutex and flags
// while static objects are torn down.
WelcomeState& state() {
    static auto* s = new WelcomeState;
    return *s;
}

bool stopping() {
    return state().stopped.load();
}

// A pause that a stop ends at once.
void pause_ms(int ms) {
    state().stop_event.wait(ms);
}

// Decides whether running clients can stay. The device name and httpd_port are not part of it, so
// a change of those alone restarts nothing.
bool same_entry(const WelcomeBoxConf& a, const WelcomeBoxConf& b) {
    return a.enable == b.enable && a.addr == b.addr && a.port == b.port && a.cam_idx == b.cam_idx &&
           a.style_type == b.style_type && a.auth_code == b.auth_code;
}

// Under the welcome lock: the whole file is rewritten on every change.
void write_status_locked(int i, int st, int err) {
    // The caller must already hold the lock: write_status would take the same mutex again and
    // deadlock. The entries are written in slot order, so a reader finds box i at index i of
    // "stat".
    WelcomeState& s = state();
    s.slots[i].state = st;
    s.slots[i].last_error = err;
    Json::Value root(Json::objectValue);
    Json::Value& stat = root["stat"];
    stat = Json::Value(Json::arrayValue);
    for (const Slot& slot : s.slots) {
        Json::Value entry(Json::objectValue);
        entry["last_error"] = slot.last_error;
        entry["state"] = slot.state;
        stat.append(entry);
    }
    if (!write_whole_file(path_join(app_dir(), kStatusFile), json_write(root, JsonForm::styled)))
        log("welcomebox_run: write %s fail", kStatusFile);
}

void write_status(int i, int st, int err) {
    std::lock_guard<std::mutex> lock(state().mu);
    write_status_locked(i, st, err);
}

bool is_secret(const std::string& name) {
    return name == "auth_code" || name == "password";
}

// Searches nested objects too, which is how the password at bg_info.live.password of an update_bg
// command is found. Array elements are not entered.
bool has_secret(const Json::Value& v) {
    if (!v.isObject()) return false;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (is_secret(it.name()) || has_secret(*it)) return true;
    return false;
}

// Masks the values of "auth_code" and "password", for the log.
void mask_secrets(Json::Value& v) {
    if (!v.isObject()) return;
    for (const std::string& name : v.getMemberNames()) {
        if (is_secret(name))
            v[name] = kMask;
        else
            mask_secrets(v[name]);
    }
}

// The masking works on a copy, and the text that goes out was made from the untouched command
// before it. Masking command itself would send the asterisks to the box.
int welcome_send(WsConnection* conn, const Json::Value& command, JsonForm form) {
    std::string text = json_write(command, form);
    if (has_secret(command)) {
        Json::Value shown = command;
        mask_secrets(shown);
        log("welcome_send: %.2000s", json_write(shown, form).c_str());
    } else {
        log("welcome_send: %.2000s", text.c_str());
    }
    WsMessage m;
    m.type = kWsText;
    m.data = std::move(text);
    return libws_send(conn, m) == 0 ? 0 : -1;
}

// A failed receive or a time-out comes back as an empty string, which exchange then hands to
// json_parse like any other answer.
std::string welcome_recv(WsConnection* conn) {
    WsMessage m;
    if (libws_recv(conn, welcome_timings().answer_ms, &m) != 0) return "";
    log("welcome_recv: %.2000s", m.data.c_str());
    return m.data;
}

// One command: send, wait for the answer, check its "error".
int exchange(WsConnection* conn, const Json::Value& command, JsonForm form, const char* tag,
             const char* what_send, const char* what_parse, const char* what_error) {
    if (welcome_send(conn, command, form) != 0) {
        log("%s: send %s command fail", tag, what_send);
        return -1;
    }
    std::string answer = welcome_recv(conn);
    Json::Value resp;
    if (!json_parse(answer, &resp)) {
        log("%s: parse %s resp fail.%.1900s", tag, what_parse, answer.c_str());
        return -1;
    }
    if (resp.isObject() && resp.isMember("error") && resp["error"].isIntegral()) {
        const Json::Value& e = resp["error"];
        // A value above the signed 64-bit range is integral but not an Int64, and asInt64 would
        // throw on it. It is therefore tested as unsigned, and the log shows -1 in its place.
        bool failed = e.isInt64() ? e.asInt64() != 0 : e.asUInt64() != 0;
        if (failed) {
            log("%s: %s fail. errpr=%d", tag, what_error,
                static_cast<int>(e.isInt64() ? e.asInt64() : -1));
            return -1;
        }
    }
    return 0;
}

int welcome_login(WsConnection* conn, const std::string& auth_code,
                  const std::string& client_name) {
    Json::Value cmd(Json::objectValue);
    cmd["command"] = "login";
    cmd["auth_code"] = auth_code;
    cmd["client_name"] = client_name;
    return exchange(conn, cmd, JsonForm::styled, "welcome_login", "login", "login", "login");
}

// Slot 0 reads from welcomebox/cam01, slot 1 from cam02. An absent or empty logo.png falls back to
// logo.jpg, and with neither the result is an empty string, so the background still goes out
// without a logo.
std::string logo_base64(int slot) {
    char folder[32];
    snprintf(folder, sizeof folder, "welcomebox/cam%02d", slot + 1);
    std::string dir = path_join(app_dir(), folder);
    std::string bytes = read_whole_file(path_join(dir, "logo.png"));
    if (bytes.empty()) bytes = read_whole_file(path_join(dir, "logo.jpg"));
    return bytes.empty() ? std::string() : base64_encode(bytes);
}

Json::Value place(int pos, int format, int font_level) {
    Json::Value v(Json::objectValue);
    v["pos"] = pos;
    v["format"] = format;
    v["font_level"] = font_level;
    return v;
}

// The logo files are read again on each call, so a replaced logo reaches the box with its next
// background. The command carries the viewing password, which welcome_send masks in the log.
int welcome_update_bg(WsConnection* conn, int slot, int32_t style_type,
                      const std::string& password) {
    Json::Value bg(Json::objectValue);
    bg["layout_style"] = style_type;
    bg["date"] = place(3, 1, 1);
    bg["time"] = place(4, 1, 1);
    bg["logo"]["pos"] = 1;
    bg["logo"]["img"] = logo_base64(slot);
    bg["live"]["port"] = kLivePort;
    bg["live"]["username"] = kViewingAccountName;
    bg["live"]["password"] = password;
    bg["live"]["cam_idx"] = slot;
    Json::Value cmd(Json::objectValue);
    cmd["command"] = "update_bg";
    cmd["bg_info"] = bg;
    return exchange(conn, cmd, JsonForm::compact, "welcome_update_bg", "update_bg", "update_bg",
                    "update_bg");
}

int welcome_update_time(WsConnection* conn) {
    Json::Value cmd(Json::objectValue);
    cmd["command"] = "update_time";
    cmd["time_info"]["timestamp"] = static_cast<Json::Int64>(time(nullptr));
    // Dividing by 60 turns the offset into minutes: an offset of 7200 is sent as 120, one of
    // -12600 as -210.
    cmd["time_info"]["time_diff_min"] = static_cast<Json::Int64>(local_offset() / 60);
    return exchange(conn, cmd, JsonForm::styled, "welcome_update_time", "update time",
                    "update time", "update time");
}

int welcome_show_card(WsConnection* conn, int32_t duration, const std::string& img,
                      const WelcomeCardDetail& d) {
    // One clock reading fills both timestamps, so "card" and "card_detail" cannot differ by a
    // second.
    Json::Int64 now = static_cast<Json::Int64>(time(nullptr));
    Json::Value cmd(Json::objectValue);
    cmd["command"] = "show_card";
    cmd["card"]["duration"] = duration;
    cmd["card"]["img"] = img;
    cmd["card"]["timestamp"] = now;
    Json::Value& c = cmd["card_detail"];
    c["timestamp"] = now;
    c["duration"] = duration;
    c["face_img"] = d.face_img;
    c["name"] = d.name;
    c["group"] = d.group;
    c["bg_color_type"] = d.bg_color_type;
    c["text1"] = d.text1;
    c["text2"] = d.text2;
    c["welcome_text"] = d.welcome_text;
    return exchange(conn, cmd, JsonForm::compact, "welcome_show_card", "show_card", "show_card",
                    "show_card");
}

// Returns a copy, so the lock is free again before the login starts waiting on the network.
std::string current_client_name() {
    std::lock_guard<std::mutex> lock(state().mu);
    return state().client_name;
}

// Login, background and clock on a new connection; false after a failed
// step, which has logged and closed the connection.
bool set_up(WsConnection* conn, int i, const WelcomeBoxConf& conf, const char* host,
            std::string* sent_password) {
    // The login goes first, as it presents the auth code; each later step runs only after the one
    // before was answered without an error. On false the caller must not touch conn again.
    if (welcome_login(conn, conf.auth_code, current_client_name()) != 0) {
        libws_close(conn);
        log("welcomebox_run: do login fail. auth code(%s),  Sleep 3 sec and retry", kMask);
        return false;
    }
    log("welcomebox_run: welcomebox(%s:%d)...login success", host, conf.port);
    *sent_password = viewing_password();
    // The very password that was sent goes back to the caller. If a new one is made during the
    // set-up, serve sees the difference on its first pass and sends the background again.
    if (welcome_update_bg(conn, i, conf.style_type, *sent_password) != 0) {
        libws_close(conn);
        log("welcomebox_run: welcomebox(%s:%d) do update bg fail,  Sleep 3 sec and retry", host,
            conf.port);
        return false;
    }
    log("welcomebox_run: welcomebox(%s:%d)...update BG success", host, conf.port);
    if (welcome_update_time(conn) != 0) {
        libws_close(conn);
        log("welcomebox_run: do update time fail,  Sleep 3sec and retry");
        return false;
    }
    log("welcomebox_run: welcomebox(%s:%d)...update time success", host, conf.port);
    return true;
}

// The connection loop: cards, the viewing password when it changed, the
// ping and the clock, until a step fails or the clients stop.
void serve(WsConnection* conn, int i, const WelcomeBoxConf& conf, Event& wake,
           std::string sent_password) {
    WelcomeState& s = state();
    // Read once per connection, so changed wake, ping and clock intervals apply from the next
    // connection on. The answer time-out is read afresh by welcome_recv.
    WelcomeTimings t = welcome_timings();
    int64_t next_time = tick_ms() + t.clock_ms;
    int64_t next_ping = tick_ms() + t.ping_ms;
    while (!stopping()) {
        // Returns at once while wake is set, otherwise after at most wake_ms, so that the
        // password, ping and clock checks below also run when no faces come.
        wake.wait(t.wake_ms);
        bool have = false;
        WelcomeEvent ev;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            std::deque<WelcomeEvent>& q = s.slots[i].queue;
            if (!q.empty()) {
                // One event is taken per pass and wake stays set. With three events queued, three
                // passes follow without waiting, and a ping or clock update that falls due still
                // gets its turn between the cards.
                ev = std::move(q.front());
                q.pop_front();
                have = true;
            } else {
                // Reset under the lock that welcomebox_send_event holds while it pushes and sets.
                // Outside it, an event pushed between the empty check and the reset would lie
                // unnoticed until wake_ms ran out.
                wake.reset();
            }
        }
        if (stopping()) break;
        if (have) {
            WelcomeCardDetail d = welcomebox_get_detail(ev.face_uuid, ev.age, ev.gender,
                                                        ev.snapshot_path, ev.cam_idx);
            // A bg_color_type of -1 means no card fits this face: nothing is sent, and the pass
            // goes on to the checks below. The lookup runs without the lock, so slow file reads do
            // not hold up the writer.
            if (d.bg_color_type != -1 && welcome_show_card(conn, ev.duration, "", d) != 0) {
                log("welcomebox_run: send show card fail");
                break;
            }
        }
        // A new open made a new viewing password: the box needs it for the
        // live picture.
        std::string password = viewing_password();
        if (password != sent_password) {
            sent_password = password;
            if (welcome_update_bg(conn, i, conf.style_type, password) != 0) break;
        }
        int64_t now = tick_ms();
        if (now >= next_ping) {
            // Counted from now, not from the missed due time, so a late pass does not cause a
            // burst. With an interval of 1000, a ping due at 5000 but sent at 7300 is next due at
            // 8300.
            next_ping = now + t.ping_ms;
            WsMessage ping;
            ping.type = kWsPing;
            ping.data = "1";
            if (libws_send(conn, ping) != 0) break;
        }
        if (now >= next_time) {
            next_time = now + t.clock_ms;
            if (welcome_update_time(conn) != 0) break;
        }
    }
    // Each way out of the loop ends here, so serve owns the connection and the caller must not use
    // it afterwards.
    libws_close(conn);
}

// The thread body of one slot. It works on its own copy of the entry, and a changed entry reaches
// a box through a restart of the clients.
void welcomebox_run(int i) {
    log("welcomebox_run: welcomebox_idx(%d) thread start", i);
    WelcomeState& s = state();
    WelcomeBoxConf conf;
    Event* wake = nullptr;
    {
        // welcomebox_start holds this lock until it has gone through the slots, so a new client
        // waits here until then. The raw wake pointer stays valid for the whole run because
        // welcomebox_stop keeps the event alive until the join is done.
        std::lock_guard<std::mutex> lock(s.mu);
        conf = s.conf.boxes[i];
        wake = s.slots[i].wake.get();
    }
    char url[320];
    // The address is cut at 255 bytes, so the longest URL takes 5 + 255 + 1 + 5 + 1 characters and
    // a terminator, 268 bytes of the 320.
    snprintf(url, sizeof url, "ws://%.255s:%d/", conf.addr.c_str(), conf.port);
    const char* host = conf.addr.c_str();
    while (!stopping()) {
        WelcomeTimings t = welcome_timings();
        if (!conf.enable) {
            pause_ms(t.disabled_ms);
            continue;
        }
        // The status is 1 from here until a connection stands, 2 while it is set up and served,
        // and 0 once the set-up failed or the connection ended.
        write_status(i, 1, 0);
        log("welcomebox_run: Connecting to welcomebox(%s)...", url);
        WsOptions options;
        options.connect_ms = t.connect_ms;
        options.send_ms = t.send_ms;
        options.abort = &s.stopped;
        WsConnection* conn = libws_connect(url, options);
        if (conn == nullptr) {
            log("welcomebox_run: Connect to welcomebox(%s:%d)...fail", host, conf.port);
            pause_ms(t.retry_ms);
            continue;
        }
        log("welcomebox_run: Connect to welcomebox(%s:%d)...success", host, conf.port);
        {
            // Greetings that came while there was no connection are stale;
            // those that come during the set-up are shown after it.
            std::lock_guard<std::mutex> lock(s.mu);
            // Clearing and the new status share one lock, so a greeting is either dropped before
            // the switch or kept for serve. Wake may remain set with the queue empty; the first
            // pass of serve then resets it.
            s.slots[i].queue.clear();
            write_status_locked(i, 2, 0);
        }
        std::string sent_password;
        if (!set_up(conn, i, conf, host, &sent_password)) {
            // The connection is closed: the status must not say connected
            // while the client waits to try again.
            write_status(i, 0, 0);
            pause_ms(t.retry_ms);
            continue;
        }
        // Returns when a step failed or a stop came. After a failure the loop connects again
        // without the retry pause, which applies to failed connects and set-ups.
        serve(conn, i, conf, *wake, sent_password);
        write_status(i, 0, 0);
    }
    log("welcomebox_run: welcomebox_idx(%d) thread exit", i);
}

// Translates the configuration into the form welcomebox_start compares. A port of 70000 would wrap
// to 4464 in 16 bits and reach some other service, hence the range check.
WelcomeConf conf_of(const Config& cfg) {
    WelcomeConf wc;
    wc.httpd_port = cfg.httpd_port;
    wc.client_name = cfg.device_name;
    for (int i = 0; i < kWelcomeBoxSlots; ++i) {
        const WelcomeBoxEntry& e = cfg.welcome_boxes[i];
        WelcomeBoxConf& b = wc.boxes[i];
        b.cam_idx = e.cam_idx;
        b.enable = e.enable != 0;
        b.addr = e.addr;
        // A port outside 1-65535 must not wrap onto another one: 0 never connects.
        b.port = e.port > 0 && e.port <= 65535 ? static_cast<uint16_t>(e.port) : 0;
        b.style_type = e.style_type;
        b.auth_code = e.auth_code;
    }
    return wc;
}

// The writer's follow-up for a qualifying face record: queue only.
void on_face(const FaceRecordCommand& c) {
    std::shared_ptr<const Config> cfg = config();
    // Cameras from kDisplaySlots on have no entry in pic_duration and get 5.
    int32_t duration = c.cam_idx < kDisplaySlots ? cfg->pic_duration[c.cam_idx] : 5;
    struct tm t = to_tm(c.time);
    int32_t when = static_cast<int32_t>(mktime(&t));
    welcomebox_send_event(c.face_uuid, c.age, c.gender, c.snapshot_path, c.cam_idx, duration, when);
}

// Filled during static initialisation, so the engine and the face writer reach this code through
// hooks and need no direct call to it.
const bool g_registered = [] {
    EngineHooks& hooks = engine().hooks;
    hooks.start_welcome_box = [](const Config& cfg) { welcomebox_start(conf_of(cfg)); };
    hooks.stop_welcome_box = [] { welcomebox_stop(); };
    face_consumers().welcome_box = on_face;
    return true;
}();

}  // namespace

void set_welcome_timings(const WelcomeTimings& timings) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().timings = timings;
}

WelcomeTimings welcome_timings() {
    std::lock_guard<std::mutex> lock(state().mu);
    return state().timings;
}

// Safe to call with unchanged entries: the clients keep their connections and only the client name
// is refreshed. The first start, and the first after a stop, count as changed because started is
// false.
int welcomebox_start(const WelcomeConf& conf) {
    WelcomeState& s = state();
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.client_name = conf.client_name;
        changed = !s.started;
        for (int i = 0; i < kWelcomeBoxSlots && !changed; ++i)
            changed = !same_entry(conf.boxes[i], s.conf.boxes[i]);
    }
    if (!changed) {
        log("welcomebox_start: welcomebox conf not changed");
        return 0;
    }
    log("welcomebox_start: welcomebox conf changed");
    // Called with the lock released, since welcomebox_stop takes it itself and joins clients that
    // need it too.
    welcomebox_stop();
    std::lock_guard<std::mutex> lock(s.mu);
    // The flag and the event must be cleared before a thread starts. With the flag still set a
    // client would leave its loop at once, and with the event still set its pauses would not wait.
    s.stopped = false;
    s.stop_event.reset();
    s.conf = conf;
    s.started = true;
    for (int i = 0; i < kWelcomeBoxSlots; ++i) {
        if (!conf.boxes[i].enable) continue;
        Slot& slot = s.slots[i];
        // Made before the thread starts, because the client fetches the pointer once. Disabled
        // slots keep a null wake.
        slot.wake = std::make_unique<Event>(true, false);
        slot.thread = std::make_unique<HalvekThread>();
        try {
            slot.thread->start([i] { welcomebox_run(i); });
        } catch (const std::exception& ex) {
            log("welcomebox_start: start welcome thread(%d) fail(%s)", i, ex.what());
            // Without the thread object a later stop does not try to join it. The other slots go
            // on, and the start still returns 0.
            slot.thread.reset();
        }
    }
    return 0;
}

// Blocks until the clients have left, and does no harm when none run. It must not be called on a
// client thread, which would wait for itself.
int welcomebox_stop() {
    WelcomeState& s = state();
    log("welcomebox_stop: start...");
    // The flag goes before the event: a client that the event wakes must already find the flag
    // set, or it would carry on with another round.
    s.stopped = true;
    s.stop_event.set();
    for (int i = 0; i < kWelcomeBoxSlots; ++i) {
        std::unique_ptr<HalvekThread> thread;
        std::unique_ptr<Event> wake;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            thread = std::move(s.slots[i].thread);
            // Moving the event out makes welcomebox_send_event skip the slot from now on, while
            // the local owner keeps it alive for the client until after the join.
            wake = std::move(s.slots[i].wake);
            if (wake) wake->set();
        }
        if (thread) {
            log("welcomebox_stop: waiting welcome thread(%d) exit...", i);
            // Joined without the lock, since the client may still need it to read its timings or
            // write its status; holding it here would deadlock.
            thread->join();
            log("welcomebox_stop: welcome thread(%d) exited...", i);
        }
        std::lock_guard<std::mutex> lock(s.mu);
        s.slots[i].queue.clear();
    }
    {
        // The next start runs the clients again, even with the same entries.
        std::lock_guard<std::mutex> lock(s.mu);
        s.started = false;
    }
    log("welcomebox_stop: end");
    return 0;
}

// Runs on the writer's thread and does no network work. It returns 0 once the camera index and the
// stop flag pass, even if no box is set to that camera.
int welcomebox_send_event(const std::string& face_uuid, int32_t age, int32_t gender,
                          const std::string& snapshot_path, int32_t cam_idx, int32_t duration,
                          int32_t time) {
    WelcomeState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (cam_idx < 0 || cam_idx >= kWelcomeBoxSlots) {
        log("welcomebox_send_event: Invalid cam_idx(%d)", cam_idx);
        return -1;
    }
    if (s.stopped) {
        log("welcomebox_send_event: welcomebox action stopped");
        return -1;
    }
    for (int i = 0; i < kWelcomeBoxSlots; ++i) {
        const WelcomeBoxConf& b = s.conf.boxes[i];
        // Several boxes may name the same camera, so the loop does not stop at the first match and
        // each gets its own copy of the event.
        if (!b.enable || b.cam_idx != cam_idx) continue;
        Slot& slot = s.slots[i];
        if (!slot.wake) continue;
        log("welcomebox_send_event: insert welcome event to box(%d) for cam_idx(%d)", i, cam_idx);
        WelcomeEvent ev;
        ev.cam_idx = cam_idx;
        ev.duration = duration;
        ev.time = time;
        ev.age = age;
        ev.gender = gender;
        ev.snapshot_path = snapshot_path;
        ev.face_uuid = face_uuid;
        // The new event goes in first and the oldest ones are then dropped down to the limit. If
        // the limit were 3 with A, B and C waiting, D would leave B, C and D.
        slot.queue.push_back(std::move(ev));
        while (slot.queue.size() > kWelcomeQueueMax) slot.queue.pop_front();
        slot.wake->set();
    }
    log("welcomebox_send_event: end");
    return 0;
}

}  // namespace tlx
