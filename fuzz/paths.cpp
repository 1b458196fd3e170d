// The module path resolver and the file calls over it, for fuzzed UTF-16
// paths: a path the resolver accepts names a place inside fs/ or inside a
// share of net/, whatever its dots, links, letter case or separators; and
// the calls that make, open, find and remove files with such a path make
// nothing outside the module's file system.
#include "os/paths.h"

#include <fstream>
#include <string>

#include "core/module.h"
#include "fuzz_module.h"

namespace fs = std::filesystem;

namespace {

// The tree each input starts from: folders, a file, a share, and links
// that lead out of the file system (which the resolver must not follow).
void lay_out(const sim::Module& mod) {
    fs::path root = mod.fs_root();
    fs::create_directories(root / "Windows" / "Fonts");
    fs::create_directories(root / "Hard Disk" / "AutoRun");
    std::ofstream(root / "Windows" / "foo.exe").close();
    fs::create_directories(mod.dir() / "net" / "server" / "share" / "sub");
    std::error_code ec;
    fs::create_directory_symlink(fuzz::outside_dir(), root / "out", ec);
    fs::create_directory_symlink("../..", root / "Windows" / "up", ec);
    fs::create_directory_symlink(fuzz::outside_dir(), mod.dir() / "net" / "server" / "link", ec);
}

// True when `p` is `base` or lies below it, component by component, with
// no "." or ".." anywhere after the base.
bool below(const fs::path& p, const fs::path& base) {
    auto b = base.begin();
    auto i = p.begin();
    for (; b != base.end(); ++b, ++i)
        if (i == p.end() || *i != *b) return false;
    for (; i != p.end(); ++i)
        if (*i == "." || *i == ".." || i->empty()) return false;
    return true;
}

// The existing part of a host path holds no link (what was found was not
// followed out).
bool no_links(const fs::path& p, const fs::path& base) {
    fs::path at = base;
    auto i = p.begin();
    for (auto b = base.begin(); b != base.end(); ++b) ++i;
    for (; i != p.end(); ++i) {
        at /= *i;
        std::error_code ec;
        fs::file_status st = fs::symlink_status(at, ec);
        if (!fs::exists(st)) return true;
        if (fs::is_symlink(st)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Module& mod = fuzz::module();
    static bool once = [&] {
        mod.update_profile([](sim::Profile& p) { p.set("network", "ready"); });
        return true;
    }();
    (void)once;
    fuzz::clear_files();
    lay_out(mod);

    std::u16string path;
    for (size_t i = 0; i + 1 < size; i += 2)
        path += static_cast<char16_t>(data[i] | data[i + 1] << 8);

    sim::os::ResolvedPath r = sim::os::resolve_path(path);
    fs::path fs_root = mod.fs_root();
    fs::path net = mod.dir() / "net";
    if (r.error == 0) {
        FUZZ_CHECK_MSG(below(r.host, fs_root) || below(r.host, net), r.host.string());
        FUZZ_CHECK_MSG(no_links(r.host, below(r.host, fs_root) ? fs_root : net), r.host.string());
        std::error_code ec;
        FUZZ_CHECK(r.exists == fs::exists(fs::symlink_status(r.host, ec)));
        if (r.exists) FUZZ_CHECK(r.parent_exists);
    }
    FUZZ_CHECK(sim::os::rooted_path(path).size() >= path.size());

    // The calls over the resolver: whatever they make stays inside.
    std::u16string p = path;
    p.push_back(0);
    const WCHAR* w = p.c_str();
    CreateDirectoryW(w, nullptr);
    HANDLE h = CreateFileW(w, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        WriteFile(h, "x", 1, &n, nullptr);
        CloseHandle(h);
    }
    GetFileAttributesW(w);
    WIN32_FIND_DATAW found;
    HANDLE f = FindFirstFileW(w, &found);
    if (f != INVALID_HANDLE_VALUE) {
        int k = 0;
        while (k++ < 64 && FindNextFileW(f, &found)) {
        }
        FindClose(f);
    }
    std::u16string copy = u"\\Windows\\copy";
    copy.push_back(0);
    CopyFileW(w, copy.c_str(), FALSE);
    CopyFileW(u"\\Windows\\foo.exe", w, FALSE);
    DeleteFileW(w);
    RemoveDirectoryW(w);
    fuzz::check_nothing_outside();
    return 0;
}
