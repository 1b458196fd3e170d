// Paths of the module's file system, resolved to host paths under fs/.
//
// Module paths use backslashes, begin at the root "\" and have no drive
// letters; each component is looked up without regard to letter case, so
// "\WINDOWS\Foo.EXE" finds fs/Windows/foo.exe. A path that would leave fs/
// ("..", a symbolic link) is refused, never followed. Paths on a network
// share resolve to the module's net/ folder (below).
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
//
// Network paths ("\\SERVER\SHARE\..."): ERROR_NO_NETWORK until the
// module's network is ready (its profile: ready, down, or ready some time
// after power-on); then the share is the folder net/SERVER/SHARE of the
// module directory, under the same rules (case, no escape). A missing server
// is ERROR_BAD_NETPATH (53), a missing share ERROR_BAD_NET_NAME (67), a path
// without both ERROR_BAD_PATHNAME.
ResolvedPath resolve_path(std::u16string_view path);
ResolvedPath resolve_path(const WCHAR* path);

}  // namespace sim::os
