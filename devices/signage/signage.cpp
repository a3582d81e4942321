// The signage client threads, their start and stop, and the event queue the
// writer fills. One signage lock (a leaf) guards the configuration copy, the
// queues, the threads, the wake-up events and the live sockets; a second
// lock, taken before it, serialises whole starts and stops, which join the
// threads with the signage lock released.
#include "devices/signage/signage.h"

#include <stdio.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/face/face.h"
#include "sync/sync.h"
#include "sync/transport.h"

namespace tlx {

namespace {

struct Slot {
    SignageConf conf;
    std::deque<SignageEvent> queue;
    std::shared_ptr<Event> wake;
    std::unique_ptr<HalvekThread> thread;
    int fd = -1;  // the live connection, so a stop can shut it down
};

struct SignageState {
    std::mutex control;  // whole starts and stops; taken before mu
    std::mutex mu;       // the signage lock
    // Set by a stop, cleared by a start that starts the clients; read by the
    // threads between steps without the lock.
    std::atomic<bool> stopped{true};
    // Whether slots[].conf is a running configuration to compare with. A stop
    // forgets it, so a close and reopen with the same settings starts again.
    bool has_conf = false;
    Slot slots[kSignageSlots];
    SignageTimings timings;  // of the running threads
    SignageTimings pending;  // for the next start
};

SignageState& st() {
    static auto* s = new SignageState;
    return *s;
}

bool same_conf(const SignageConf& a, const SignageConf& b) {
    return a.enable == b.enable && a.addr == b.addr && a.port == b.port && a.index == b.index;
}

// Registers a new connection; false (socket closed) when a stop came first.
bool adopt(int i, int fd) {
    SignageState& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) {
        close_socket(fd);
        return false;
    }
    s.slots[i].fd = fd;
    return true;
}

void disconnect(int i, int fd) {
    SignageState& s = st();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.slots[i].fd = -1;
    }
    close_socket(fd);
}

// A group as atoi reads a text, kept within 32 bits.
int32_t group_of_text(const std::string& text) {
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// What a player sends is logged; a join_group_id answer also by its fields.
void log_answer(const std::string& text) {
    if (text.empty()) return;
    log("signage_run: %s", text.c_str());
    Json::Value parsed;
    if (!sync_json_parse(text, &parsed) || !parsed.isObject()) return;
    const Json::Value& root = parsed;
    const Json::Value& g = root["join_group_id"];
    if (g.isNull()) return;
    int32_t group = 0;
    if (g.isInt()) {
        group = g.asInt();
    } else if (g.isString()) {
        group = group_of_text(g.asString());
    } else {
        return;
    }
    const Json::Value& name = root["name"];
    log("signage_run: Name: %s Group: %d", name.isString() ? name.asCString() : "", group);
}

// One connection: events first, a keep-alive when due, then a short wait for
// the player. Returns when the client stops or the connection fails.
void serve(int i, int fd, const SignageConf& conf, const SignageTimings& t) {
    SignageState& s = st();
    const char* host = conf.addr.c_str();
    auto lost = [&] {
        if (!s.stopped) log("signage_run: signage(%s:%d) network error", host, conf.port);
    };
    int64_t next_keepalive = tick_ms() + t.keepalive_ms;
    while (!s.stopped) {
        SignageEvent ev;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            std::deque<SignageEvent>& q = s.slots[i].queue;
            if (!q.empty()) {
                ev = q.front();
                q.pop_front();
                have = true;
            }
        }
        if (have) {
            std::string text = signage_event_text(ev);
            log("signage_run: send event to signage(%s:%d). %s", host, conf.port, text.c_str());
            if (frame_send_text(fd, text) != 0) return lost();
            continue;
        }
        if (tick_ms() >= next_keepalive) {
            next_keepalive = tick_ms() + t.keepalive_ms;
            if (frame_send_text(fd, std::string()) != 0) return lost();
        }
        Frame f;
        int r = frame_recv(fd, t.recv_ms, f);
        if (r == 0) continue;
        if (r < 0) return lost();
        log_answer(f.text());
    }
}

void signage_run(int i) {
    SignageState& s = st();
    log("signage_run: signage_idx(%d) start", i);
    SignageConf conf;
    std::shared_ptr<Event> wake;
    SignageTimings t;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        conf = s.slots[i].conf;
        wake = s.slots[i].wake;
        t = s.timings;
    }
    const char* host = conf.addr.c_str();
    while (!s.stopped) {
        if (!conf.enable) {
            wake->wait(t.disabled_ms);
            continue;
        }
        log("signage_run: Connect to signage(%s:%d)...", host, conf.port);
        int fd = frame_connect(conf.addr, conf.port, t.connect_ms);
        if (fd < 0) {
            log("signage_run: Connect to signage(%s:%d)...fail", host, conf.port);
            wake->wait(t.retry_ms);
            continue;
        }
        if (!adopt(i, fd)) break;
        log("signage_run: Connect to signage(%s:%d)...success", host, conf.port);
        serve(i, fd, conf, t);
        disconnect(i, fd);
        // A player that accepts and drops at once is not hammered.
        if (!s.stopped) wake->wait(t.retry_ms);
    }
    log("signage_run: signage_idx(%d) exit", i);
}

