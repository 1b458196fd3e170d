#include "faults.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "process_state.h"
#include "wstr.h"

namespace sim::os {

namespace {

// The calls whose services check for injected faults, by the OS's own names,
// in byte order. A service that checks a call not named here stops the
// process (see fault_check): add the name when a service starts checking.
constexpr std::string_view kCheckedCalls[] = {
    "CeGetUserNotification",
    "CeGetUserNotificationHandles",
    "CeRunAppAtEvent",
    "CloseMsgQueue",
    "CopyFileW",
    "CreateDirectoryW",
    "CreateFileMappingW",
    "CreateFileW",
    "CreateMsgQueue",
    "CreateMutexW",
    "CreateProcessW",
    "CreateThread",
    "DeleteFileW",
    "DialogBoxIndirectParamW",
    "FileTimeToSystemTime",
    "FindFirstFileW",
    "FindNextFileW",
    "FindResourceW",
    "GetDateFormatW",
    "GetExitCodeThread",
    "GetFileAttributesW",
    "GetFileSize",
    "GetFileTime",
    "GetOpenFileNameW",
    "GetTimeFormatW",
    "KernelIoControl",
    "LoadResource",
    "LocalAlloc",
    "LocalFree",
    "MapViewOfFile",
    "MessageBoxW",
    "ReadFile",
    "ReadMsgQueue",
    "RegCreateKeyExW",
    "RegDeleteKeyW",
    "RegDeleteValueW",
    "RegFlushKey",
    "RegOpenKeyExW",
    "RegQueryValueExW",
    "RegSetValueExW",
    "ReleaseMutex",
    "RemoveDirectoryW",
    "RequestDeviceNotifications",
    "SetFilePointer",
    "SetSystemTime",
    "StopDeviceNotifications",
    "SystemTimeToFileTime",
    "UnmapViewOfFile",
    "VirtualAlloc",
    "VirtualCopy",
    "VirtualFree",
    "WaitForSingleObject",
    "WriteFile",
    "WriteMsgQueue",
};

constexpr bool sorted_unique(const std::string_view* names, size_t count) {
    for (size_t i = 1; i < count; ++i)
        if (!(names[i - 1] < names[i])) return false;
    return true;
}
static_assert(sorted_unique(kCheckedCalls, std::size(kCheckedCalls)),
              "kCheckedCalls must stay in byte order, each name once");

bool is_checked_call(std::string_view call) {
    return std::binary_search(std::begin(kCheckedCalls), std::end(kCheckedCalls), call);
}

// A service checking a call that no fault could be injected for is a bug of
// the simulator, not of the program under test.
void require_checked_call(std::string_view call) {
    if (is_checked_call(call)) return;
    std::fprintf(stderr,
                 "tessaro: fault_check of \"%.*s\", a call that is not in the list of "
                 "calls that check faults (sim/os/faults.cpp)\n",
                 static_cast<int>(call.size()), call.data());
    std::fflush(stderr);
    std::abort();
}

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
    if (!is_checked_call(call))
        throw std::invalid_argument("fault_inject: no OS call named \"" + call +
                                    "\" checks for faults; the fault would never fire");
    std::lock_guard<std::mutex> guard(lock);
    faults.push_back({std::move(call), error, count, std::move(match)});
}

DWORD fault_check(std::string_view call, std::string_view subject) {
    require_checked_call(call);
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
    require_checked_call(call);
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
