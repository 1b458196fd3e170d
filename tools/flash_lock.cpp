#include "flash_lock.h"

#include <stdexcept>
#include <string>

#include "os/named_objects.h"

namespace fs = std::filesystem;

namespace tessaro_tool {

FlashLock::FlashLock(const fs::path& dir, bool force, const char* forced) {
    // The mutex's lock file; without it no program has ever had the mutex
    // since the power-on, and the tool leaves the module as it found it (a
    // program that creates the mutex in the middle of a write is not seen).
    fs::path file = dir / "run" / ("mutex-" + sim::os::encode_object_name(u"OnModuleFlash"));
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    if (!lock_.open(file)) throw std::runtime_error("cannot open the flash lock " + file.string());
    if (lock_.try_lock(true)) return;
    lock_.close();
    if (force) return;
    // The holder's record: "held PID TID".
    std::string holder;
    sim::os::LockFile peek;
    if (peek.open(file)) {
        std::string record = peek.read_all();
        if (record.rfind("held ", 0) == 0) {
            size_t end = record.find(' ', 5);
            holder = " (host process " +
                     record.substr(5, end == std::string::npos ? end : end - 5) + ")";
        }
    }
    throw std::runtime_error(
        "the flash is in use: a program of the module holds \"OnModuleFlash\"" + holder +
        "; --force " + forced);
}

}  // namespace tessaro_tool
