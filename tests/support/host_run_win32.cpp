// Test support, Win32 side: host programs run to their end or beside the
// test, with CreateProcessW. A program run to its end gets pipes for its
// standard handles, and only those are inherited (a handle list), so that a
// program it leaves running cannot hold the test's pipes open.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "module_fixture.h"

namespace fs = std::filesystem;

namespace tessaro_test {

namespace {

std::wstring widen(const std::string& s) {
    // MultiByteToWideChar treats a length of 0 as an error, so the empty string is answered here.
    if (s.empty()) return {};
    // The first call only measures; the second fills a string of exactly that length. As the
    // length is passed in, no terminating null is counted.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// The words as the C runtime of the program parses them back.
std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (auto& a : argv) {
        std::wstring word = widen(a);
        if (!line.empty()) line += L' ';
        // An empty word has to be quoted too, or it would vanish from the line and shift the words
        // after it.
        if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += word;
            continue;
        }
        line += L'"';
        // Backslashes are held back until the next character is known, since they are special only
        // in front of a quote.
        size_t backslashes = 0;
        for (wchar_t c : word) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Before a quote the run is doubled and one more escapes the quote itself, so a\"b is
            // written as a\\\"b inside the quotes. Before other characters the run stays as it is.
            line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

// Exit code of an ended process: 128 + 9 for one ended by TerminateProcess
// here, as for a killed one on POSIX.
constexpr UINT kKilled = 137;

// Guards the map below, which the Background objects share. An entry lasts from a successful start
// until reap() takes it out; the open handle keeps Windows from reusing the process id in the
// meantime.
std::mutex background_lock;
std::map<int, HANDLE> background;  // process handles by id

// Reads until ReadFile fails, which on a pipe happens once the last write handle is closed and the
// buffered data is used up.
void drain(HANDLE pipe, std::string& into) {
    char buf[4096];
    DWORD got;
    while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) into.append(buf, got);
}

}  // namespace

// Serves the three pipes at the same time, stdin and stderr on threads of their own and stdout on
// the calling one, so that a program that fills one pipe while the test waits on another does not
// stall. The exit code is fetched after the pipes are finished.
RunResult run(const std::vector<std::string>& argv, std::string_view input) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    if (!::CreatePipe(&in_r, &in_w, &inherit, 0) || !::CreatePipe(&out_r, &out_w, &inherit, 0) ||
        !::CreatePipe(&err_r, &err_w, &inherit, 0))
        throw std::runtime_error("pipe failed");
    // The test's own ends stay here.
    for (HANDLE h : {in_w, out_r, err_r}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

    // The attribute list keeps a pointer to this array, not a copy, so the array has to live until
    // the list is deleted.
    HANDLE inherited[3] = {in_r, out_w, err_w};
    // The first call is expected to fail; it only reports how many bytes the list needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
    ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW si = {};
    // cb must give the size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT
    // below; otherwise the attribute list would not be accepted.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in_r;
    si.StartupInfo.hStdOutput = out_w;
    si.StartupInfo.hStdError = err_w;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets a buffer of its own that can be
    // changed.
    std::wstring line = command_line(argv);
    BOOL ok =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &si.StartupInfo, &pi);
    // Saved at once, because the cleanup calls that follow may overwrite the last error.
    DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    // The test's copies of the child's ends have to go before reading starts: while out_w or err_w
    // is open here, drain() would never see the end of the pipe.
    for (HANDLE h : {in_r, out_w, err_w}) ::CloseHandle(h);
    if (!ok) {
        for (HANDLE h : {in_w, out_r, err_r}) ::CloseHandle(h);
        RunResult failed;
        failed.status = 127;
        failed.err = "cannot start " + argv[0] + ": error " + std::to_string(err) + "\n";
        return failed;
    }
    ::CloseHandle(pi.hThread);
    RunResult r;
    // Stops early when the program closes its stdin or ends, as the write then fails. in_w is
    // closed in every case, even for empty input, and that is how the program sees the end of its
    // input.
    std::thread feed([&] {
        size_t done = 0;
        while (done < input.size()) {
            DWORD put = 0;
            if (!::WriteFile(in_w, input.data() + done, static_cast<DWORD>(input.size() - done),
                             &put, nullptr) ||
                put == 0)
                break;
            done += put;
        }
        ::CloseHandle(in_w);
    });
    // This thread appends to r.err while the calling one appends to r.out. They are separate
    // strings, so no lock is needed.
    std::thread errors([&] { drain(err_r, r.err); });
    drain(out_r, r.out);
    errors.join();
    feed.join();
    ::CloseHandle(out_r);
    ::CloseHandle(err_r);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    // Codes above the range of int turn negative: an access violation, 0xC0000005, comes out as
    // -1073741819.
    r.status = static_cast<int>(code);
    return r;
}

