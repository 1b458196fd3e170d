// bootstart's volume handling over fuzzed volumes: a mount notification
// message from the storage manager, read from bootstart's queue, names the
// volume; the volume's AutoCopy tree is copied into the file system and its
// AutoRun programs and shortcuts are started (the start itself refused
// here). Whatever the message and the files say, nothing is made outside
// the module's file system; a volume of one plain name gets each AutoCopy
// file at its place below the root; and every shortcut's command line splits
// into a program and arguments inside its own text.
//
// Input: the message bytes (a DEVDETAIL record), then for each file
// "\n--\n", its module path, a line end and its contents (a path that ends
// in a backslash is a folder).
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bootstart.h"
#include "core/faults.h"
#include "core/module.h"
#include "core/wstr.h"
#include "fuzz_module.h"
#include "os/paths.h"

namespace {

struct File {
    std::u16string path;  // as laid out
    std::string contents;
};

// Makes each folder on the way, then the file; false when the file system
// refuses a name.
bool lay_out(const std::u16string& path, std::string_view contents, bool folder) {
    for (size_t at = path.find(u'\\', 1); at != std::u16string::npos;
         at = path.find(u'\\', at + 1)) {
        std::u16string part = path.substr(0, at);
        CreateDirectoryW(part.c_str(), nullptr);
    }
    if (folder)
        return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(h, contents.data(), static_cast<DWORD>(contents.size()), &n, nullptr);
    CloseHandle(h);
    return ok && n == contents.size();
}

bool plain_name(const std::u16string& s) {
    if (s.empty() || s.size() > 16) return false;
    for (char16_t c : s)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
            return false;
    return true;
}

// The split of a command line: the program and the arguments lie inside the
// text, in that order, and nothing past its end was written.
void check_split(const std::u16string& line) {
    WCHAR buffer[MAX_PATH + 8];
    std::fill_n(buffer, MAX_PATH + 8, WCHAR(0x5A5A));
    size_t n = std::min<size_t>(line.size(), MAX_PATH - 1);
    std::copy_n(line.begin(), n, buffer);
    buffer[n] = 0;
    WCHAR* program = nullptr;
    WCHAR* arguments = nullptr;
    SplitCommandLine(buffer, &program, &arguments);
    FUZZ_CHECK(program >= buffer && program <= buffer + n);
    FUZZ_CHECK(program + wcslen(program) <= buffer + n);
    if (arguments) {
        FUZZ_CHECK(arguments > program && arguments < buffer + n && *arguments != 0);
        FUZZ_CHECK(arguments + wcslen(arguments) == buffer + n);
    }
    for (size_t i = n + 1; i < MAX_PATH + 8; ++i) FUZZ_CHECK(buffer[i] == 0x5A5A);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::module();
    fuzz::clear_files();
    fuzz::clear_logs();
    sim::os::faults_reset();
    sim::os::fault_inject("CreateProcessW", ERROR_ACCESS_DENIED, -1);
    std::vector<std::string_view> parts = fuzz::split_parts(data, size);

    std::vector<File> files;
    for (size_t k = 1; k < parts.size(); ++k) {
        std::string_view part = parts[k];
        size_t nl = part.find('\n');
        std::u16string path = sim::from_utf8(part.substr(0, nl));
        std::string_view contents =
            nl == std::string_view::npos ? std::string_view() : part.substr(nl + 1);
        bool folder = !path.empty() && path.back() == u'\\';
        if (folder) path.pop_back();
        // A name with a NUL in it would be another, shorter name to the calls.
        if (path.empty() || path.size() >= MAX_PATH || path.find(u'\0') != std::u16string::npos)
            continue;
        if (lay_out(path, contents, folder) && !folder)
            files.push_back({path, std::string(contents)});
    }
    // What each host file holds now, the last laying out of a name winning.
    std::map<std::string, std::string> laid;
    for (const File& f : files) {
        sim::os::ResolvedPath r = sim::os::resolve_path(f.path);
        if (r.error == 0) laid[r.host.string()] = f.contents;
    }
    fuzz::check_nothing_outside();

    // The storage manager's message, as bootstart's queue delivers it.
    MSGQUEUEOPTIONS options = {sizeof(MSGQUEUEOPTIONS), 0, 0, BOOT_MESSAGE_BYTES, TRUE};
    HANDLE reader = CreateMsgQueue(u"fuzz.volumes", &options);
    options.bReadAccess = FALSE;
    HANDLE writer = CreateMsgQueue(u"fuzz.volumes", &options);
    FUZZ_CHECK(reader && writer);
    std::string_view message = parts[0].substr(0, BOOT_MESSAGE_BYTES);
    std::vector<char> copy(message.begin(), message.end());
    WriteMsgQueue(writer, copy.data(), static_cast<DWORD>(copy.size()), 0, 0);
    DrainNotifications(reader);
    CloseMsgQueue(writer);
    CloseMsgQueue(reader);
    fuzz::check_nothing_outside();

    // The volume's name as the message gives it.
    std::u16string root;
    const size_t name_at = offsetof(DEVDETAIL, szName);
    for (size_t i = name_at; i + 1 < message.size(); i += 2) {
        char16_t c = static_cast<char16_t>(static_cast<uint8_t>(message[i]) |
                                           static_cast<uint8_t>(message[i + 1]) << 8);
        if (!c) break;
        root += c;
    }
    std::u16string name = !root.empty() && root[0] == u'\\' ? root.substr(1) : root;
    if (plain_name(name)) {
        // Each file below \NAME\AutoCopy\ is at its place below the root,
        // unless its place is itself below \NAME (then the copy feeds the
        // walk and the last word is not the file's).
        std::u16string prefix = u"\\" + name + u"\\AutoCopy\\";
        bool overlap = false;
        for (const File& f : files) {
            if (f.path.size() < prefix.size() ||
                !sim::equal_nocase(f.path.substr(0, prefix.size()), prefix))
                continue;
            std::u16string rest = f.path.substr(prefix.size());
            if (rest.size() >= name.size() && sim::equal_nocase(rest.substr(0, name.size()), name))
                overlap = true;
            // Doubled backslashes are one to the file system, not to this
            // judge's spelling of the destination.
            if (f.path.find(u"\\\\") != std::u16string::npos) overlap = true;
        }
        for (const File& f : files) {
            if (overlap || f.path.size() < prefix.size() ||
                !sim::equal_nocase(f.path.substr(0, prefix.size()), prefix))
                continue;
            sim::os::ResolvedPath src = sim::os::resolve_path(f.path);
            if (src.error) continue;
            std::u16string dest = u"\\" + f.path.substr(prefix.size());
            sim::os::ResolvedPath r = sim::os::resolve_path(dest);
            FUZZ_CHECK_MSG(r.error == 0 && r.exists, sim::to_utf8(f.path) + " was not copied");
            auto it = laid.find(src.host.string());
            FUZZ_CHECK(it != laid.end());
            FUZZ_CHECK_MSG(sim::read_file(r.host) == it->second, sim::to_utf8(f.path));
        }
    }

    // The shortcut files' command lines, read as bootstart reads them.
    for (const File& f : files) {
        WCHAR path[MAX_PATH];
        if (f.path.size() >= MAX_PATH) continue;
        std::copy(f.path.begin(), f.path.end(), path);
        path[f.path.size()] = 0;
        // The file as it is now (the AutoCopy may have replaced it).
        sim::os::ResolvedPath r = sim::os::resolve_path(f.path);
        if (r.error || !r.exists) continue;
        std::string contents = sim::read_file(r.host);
        if (ReadShortcut(path)) {
            size_t hash = contents.substr(0, BOOT_SHORTCUT_BYTES).find('#');
            FUZZ_CHECK(hash != std::string::npos);
            std::string line = contents.substr(hash + 1, BOOT_SHORTCUT_BYTES - hash - 1);
            line = line.substr(0, line.find('\0'));
            std::u16string wide;
            for (unsigned char c : line) wide += static_cast<char16_t>(c);
            FUZZ_CHECK(std::u16string(path) == wide);
            check_split(wide);
        }
    }
    return 0;
}