// The stop function; the control lock is held. Every thread is told first
// (flag, wake-up event, socket shut down), then each is joined, so the wait
// is that of the slowest thread, not the sum.
void stop_clients() {
    SignageState& s = st();
    std::unique_ptr<HalvekThread> threads[kSignageSlots];
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.stopped = true;
        for (Slot& slot : s.slots) {
            shutdown_socket(slot.fd);
            if (slot.wake) slot.wake->set();
        }
        for (int i = 0; i < kSignageSlots; ++i) {
            threads[i] = std::move(s.slots[i].thread);
        }
    }
    for (auto& th : threads) {
        if (th) th->join();
    }
    std::lock_guard<std::mutex> lock(s.mu);
    for (Slot& slot : s.slots) {
        slot.wake.reset();
        slot.queue.clear();
    }
    s.has_conf = false;
}

}  // namespace

std::string signage_event_text(const SignageEvent& ev) {
    char text[96];
    if (ev.member == kSignageNoMember) {
        snprintf(text, sizeof text, "{\"age\":%d, \"gender\":%d}", ev.age, ev.gender);
    } else {
        snprintf(text, sizeof text, "{\"age\":%d, \"gender\":%d, \"member\":%d}", ev.age, ev.gender,
                 ev.member);
    }
    return text;
}

void set_signage_timings(const SignageTimings& t) {
    SignageState& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    s.pending = t;
}

int signage_start(const SignageConf entries[kSignageSlots]) {
    SignageState& s = st();
    std::lock_guard<std::mutex> control(s.control);
    {
        std::lock_guard<std::mutex> lock(s.mu);
        bool same = s.has_conf;
        for (int i = 0; same && i < kSignageSlots; ++i) {
            same = same_conf(entries[i], s.slots[i].conf);
        }
        if (same) {
            log("signage_start: conf not changed");
            return 0;
        }
    }
    log("signage_start: conf changed");
    stop_clients();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopped = false;
    s.has_conf = true;
    s.timings = s.pending;
    for (int i = 0; i < kSignageSlots; ++i) s.slots[i].conf = entries[i];
    for (int i = 0; i < kSignageSlots; ++i) {
        Slot& slot = s.slots[i];
        if (!slot.conf.enable) continue;
        slot.wake = std::make_shared<Event>(true, false);
        slot.thread.reset(new HalvekThread);
        try {
            // The thread takes the lock first, so it starts after this loop.
            slot.thread->start([i] { signage_run(i); });
        } catch (const std::exception& e) {
            log("signage_start: can not start signage(%d) thread: %s", i, e.what());
            slot.thread.reset();
            slot.wake.reset();
        }
    }
    return 0;
}

int signage_stop() {
    SignageState& s = st();
    std::lock_guard<std::mutex> control(s.control);
    stop_clients();
    return 0;
}

int signage_send_event(int32_t cam_idx, int32_t age, int32_t gender, int32_t member) {
    SignageState& s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (cam_idx < 0) {
        log("signage_send_event: Invalid cam_idx(%d)", cam_idx);
        return -1;
    }
    if (s.stopped) {
        log("signage_send_event: signage action stopped");
        return -1;
    }
    log("signage_send_event: signage obj cam_idx(%d) age(%d) gender(%d)", cam_idx, age, gender);
    for (Slot& slot : s.slots) {
        if (!slot.conf.enable || slot.conf.index != cam_idx) continue;
        log("signage_send_event: add signage obj");
        if (slot.queue.size() >= kSignageQueueMax) slot.queue.pop_front();
        slot.queue.push_back(SignageEvent{age, gender == 1 ? 1 : 0, member});
    }
    return 0;
}

namespace {

// The loader's entries as the client takes them. An enabled slot whose port
// does not fit a TCP port would connect somewhere else once cut to 16 bits:
// it stays disabled, with a log line.
void start_from_config(const Config& cfg) {
    SignageConf entries[kSignageSlots];
    for (int i = 0; i < kSignageSlots; ++i) {
        const SignageEntry& e = cfg.signage[i];
        SignageConf& c = entries[i];
        c.index = e.index;
        c.addr = e.addr;
        c.enable = e.enable != 0;
        if (e.port >= 1 && e.port <= 65535) {
            c.port = static_cast<uint16_t>(e.port);
        } else if (c.enable) {
            log("signage_start: signage(%d) port(%d) out of range, not started", i, e.port);
            c.enable = false;
        }
    }
    signage_start(entries);
}

void register_signage() {
    EngineHooks& hooks = engine().hooks;
    hooks.start_signage = start_from_config;
    hooks.stop_signage = [] { signage_stop(); };
    face_consumers().signage = [](const FaceRecordCommand& c) {
        signage_send_event(c.cam_idx, c.age, c.gender, c.group);
    };
}

[[maybe_unused]] const bool registered = (register_signage(), true);

}  // namespace

}  // namespace tlx
