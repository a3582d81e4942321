// Carrying out matched actions: the runner of each rule family with the
// action types it supports, the notification jobs it starts, the hand-over
// of Wiegand box messages, and the face-recognition switch-off timers with
// the monitor thread that also drives the schedule and human-count rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "notify/notify.h"
#include "rules/actions.h"
#include "tallyra.h"

namespace tlx {

// ---- Runners --------------------------------------------------------------

// Carries out one matched action as its family allows: hands it to the host
// callback, starts a notification, Wiegand or export job, or refuses it with
// the family's log line. Returns the record the rule test keeps (action_type
// zeroed when the engine handled or refused it). Registered as the rules'
// action runner by start_action_execution.
CondAction run_matched_action(const MatchedAction& match);

// The notification a matched action of type 3, 7, 9 or 10 sends, filled
// from the action and its event; time is now.
CondNotify build_notify(const MatchedAction& match);

// Serial bytes of a face action of type 2 (mode in p3) written into the
// record: mode 1 the face's id and mode 2 its id2, in the ANSI code page with
// "\r\n", cut so text, line end and a NUL fit the data area; mode 3 the raw
// Wiegand code; mode 0 nothing.
void fill_serial_data(CondAction& action, const FaceExtraData& face);
constexpr size_t kSerialDataSize = sizeof(CondAction{}.u.param.data);

// ---- Wiegand box hand-over ------------------------------------------------

// One message for a Wiegand box, owned by the exchange that sends it.
struct WiegandJob {
    std::string dev_id, addr, mac;
    std::string wiegand_code;  // raw bytes; never logged
    std::string snapshot_path;
    int32_t cam_idx = 0;
};

// Filled once at start-up by the Wiegand box client; empty until then, when
// box actions are logged and dropped and the reachability check does nothing.
struct WiegandHooks {
    std::function<void(WiegandJob job)> send_msg;
    // Called every minute by the monitor thread.
    std::function<void()> check_alive;
    // Stops the client's exchanges; called at unload after the monitor.
    std::function<void()> stop;
};
WiegandHooks& wiegand_hooks();

// ---- Face recognition switch-off and the monitor thread -------------------

// Per-camera switch-off deadlines (slots 0..31, slot 32 for camera 65535)
// and the thread that sends them when due. The slots are atomics: the IO
// runner arms them on any thread while the monitor thread fires and clears
// them, and a deadline armed while one fires is never lost.
class FR_ON_DURATION_OFF_MANAGER {
  public:
    static constexpr int kSlots = 33;

    // What the monitor thread runs, and how often; tests shorten the tick and
    // give a clock of their own.
    struct Settings {
        std::function<int64_t()> now_ms;  // monotonic milliseconds; tick_ms when empty
        int64_t tick_ms = 500;
        int64_t schedule_every_ms = 1000;
        int64_t human_every_ms = 5000;
        int64_t wiegand_every_ms = 60000;
        std::function<void()> schedule_test;  // tlx_cond_test_time
        std::function<void()> human_test;     // tlx_cond_test_hunman
    };

    static FR_ON_DURATION_OFF_MANAGER& instance();

    // Arms the switch-off of cam_idx (0..31 or 65535) duration_ms from now;
    // a pending later deadline is kept.
    void set_camera_off_time(int cam_idx, int duration_ms);
    uint64_t deadline(int slot);
    // Fires the due deadlines once (what every tick does first).
    void send_due_off_actions(int64_t now);

    // Starts the monitor thread when it is not running; false when it cannot.
    bool start();
    // Sets the stop flag, wakes the thread and joins it; a later start runs
    // it again. Runs at unload.
    void stop();
    bool running();

    // Replace before start (tests): the thread reads them at every tick.
    void configure(const Settings& settings);
    Settings settings();

  private:
    FR_ON_DURATION_OFF_MANAGER() = default;
    void monitor_thread_proc();
    int64_t now();

    std::atomic<uint64_t> slots_[kSlots] = {};
    std::mutex mu_;  // settings_
    Settings settings_;
    std::mutex run_mu_;  // start and stop
    HalvekThread thread_;
    std::atomic<bool> stop_{false};
    Event wake_{false, false};
};

// Makes every matched action go through run_matched_action (unless another
// runner is registered) and starts the monitor thread when it is not
// running. Called by every rules set-up.
void start_action_execution();

// Stops the monitor thread, then the notification jobs. Runs when the
// library is unloaded; idempotent.
void stop_rules_threads();

}  // namespace tlx
