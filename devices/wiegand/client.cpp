// The Wiegand box exchanges: a short TCP connection per message or check,
// run as a job of the Wiegand pool so that a burst of faces or a box that
// does not answer can hold neither the writer nor an unbounded number of
// threads. The reachability table makes an outage write event 501 once;
// a box answer goes back to the rules as a Wiegand response. The face's
// code travels only inside the frame: no log line carries it.
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "devices/wiegand/wiegand.h"
#include "records/syslog/syslog.h"
#include "rules/rules.h"

namespace tlx {

namespace {

constexpr int32_t kCategoryWiegand = 500;
constexpr int32_t kEventUnreachable = 501;
constexpr int32_t kEventNoAnswer = 502;

std::mutex g_settings_mu;
WiegandSettings g_settings;

// Set by stop_wiegand_jobs: the retry waits of running exchanges end and
// no further attempt is made.
Event& stop_event() {
    static Event* e = new Event(true, false);
    return *e;
}

std::mutex g_table_mu;
std::map<std::string, int>& table() {
    static auto* t = new std::map<std::string, int>;
    return *t;
}

void enter_if_absent(const std::string& dev_id) {
    std::lock_guard<std::mutex> lock(g_table_mu);
    table().emplace(dev_id, 1);
}

void mark_reachable(const std::string& dev_id) {
    std::lock_guard<std::mutex> lock(g_table_mu);
    table()[dev_id] = 1;
}

// True when the box was marked reachable: only the exchange that flips it
// writes the outage event.
bool mark_unreachable(const std::string& dev_id) {
    std::lock_guard<std::mutex> lock(g_table_mu);
    int& state = table()[dev_id];
    bool was = state == 1;
    state = 0;
    return was;
}

// Events 501 and 502 through the system-log command, as the local device.
void record_box_event(const char* tag, int32_t event_id, const WiegandJob& job) {
    if (!engine_is_open()) {
        log("%s: engine not open, event %d of wiegand box(%s) not recorded", tag, event_id,
            job.addr.c_str());
        return;
    }
    auto cmd = std::make_unique<SysLogCommand>();
    cmd->device_id = engine_device_id();
    time_t now = time(nullptr);
    localtime_r(&now, &cmd->time);
    cmd->category = kCategoryWiegand;
    cmd->event_id = event_id;
    cmd->text1 = job.addr;
    cmd->text2 = job.mac;
    if (sys_log_submit(std::move(cmd)) != 0) {
        log("%s: event %d of wiegand box(%s) not recorded", tag, event_id, job.addr.c_str());
    }
}

void log_mac(const char* tag, const std::string& mac_text, const WiegandMac& mac) {
    log("%s: mac_str: %s", tag, wiegand_mac_text(mac_text).c_str());
    log("%s: mac bin: 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X", tag, mac[0], mac[1], mac[2], mac[3],
        mac[4]);
}

// Up to connect_attempts connects with a pause after each failed one but
// the last; the box enters the table as reachable on its first exchange.
int connect_box(const WiegandJob& job, const WiegandSettings& s) {
    int fd = -1;
    for (int attempt = 0; attempt < s.connect_attempts && !stop_event().is_set(); ++attempt) {
        ConnectFailure why;
        fd = tcp_connect(job.addr, s.port, s.connect_timeout_ms, &why);
        if (fd >= 0) break;
        log_connect_failure(why);
        if (attempt + 1 < s.connect_attempts && stop_event().wait(s.retry_wait_ms)) break;
    }
    enter_if_absent(job.dev_id);
    if (fd >= 0) set_recv_timeout(fd, s.recv_timeout_ms);
    return fd;
}

// A stopped client gave up on the box; that is no outage of the box.
void box_unreachable(const char* tag, const WiegandJob& job) {
    if (stop_event().is_set()) {
        log("%s: stopping, wiegand box(%s) not reached", tag, job.addr.c_str());
        return;
    }
    if (mark_unreachable(job.dev_id)) record_box_event(tag, kEventUnreachable, job);
}

// Sends the frame and reads the 11-byte answer; a missing or short answer
// is logged and recorded as event 502, a wrong prefix is logged.
WiegandResponse exchange(const char* tag, int fd, const std::string& frame, const WiegandJob& job,
                         int recv_timeout_ms) {
    ssize_t sent = send_all(fd, frame.data(), frame.size());
    log("%s: send msg %d bytes", tag, static_cast<int>(sent));
    uint8_t answer[kWiegandAnswerSize];
    // The whole answer within the receive time-out, however it trickles in.
    ssize_t n = sent < 0 ? -1 : recv_exact(fd, answer, sizeof answer, recv_timeout_ms);
    WiegandResponse r = parse_wiegand_response(answer, n);
    switch (r.status) {
        case WiegandAnswer::too_short:
            log("%s: recv resp from wiegand box fail", tag);
            record_box_event(tag, kEventNoAnswer, job);
            break;
        case WiegandAnswer::wrong_prefix:
            log("%s: resp from wiegand prefix wrong", tag);
            break;
        case WiegandAnswer::complete:
            log("%s: recved wiegandbox resp, resp[5] = 0x%X", tag, r.result);
            break;
    }
    return r;
}

// The snapshot as plain picture bytes, deciphered when its name says so;
// empty (no picture) when it cannot be read or deciphered, or when the
// frame's length field cannot describe it.
std::string read_snapshot(const char* tag, const std::string& path) {
    if (!file_exists(path)) {
        log("%s: open snapshot(%s) fail", tag, path.c_str());
        return std::string();
    }
    std::string bytes = read_whole_file(path);
    log("%s: snapshot size %d bytes", tag, static_cast<int>(bytes.size()));
    if (is_enciphered_name(path)) {
        std::string plain;
        if (!decipher_picture(picture_key(), bytes, plain)) {
            log("%s: snapshot(%s) cannot be deciphered, sent without picture", tag, path.c_str());
            return std::string();
        }
        log("%s: padding len: %d", tag, static_cast<int>(bytes.size() - plain.size()));
        bytes.swap(plain);
    }
    if (bytes.size() > kWiegandMaxPicture) {
        log("%s: snapshot of %d bytes exceeds the frame's %d, sent without picture", tag,
            static_cast<int>(bytes.size()), static_cast<int>(kWiegandMaxPicture));
        return std::string();
    }
    return bytes;
}

}  // namespace

WiegandSettings wiegand_settings() {
    std::lock_guard<std::mutex> lock(g_settings_mu);
    return g_settings;
}

void set_wiegand_settings(const WiegandSettings& settings) {
    std::lock_guard<std::mutex> lock(g_settings_mu);
    g_settings = settings;
}

void wiegandbox_check_alive(WiegandJob job) {
    static const char* const tag = "wiegandbox_check_alive";
    log("%s: **** Thread %s(%d) Startup ****", tag, tag, thread_id());
    log("%s: Checking wiegand box(%s, %s)", tag, job.addr.c_str(), job.mac.c_str());
    WiegandMac mac = wiegand_mac_bytes(job.mac);
    std::string frame = wiegand_check_frame(mac);
    log_mac(tag, job.mac, mac);
    WiegandSettings s = wiegand_settings();
    int fd = connect_box(job, s);
    if (fd < 0) {
        log("%s: connect to wiegand box(%s) fail", tag, job.addr.c_str());
        box_unreachable(tag, job);
        return;
    }
    if (exchange(tag, fd, frame, job, s.recv_timeout_ms).status == WiegandAnswer::complete) {
        mark_reachable(job.dev_id);
    }
    close_socket(fd);
}

void wiegandbox_send_msg(WiegandJob job) {
    static const char* const tag = "wiegandbox_send_msg";
    log("%s: **** Thread %s(%d) Startup ****", tag, tag, thread_id());
    std::string picture = read_snapshot(tag, job.snapshot_path);
    WiegandMac mac = wiegand_mac_bytes(job.mac);
    std::string frame = wiegand_send_frame(mac, job.wiegand_code, picture);
    picture.clear();
    log_mac(tag, job.mac, mac);
    WiegandSettings s = wiegand_settings();
    int fd = connect_box(job, s);
    if (fd < 0) {
        log("%s: connect to wiegand box fail", tag);
        box_unreachable(tag, job);
        return;
    }
    WiegandResponse r = exchange(tag, fd, frame, job, s.recv_timeout_ms);
    close_socket(fd);
    if (r.status != WiegandAnswer::complete) return;
    if (r.result == kWiegandAck) {
        tlx_cond_test_wiegandbox_resp_internal(job.dev_id, job.cam_idx, 1);
    } else if (r.result == kWiegandRefused) {
        tlx_cond_test_wiegandbox_resp_internal(job.dev_id, job.cam_idx, 0);
    }
    mark_reachable(job.dev_id);
}

namespace {
std::atomic<JobPool*> g_pool{nullptr};

// A pool not made yet has no exchanges and has refused none.
[[maybe_unused]] const bool kStatsRegistered = [] {
    register_stats_source([](TlxStats& out) {
        JobPool* pool = g_pool.load();
        if (pool == nullptr) return;
        out.wiegand_jobs_waiting = pool->pending();
        out.wiegand_jobs_refused = pool->refused();
    });
    return true;
}();
}  // namespace

JobPool& wiegand_pool() {
    // Never destroyed: an exchange may still be handed over while static
    // objects are torn down; the stopped pool then refuses it.
    static JobPool* pool = [] {
        static StopAtExit stop(stop_wiegand_jobs);
        auto* p = new JobPool(kWiegandMaxThreads, kWiegandMaxPending);
        g_pool.store(p);
        return p;
    }();
    return *pool;
}

bool post_wiegandbox_send_msg(WiegandJob job) {
    auto owned = std::make_shared<WiegandJob>(std::move(job));
    return wiegand_pool().post("wiegandbox_send_msg", "wiegand box message",
                               [owned] { wiegandbox_send_msg(std::move(*owned)); });
}

bool post_wiegandbox_check_alive(WiegandJob job) {
    auto owned = std::make_shared<WiegandJob>(std::move(job));
    return wiegand_pool().post("wiegandbox_check_alive", "wiegand box check",
                               [owned] { wiegandbox_check_alive(std::move(*owned)); });
}

void check_all_wiegand_boxes() {
    for (const WiegandBoxInfo& box : wiegand_boxes()) {
        WiegandJob job;
        job.dev_id = box.dev_id;
        job.addr = box.addr;
        job.mac = box.mac;
        post_wiegandbox_check_alive(std::move(job));
    }
}

void stop_wiegand_jobs() {
    // A pool that was never made has nothing to stop, and nothing is made
    // here: this also runs from exit handlers.
    JobPool* pool = g_pool.load();
    if (pool == nullptr) return;
    stop_event().set();
    size_t dropped = pool->stop();
    if (dropped > 0) log("stop_wiegand_jobs: %zu waiting exchanges dropped", dropped);
}

int wiegand_reachability(const std::string& dev_id) {
    std::lock_guard<std::mutex> lock(g_table_mu);
    auto it = table().find(dev_id);
    return it == table().end() ? -1 : it->second;
}

void clear_wiegand_reachability() {
    std::lock_guard<std::mutex> lock(g_table_mu);
    table().clear();
}

namespace {

// The rules hand box messages and the minute's checks over here.
const bool g_wired = [] {
    WiegandHooks& hooks = wiegand_hooks();
    hooks.send_msg = [](WiegandJob job) { post_wiegandbox_send_msg(std::move(job)); };
    hooks.check_alive = [] { check_all_wiegand_boxes(); };
    hooks.stop = [] { stop_wiegand_jobs(); };
    return true;
}();

// Runs when the library is unloaded (dlclose) or the process exits.
__attribute__((destructor)) void stop_wiegand_jobs_at_unload() {
    stop_wiegand_jobs();
}

}  // namespace

}  // namespace tlx
