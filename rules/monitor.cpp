// FR_ON_DURATION_OFF_MANAGER: the face-recognition switch-off deadlines and
// the rules monitor thread (switch-offs every tick, schedule rules every
// second, human-count rules every five seconds, Wiegand box checks every
// minute). The thread runs from the first rules set-up until the library is
// unloaded, when it is stopped and joined before the code goes away.
#include <cstring>

#include "rules/execute.h"
#include "rules/rules.h"

namespace tlx {

namespace {
// The manager once made: the stop at exit or unload reads it and never makes
// one (making it there would set up the job pool and libcurl during exit).
std::atomic<FR_ON_DURATION_OFF_MANAGER*> g_manager{nullptr};
}  // namespace

FR_ON_DURATION_OFF_MANAGER& FR_ON_DURATION_OFF_MANAGER::instance() {
    // Never destroyed: stop() at unload joins the thread instead.
    static FR_ON_DURATION_OFF_MANAGER* manager = [] {
        // The pool's exit-time stop first, so this one, registered later,
        // runs before it: the monitor may still hand jobs to the pool.
        notify_pool();
        static StopAtExit stop(stop_rules_threads);
        auto* m = new FR_ON_DURATION_OFF_MANAGER;
        m->settings_.schedule_test = [] { tlx_cond_test_time(time(nullptr)); };
        m->settings_.human_test = [] { tlx_cond_test_hunman(time(nullptr)); };
        g_manager.store(m);
        return m;
    }();
    return *manager;
}

int64_t FR_ON_DURATION_OFF_MANAGER::now() {
    std::function<int64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(mu_);
        clock = settings_.now_ms;
    }
    return clock ? clock() : tick_ms();
}

void FR_ON_DURATION_OFF_MANAGER::set_camera_off_time(int cam_idx, int duration_ms) {
    if (cam_idx != 65535 && (cam_idx < 0 || cam_idx > 31)) {
        log("FR_ON_DURATION_OFF_MANAGER::set_camera_off_time: cam_idx(%d) value over", cam_idx);
        return;
    }
    int slot = cam_idx == 65535 ? 32 : cam_idx;
    int64_t at = now() + (duration_ms < 0 ? 0 : duration_ms);
    uint64_t deadline = at < 1 ? 1 : static_cast<uint64_t>(at);  // 0 means "none"
    uint64_t current = slots_[slot].load();
    // An earlier deadline never shortens a pending later one.
    while (deadline >= current) {
        if (slots_[slot].compare_exchange_weak(current, deadline)) {
            log("FR_ON_DURATION_OFF_MANAGER::set_camera_off_time: set cam_idx(%d) fr off at %lld",
                slot, static_cast<long long>(deadline));
            return;
        }
    }
}

uint64_t FR_ON_DURATION_OFF_MANAGER::deadline(int slot) {
    return slot >= 0 && slot < kSlots ? slots_[slot].load() : 0;
}

void FR_ON_DURATION_OFF_MANAGER::send_due_off_actions(int64_t now_ms) {
    for (int slot = 0; slot < kSlots; ++slot) {
        uint64_t due = slots_[slot].load();
        if (due == 0 || static_cast<uint64_t>(now_ms < 0 ? 0 : now_ms) < due) continue;
        // Cleared only if unchanged: a later deadline armed meanwhile stays.
        if (!slots_[slot].compare_exchange_strong(due, 0)) continue;
        CondAction off;
        memset(&off, 0, sizeof off);
        off.action_type = TLX_ACTION_FR_ON_OFF;
        off.u.param.p1 = slot == 32 ? 65535 : slot;
        off.u.param.p2 = 0;
        log("FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc: send fr off action to cam(%d)", slot);
        call_host_callback(off);
    }
}

void FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc() {
    log("FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc: FR_ON_DURATION_OFF_MANAGER thread start");
    int64_t next_wiegand = 0, next_schedule = 0, next_human = 0;
    while (!stop_.load()) {
        Settings s = settings();
        int64_t t = s.now_ms ? s.now_ms() : tick_ms();
        send_due_off_actions(t);
        if (t >= next_wiegand) {
            log("FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc: begin check wiegand devices...");
            std::function<void()> check = wiegand_hooks().check_alive;
            if (check) check();
            next_wiegand = t + s.wiegand_every_ms;
        }
        if (t >= next_schedule) {
            next_schedule = t + s.schedule_every_ms;
            if (s.schedule_test) s.schedule_test();
        }
        if (t >= next_human) {
            next_human = t + s.human_every_ms;
            if (s.human_test) s.human_test();
        }
        wake_.wait(s.tick_ms);
    }
    log("FR_ON_DURATION_OFF_MANAGER::monitor_thread_proc: FR_ON_DURATION_OFF_MANAGER thread exit");
}

bool FR_ON_DURATION_OFF_MANAGER::start() {
    std::lock_guard<std::mutex> lock(run_mu_);
    if (thread_.running()) return true;
    try {
        thread_.start([this] { monitor_thread_proc(); });
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

void FR_ON_DURATION_OFF_MANAGER::stop() {
    std::lock_guard<std::mutex> lock(run_mu_);
    stop_.store(true);
    wake_.set();
    thread_.join();
    stop_.store(false);
    wake_.reset();
}

bool FR_ON_DURATION_OFF_MANAGER::running() {
    return thread_.running();
}

void FR_ON_DURATION_OFF_MANAGER::configure(const Settings& settings) {
    std::lock_guard<std::mutex> lock(mu_);
    settings_ = settings;
}

FR_ON_DURATION_OFF_MANAGER::Settings FR_ON_DURATION_OFF_MANAGER::settings() {
    std::lock_guard<std::mutex> lock(mu_);
    return settings_;
}

WiegandHooks& wiegand_hooks() {
    static WiegandHooks* hooks = new WiegandHooks;
    return *hooks;
}

void stop_rules_threads() {
    // The monitor first: it may still start schedule jobs on the pool. Only
    // what exists is stopped; nothing is made here.
    if (FR_ON_DURATION_OFF_MANAGER* manager = g_manager.load()) manager->stop();
    // Then the box exchanges: a box answer may still run a rule and post.
    if (std::function<void()> stop = wiegand_hooks().stop) stop();
    stop_notify_jobs();
}

namespace {
// Runs when the library is unloaded (dlclose) or the process exits, so no
// thread of the rules outlives the code it runs.
__attribute__((destructor)) void stop_rules_threads_at_unload() {
    stop_rules_threads();
}
}  // namespace

}  // namespace tlx
