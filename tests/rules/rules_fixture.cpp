#include "rules_fixture.h"

#include "records/oos/oos.h"
#include "records/queue/queue.h"
#include "records/suspect/suspect.h"
#include "rules/execute.h"
#include "rules/rule_set.h"
#include "support/support.h"
#include "tallyra.h"

namespace tlx_test {

std::string rules_path() {
    return path("rules.ini");
}

int32_t setup_rules(const std::string& text, CondActionCallback cb, void* ctx) {
    write_file("rules.ini", text);
    // These tests look at the evaluation alone: the runner in place before
    // the set-up stays (a recorder, or the default one that only logs), and
    // the monitor thread the set-up starts does not run the timed tests on
    // the real clock while a test drives them on its own.
    auto& monitor = tlx::FR_ON_DURATION_OFF_MANAGER::instance();
    tlx::FR_ON_DURATION_OFF_MANAGER::Settings s = monitor.settings();
    s.schedule_test = nullptr;
    s.human_test = nullptr;
    monitor.configure(s);
    tlx::ActionRunner runner = tlx::current_action_runner();
    int32_t rc = tlx_cond_setup(rules_path().c_str(), cb, ctx);
    tlx::set_action_runner(runner);
    return rc;
}

MatchRecorder::MatchRecorder(bool forward) {
    tlx::set_action_runner([this, forward](const tlx::MatchedAction& m) {
        Match seen{m.family, m.trigger_index, m.action_index, m.action.action_type, -1};
        if (m.face) seen.cam_idx = m.face->cam_idx;
        if (m.oos) seen.cam_idx = m.oos->cam_idx;
        if (m.queue) seen.cam_idx = m.queue->cam_idx;
        if (m.suspect) seen.cam_idx = m.suspect->cam_idx;
        {
            std::lock_guard<std::mutex> lock(mu_);
            matches_.push_back(seen);
        }
        if (forward) tlx::call_host_callback(m.action);
        return m.action;
    });
}

MatchRecorder::~MatchRecorder() {
    tlx::set_action_runner({});
}

std::vector<Match> MatchRecorder::matches() {
    std::lock_guard<std::mutex> lock(mu_);
    return matches_;
}

std::vector<int32_t> MatchRecorder::triggers() {
    std::vector<int32_t> out;
    for (const Match& m : matches()) out.push_back(m.trigger);
    return out;
}

void MatchRecorder::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    matches_.clear();
}

}  // namespace tlx_test
