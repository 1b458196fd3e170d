// Paths of the module's file system, resolved to host paths under fs/.
//
// Module paths use backslashes and have no drive letters. The OS has no
// current folder either: every path is taken from the root "\", whether it
// begins with a backslash or not ("Hard Disk\AutoRun" is "\Hard Disk\AutoRun",
// "calc.exe" is "\calc.exe"). Each component is looked up without regard to
// letter case, so "\WINDOWS\Foo.EXE" finds fs/Windows/foo.exe. A path that
// would leave fs/ ("..", a symbolic link) is refused, never followed. Paths
// on a network share resolve to the module's net/ folder (below).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ce.h"

namespace sim::os {

struct ResolvedPath {
    DWORD error = 0;             // 0, or the OS error that refuses the path
    std::filesystem::path host;  // the host path (existing spelling where found)
    bool exists = false;         // the whole path names an existing entry
    bool parent_exists = false;  // every component but the last exists as a folder
};

// Resolves a module path from the root. Errors: ERROR_INVALID_NAME for a
// name the OS refuses (a component with wildcard or reserved characters, or
// longer than 255 bytes), ERROR_PATH_NOT_FOUND for an empty path, a drive
// letter ("C:\...") or a missing folder on the way, ERROR_ACCESS_DENIED for
// a path that would leave the module's file system.
//
// Network paths ("\\SERVER\SHARE\..."): ERROR_NO_NETWORK until the
// module's network is ready (its profile: ready, down, or ready some time
// after power-on); then the share is the folder net/SERVER/SHARE of the
// module directory, under the same rules (case, no escape). A missing server
// is ERROR_BAD_NETPATH (53), a missing share ERROR_BAD_NET_NAME (67), a path
// without both ERROR_BAD_PATHNAME.
ResolvedPath resolve_path(std::u16string_view path);
ResolvedPath resolve_path(const WCHAR* path);

// The path as the module names it from the root: a backslash is put before
// a path that does not begin with one ("Hard Disk\x" is "\Hard Disk\x").
// Network paths, paths that begin with a backslash and "" are unchanged.
// Only the spelling changes: nothing is looked up or checked.
std::u16string rooted_path(std::u16string_view path);

}  // namespace sim::os
