// Shared by the rules tests: writing a rules file and setting it up, and a
// runner that records every match instead of carrying it out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rules/actions.h"
#include "rules/rules.h"

namespace tlx_test {

// Writes text as rules.ini in the application directory and sets it up with
// the given callback; returns tlx_cond_setup's status.
int32_t setup_rules(const std::string& text, CondActionCallback cb = nullptr, void* ctx = nullptr);
std::string rules_path();

// One match as the runner saw it.
struct Match {
    tlx::RuleFamily family;
    int32_t trigger = -1;
    int32_t action = -1;
    int32_t action_type = 0;
    int32_t cam_idx = -1;  // the event's camera where it has one
};

// Installed for its lifetime; returns each action unchanged. With forward
// set, also hands the action to the host callback.
class MatchRecorder {
  public:
    explicit MatchRecorder(bool forward = false);
    ~MatchRecorder();
    std::vector<Match> matches();
    std::vector<int32_t> triggers();  // trigger indexes in order
    void clear();

  private:
    std::mutex mu_;
    std::vector<Match> matches_;
};

}  // namespace tlx_test