// The program inherits no handles. If it cannot start, pid_ is not assigned and nothing enters the
// map; otherwise the map keeps the process handle for waiting and killing.
Background::Background(const std::vector<std::string>& argv) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::wstring line = command_line(argv);
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi))
        return;
    ::CloseHandle(pi.hThread);
    pid_ = static_cast<int>(pi.dwProcessId);
    std::lock_guard<std::mutex> guard(background_lock);
    background[pid_] = pi.hProcess;
}

// Sends stdout to output and joins stdin and stderr to NUL. If either file cannot be opened, the
// other is closed again and no program is started.
Background::Background(const std::vector<std::string>& argv, const fs::path& output) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // Sharing for reading lets the test look at the output while the program is still writing it.
    // CREATE_ALWAYS empties an older file.
    HANDLE out = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE null =
        ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE || null == INVALID_HANDLE_VALUE) {
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
        if (null != INVALID_HANDLE_VALUE) ::CloseHandle(null);
        return;
    }
    // Two handles cover three streams, since NUL serves both stdin and stderr; that is why it is
    // opened for reading and writing.
    HANDLE inherited[2] = {null, out};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
    ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = null;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi = {};
    std::wstring line = command_line(argv);
    BOOL ok =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &si.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(out);
    ::CloseHandle(null);
    if (!ok) return;
    ::CloseHandle(pi.hThread);
    pid_ = static_cast<int>(pi.dwProcessId);
    std::lock_guard<std::mutex> guard(background_lock);
    background[pid_] = pi.hProcess;
}

Background::~Background() { kill(); }

namespace {

// Removes the entry and passes ownership of the handle to the caller, who must close it.
HANDLE take_handle(int pid) {
    std::lock_guard<std::mutex> guard(background_lock);
    auto it = background.find(pid);
    if (it == background.end()) return nullptr;
    HANDLE h = it->second;
    background.erase(it);
    return h;
}

// Only lends the handle: the entry stays in the map, so the caller must not close it, and it is
// good until reap() runs for the same id.
HANDLE handle_of(int pid) {
    std::lock_guard<std::mutex> guard(background_lock);
    auto it = background.find(pid);
    return it == background.end() ? nullptr : it->second;
}

// Waits without limit for the end, then closes the handle. Since the entry is taken first, a
// second call for the same id finds nothing and returns 0 at once.
int reap(int pid) {
    HANDLE h = take_handle(pid);
    if (!h) return 0;
    ::WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(h, &code);
    ::CloseHandle(h);
    return static_cast<int>(code);
}

}  // namespace

