// The statements of the schema upgrade chain, kept apart from the logic that
// runs them.
#pragma once

#include <vector>

namespace tlx {

constexpr int kCurrentDbVersion = 21120601;

struct UpgradeStep {
    int version;
    std::vector<const char*> statements;  // the last one writes the version
};

const std::vector<std::vector<const char*>>& upgrade_base_groups();
const std::vector<UpgradeStep>& upgrade_dated_steps();

}  // namespace tlx
