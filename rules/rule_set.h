// The process-wide rule set behind the rules lock, shared by set-up and the
// rule tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "rules/actions.h"
#include "rules/rules.h"

namespace tlx {

struct RuleSet {
    std::vector<CondTrigger> triggers;
    WiegandBoxTable boxes;
    CondActionCallback callback = nullptr;
    void* callback_ctx = nullptr;
    ActionRunner runner;  // empty: the default runner
};

// Guarded by rules_lock(); never destroyed, so threads that outlive static
// destruction still find it.
RuleSet& rule_set();

// The length of the trigger list, readable without the lock: a test returns
// at once while it is 0.
std::atomic<int32_t>& trigger_count();

// The record with every byte zero: the result when nothing matched.
CondAction empty_action();

// The common frame of the tests: true (with "<tag>: trigger count = 0,
// skip") while the rule set is empty, so the test returns at once without
// the lock.
bool no_rules(const char* tag);

// A match of trigger t for the family's runner, without the event.
MatchedAction match_of(const CondTrigger& t, RuleFamily family);

// Hands the match to the registered runner (or the default); the caller
// holds the rules lock.
CondAction run_action(const MatchedAction& match);
// The same with a runner taken earlier, for schedule jobs, which run
// without the lock.
CondAction run_action_with(const ActionRunner& runner, const MatchedAction& match);
ActionRunner current_action_runner();

}  // namespace tlx