bool Background::wait_for_file(const fs::path& file, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(file)) return true;
        HANDLE h = pid_ > 0 ? handle_of(pid_) : nullptr;
        // A timeout of 0 only asks whether the process has ended. When it has, the reap() below
        // does not block, and the code is kept for join().
        if (h && ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
            status_ = reap(pid_);
            pid_ = -1;
            // The file may have appeared between the check above and the program's end, so it is
            // looked for once more.
            return fs::exists(file);
        }
        if (pid_ <= 0) return fs::exists(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void Background::kill() {
    if (pid_ <= 0) return;
    // TerminateProcess does not wait for the end; reap() does. If the program had already ended by
    // itself, the call fails and its own exit code is what gets stored.
    if (HANDLE h = handle_of(pid_)) ::TerminateProcess(h, kKilled);
    status_ = reap(pid_);
    pid_ = -1;
}

// status_ already holds a plain exit code here, so it needs no decoding. After kill() or an end
// seen by wait_for_file() the stored code is returned without waiting.
int Background::join() {
    if (pid_ > 0) status_ = reap(pid_);
    pid_ = -1;
    return status_;
}

// Windows may refuse symbolic links to an ordinary account, so the answer comes from making one in
// dir. A link-probe already there also counts as a refusal.
bool host_makes_links(const fs::path& dir) {
    fs::path probe = dir / "link-probe";
    std::error_code ec;
    fs::create_symlink(dir, probe, ec);
    if (ec) return false;
    // Removes the link itself, not the directory it points to.
    fs::remove(probe, ec);
    return true;
}

void set_env_default(const char* name, const char* value) {
    // The C runtime's copy and the process's own (which the programs started
    // with CreateProcessW inherit) both get it.
    if (std::getenv(name)) return;
    ::_putenv_s(name, value);
    ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

// A null value removes the variable from both copies: an empty string does so for _putenv_s, a
// null pointer for SetEnvironmentVariableW.
void set_env(const char* name, const char* value) {
    ::_putenv_s(name, value ? value : "");
    ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(value).c_str() : nullptr);
}

bool process_alive(int pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    // Opening is not proof enough, because an ended process can still be opened while someone
    // holds a handle to it. Its handle is signalled once it ends, so only a timeout means it is
    // running.
    bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

void kill_process(int pid) {
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return;
    // Termination finishes after the call returns, so this waits for the real end, but for no more
    // than 10 seconds.
    if (::TerminateProcess(h, kKilled)) ::WaitForSingleObject(h, 10000);
    ::CloseHandle(h);
}

uint64_t file_disk_bytes(const fs::path& file) {
    DWORD high = 0;
    DWORD low = ::GetCompressedFileSizeW(file.c_str(), &high);
    // INVALID_FILE_SIZE is also a possible low half of a real size, so the last error has to
    // confirm the failure.
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return 0;
    // The halves join into 64 bits: high 1 and low 0 make 4294967296 bytes.
    return static_cast<uint64_t>(high) << 32 | low;
}

// Commits all the pages, then bars access to the last one, so that running past the usable part
// faults. With 4 pages of 4096 bytes the guard starts at base + 12288. pages must be at least 1.
char* map_guarded(size_t pages, size_t& page_size) {
    SYSTEM_INFO si;
    ::GetSystemInfo(&si);
    page_size = si.dwPageSize;
    char* base = static_cast<char*>(
        ::VirtualAlloc(nullptr, pages * page_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!base) return nullptr;
    DWORD old = 0;
    ::VirtualProtect(base + (pages - 1) * page_size, page_size, PAGE_NOACCESS, &old);
    return base;
}

// MEM_RELEASE frees the whole reservation and requires a size of 0, so the two sizes go unused;
// base must be the address map_guarded() returned.
void free_guarded(char* base, size_t, size_t) {
    if (base) ::VirtualFree(base, 0, MEM_RELEASE);
}

// Files here have no holes: every window is read.
std::optional<uint64_t> read_windows(const fs::path& file, size_t window,
                                     const std::function<void(uint64_t, std::string_view)>& each) {
    // Full sharing lets the file be read while another handle has it open for writing or deletes
    // it.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    LARGE_INTEGER size = {};
    ::GetFileSizeEx(h, &size);
    std::vector<char> buf(window);
    for (uint64_t at = 0; at < static_cast<uint64_t>(size.QuadPart); at += window) {
        DWORD got = 0;
        if (!::ReadFile(h, buf.data(), static_cast<DWORD>(window), &got, nullptr) || got == 0)
            break;
        // got, not window, sets the length, as the last window may be short: a 2.5 MB file in 1 MB
        // windows ends with half a megabyte at offset 2 MB. The view is overwritten by the next
        // read.
        each(at, std::string_view(buf.data(), got));
    }
    ::CloseHandle(h);
    // This is the size taken at the start, returned even when a failed read ended the loop early.
    return static_cast<uint64_t>(size.QuadPart);
}

}  // namespace tessaro_test
