// A process that holds a file of the module open, for the tests of share
// modes across processes.
//
//   file_holder --module DIR TAG ACCESS SHARE PATH
//
// ACCESS is "r", "w", "rw" or "-" (GENERIC_READ / GENERIC_WRITE / both /
// none), SHARE the same letters for FILE_SHARE_READ / FILE_SHARE_WRITE.
// PATH (the rest of the line, so it may hold spaces) is opened as an
// existing file. Then it writes DIR/TAG.ready: "open\n", or "error N\n" when
// the open failed (and ends). It blocks in real time (its virtual Sleep would
// not block) until DIR/TAG.stop appears, closes the file and writes
// DIR/TAG.closed. A test may instead kill it while it holds the file. It gives
// up after a minute without DIR/TAG.stop, so a failed test leaves no process
// behind.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "ce.h"
#include "core/module.h"
#include "core/wstr.h"

namespace {

bool wait_for_file(const std::filesystem::path& file) {
    for (int i = 0; i < 60000; ++i) {
        if (std::filesystem::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The flags the letters name; false for any other text.
bool parse_flags(const std::string& text, DWORD read_flag, DWORD write_flag, DWORD& flags) {
    flags = 0;
    if (text == "-") return true;
    if (text.empty()) return false;
    for (char c : text) {
        if (c == 'r') {
            flags |= read_flag;
        } else if (c == 'w') {
            flags |= write_flag;
        } else {
            return false;
        }
    }
    return true;
}

// The next word of `line` from `at`; "" at the end.
std::string next_word(const std::string& line, size_t& at) {
    while (at < line.size() && line[at] == ' ') ++at;
    size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    return line.substr(start, at - start);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    std::string line = sim::to_utf8(lpCmdLine);
    size_t at = 0;
    std::string tag = next_word(line, at);
    std::string access_text = next_word(line, at);
    std::string share_text = next_word(line, at);
    while (at < line.size() && line[at] == ' ') ++at;
    std::string path = line.substr(at);
    DWORD access = 0, share = 0;
    if (tag.empty() || path.empty() ||
        !parse_flags(access_text, GENERIC_READ, GENERIC_WRITE, access) ||
        !parse_flags(share_text, FILE_SHARE_READ, FILE_SHARE_WRITE, share))
        return 2;
    std::filesystem::path base = sim::module().dir() / tag;

    std::u16string wide = sim::from_utf8(path);
    HANDLE h =
        CreateFileW(wide.c_str(), access, share, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        sim::write_file_atomic(base.string() + ".ready",
                               "error " + std::to_string(GetLastError()) + "\n");
        return 3;
    }
    sim::write_file_atomic(base.string() + ".ready", "open\n");
    if (!wait_for_file(base.string() + ".stop")) return 4;
    CloseHandle(h);
    sim::write_file_atomic(base.string() + ".closed", "closed\n");
    return 0;
}
