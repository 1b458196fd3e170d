#include "process_state.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sim::os {

namespace {

// Filled by static initialisers, before main and before any thread starts.
std::vector<std::pair<ResetStage, void (*)()>>& resets() {
    static std::vector<std::pair<ResetStage, void (*)()>> all;
    return all;
}

}  // namespace

bool register_process_reset(ResetStage stage, void (*reset)()) {
    resets().emplace_back(stage, reset);
    return true;
}

void reset_process_state() {
    auto ordered = resets();
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& r : ordered) r.second();
}

}  // namespace sim::os
