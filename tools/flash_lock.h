// The module's flash lock as the tool sees it: the programs that write the
// flash (Flashwright's update, its registry save) hold the named mutex
// "OnModuleFlash" while they do. A tool command that writes the flash image
// behind their back would corrupt what they write, and they would report
// success; so it takes the same lock for as long as it writes, and refuses
// while a program holds it, unless forced (as a programmer on the bench
// writes whatever the module does).
#pragma once

#include <filesystem>

#include "core/flock_posix.h"

namespace tessaro_tool {

class FlashLock {
public:
    // Takes the lock of the module in `dir`, or throws std::runtime_error
    // with a one-line message naming the holder and --force. With `force`
    // never throws for a holder: the write goes ahead beside it. `forced`
    // says what --force would do ("writes anyway").
    FlashLock(const std::filesystem::path& dir, bool force, const char* forced = "writes anyway");

private:
    sim::os::LockFile lock_;
};

}  // namespace tessaro_tool
