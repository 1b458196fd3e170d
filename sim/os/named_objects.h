// Module-wide named objects (named mutexes, named file mappings, later
// message queues): their files in the module's run/ folder.
//
// A name becomes part of a file name: every character outside [A-Za-z0-9_-]
// is written as %XXXX (its UTF-16 code unit in hex), so no name can reach
// another folder or clash with another name. Names keep their letter case:
// the OS compares object names exactly.
//
// Lifetime follows the OS: an object lasts while some process has it open.
// Each process that has it open holds a shared lock on "<file>.open"; a
// process that opens the object and can lock that file exclusively is alone
// with it, so it creates the object anew and may discard whatever earlier
// holders left behind. A power-on clears run/ and with it every object.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "../core/flock_posix.h"

namespace sim::os {

// "%0041"-style escaping of an object name.
std::string encode_object_name(std::u16string_view name);
// run/<prefix><encoded name>, or nothing when the name is too long to be a
// file name (the call then fails with ERROR_INVALID_NAME). Needs a module.
std::optional<std::filesystem::path> object_file(std::string_view prefix, std::u16string_view name);

class ObjectPresence {
public:
    // Marks this process as holding the object whose file is `file`.
    // `on_new` runs while no other process has the object open, before this
    // one is marked. Sets `existed` when another process had it open. False
    // (errno set) when the presence file cannot be opened or locked.
    bool join(const std::filesystem::path& file, const std::function<void()>& on_new,
              bool& existed);

private:
    LockFile lock_;
};

}  // namespace sim::os
