// Paths of the module's file system, resolved to host paths under fs/.
//
// Module paths use backslashes, begin at the root "\" and have no drive
// letters; each component is looked up without regard to letter case, so
// "\WINDOWS\Foo.EXE" finds fs/Windows/foo.exe. A path that would leave fs/
// ("..", a symbolic link) is refused, never followed.
#pragma once

#include <filesystem>
#include <string_view>

#include "ce.h"

namespace sim::os {

struct ResolvedPath {
    DWORD error = 0;                // 0, or the OS error that refuses the path
    std::filesystem::path host;     // the host path (existing spelling where found)
    bool exists = false;            // the whole path names an existing entry
    bool parent_exists = false;     // every component but the last exists as a folder
};

// Resolves an absolute module path. Errors: ERROR_INVALID_NAME for a name
// the OS refuses (empty component with wildcard or reserved characters),
// ERROR_PATH_NOT_FOUND for a relative path or a missing folder on the way,
// ERROR_ACCESS_DENIED for a path that would leave the module's file system.
ResolvedPath resolve_path(std::u16string_view path);
ResolvedPath resolve_path(const WCHAR* path);

}  // namespace sim::os
