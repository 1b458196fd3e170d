#include "faults.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "process_state.h"
#include "wstr.h"

namespace sim::os {

namespace {

struct Fault {
    std::string call;
    DWORD error;
    int count;
    std::string match;
};

std::mutex lock;
std::vector<Fault> faults;

bool contains_nocase(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return true;
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}

}  // namespace

void fault_inject(std::string call, DWORD error, int count, std::string match) {
    std::lock_guard<std::mutex> guard(lock);
    faults.push_back({std::move(call), error, count, std::move(match)});
}

DWORD fault_check(std::string_view call, std::string_view subject) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->call != call || !contains_nocase(subject, it->match)) continue;
        DWORD error = it->error;
        if (it->count > 0 && --it->count == 0) faults.erase(it);
        return error;
    }
    return 0;
}

DWORD fault_check(std::string_view call, const WCHAR* subject) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (faults.empty()) return 0;
    }
    return fault_check(call, to_utf8(subject));
}

void faults_reset() {
    std::lock_guard<std::mutex> guard(lock);
    faults.clear();
}

namespace {
const bool faults_reset_registered = register_process_reset(ResetStage::faults, faults_reset);
}  // namespace

}  // namespace sim::os
