// Win32 side of the module's host processes. A program is an .exe in the
// programs' folder, started with CreateProcessW, suspended until the caller
// has recorded it, without a console of its own, with standard input from
// NUL and standard output and error appended to the console file. Only those
// two handles are inherited (a handle list), so that no pipe or lock of the
// caller lives on in the program; the caller's end of the program is the
// process object's signal.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
//
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "../core/win32_errno.h"
#include "host_process.h"

namespace fs = std::filesystem;

namespace sim::os::host {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// One word of a command line as the C runtime's parser reads it back:
// quoted when it holds a blank or a quote (or is empty), a quote escaped,
// and the backslashes before a quote (or before the closing one) doubled.
void append_word(std::wstring& line, const std::wstring& word) {
    if (!line.empty()) line += L' ';
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The process handles of started programs, by the number handed out as
// Child::end_fd.
std::mutex ends_lock;
std::map<int, HANDLE> ends;
int next_end = 3;

HANDLE end_handle(int end_fd) {
    std::lock_guard<std::mutex> guard(ends_lock);
    auto it = ends.find(end_fd);
    return it == ends.end() ? nullptr : it->second;
}

}  // namespace

fs::path program_dir() {
    if (const wchar_t* env = ::_wgetenv(L"TESSARO_BIN_DIR"); env && *env) return fs::path(env);
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0) {
            std::error_code ec;
            return fs::current_path(ec);
        }
        if (n < self.size()) {
            self.resize(n);
            return fs::path(self).parent_path();
        }
        self.resize(self.size() * 2);
    }
}

bool is_program_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    if (name == "tessaro" || name.rfind("test_", 0) == 0) return false;
    return true;
}

std::optional<fs::path> find_program(std::string_view name) {
    if (!is_program_name(name)) return std::nullopt;
    fs::path p = program_dir() / (std::string(name) + ".exe");
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return p;
}

std::vector<std::string> program_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(program_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".exe") continue;
        std::string name = it->path().stem().string();
        if (find_program(name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Child start_detached(const fs::path& exe, const std::vector<std::string>& args,
                     const fs::path& console, const std::function<void(int)>& before_exec) {
    Child child;
    std::wstring line;
    append_word(line, exe.wstring());
    for (auto& a : args) append_word(line, widen(a));

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    HANDLE out = ::CreateFileW(console.c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        out = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    auto close_std = [&] {
        if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    };
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
        child.error = errno_from_win32(::GetLastError());
        close_std();
        return child;
    }

    HANDLE inherited[2] = {in, out};
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    bool have_list = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                     ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                 inherited, sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
    si.lpAttributeList = have_list ? attrs : nullptr;
    PROCESS_INFORMATION pi = {};
    // Suspended: the caller records the start first, so that the record
    // precedes anything the program does; a caller that gives up ends it
    // before it ran a single instruction.
    DWORD flags = CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                  CREATE_UNICODE_ENVIRONMENT | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               nullptr, &si.StartupInfo, &pi);
    DWORD err = ::GetLastError();
    if (have_list) ::DeleteProcThreadAttributeList(attrs);
    close_std();
    if (!ok) {
        child.error = err == ERROR_BAD_EXE_FORMAT ? ENOEXEC : errno_from_win32(err);
        return child;
    }
    child.pid = static_cast<int>(pi.dwProcessId);
    try {
        if (before_exec) before_exec(child.pid);
    } catch (...) {
        ::TerminateProcess(pi.hProcess, 127);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        throw;
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    std::lock_guard<std::mutex> guard(ends_lock);
    child.end_fd = next_end++;
    ends[child.end_fd] = pi.hProcess;
    return child;
}

int end_programs(const fs::path& folder, const fs::path&) {
    // A record names its program by id. An id the system has since given to
    // another process is told by the times: the program the record names
    // was created before the record was written.
    int ended = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        char* stop = nullptr;
        unsigned long pid = std::strtoul(name.c_str(), &stop, 10);
        WIN32_FILE_ATTRIBUTE_DATA record;
        if (pid > 0 && stop && *stop == '\0' &&
            ::GetFileAttributesExW(it->path().c_str(), GetFileExInfoStandard, &record)) {
            HANDLE h =
                ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                              FALSE, static_cast<DWORD>(pid));
            FILETIME created, exited, kernel, user;
            if (h && ::GetProcessTimes(h, &created, &exited, &kernel, &user) &&
                ::CompareFileTime(&created, &record.ftLastWriteTime) <= 0 &&
                ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT && ::TerminateProcess(h, 137)) {
                // Its open files (the module's shared state among them) are
                // closed once it is gone: wait for that, as the power-on
                // clears them next.
                ::WaitForSingleObject(h, 10000);
                ++ended;
            }
            if (h) ::CloseHandle(h);
        }
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
    return ended;
}

namespace {

// Another process's start-up block, read from its memory as a debugger
// does: the process environment block's address (NtQueryInformationProcess,
// ProcessBasicInformation), in it the parameters' address, and there the
// current folder, the command line and the environment. Offsets are those
// of the 64-bit layout.
constexpr size_t kPebParameters = 0x20;
constexpr size_t kParamsCurrentDir = 0x38;
constexpr size_t kParamsCommandLine = 0x70;
constexpr size_t kParamsEnvironment = 0x80;

struct BasicInformation {
    LONG exit_status;
    void* peb;
    ULONG_PTR affinity;
    LONG base_priority;
    ULONG_PTR pid;
    ULONG_PTR parent_pid;
};
using QueryProcess = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

bool read_at(HANDLE h, const void* at, void* into, size_t n) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(h, at, into, n, &got) && got == n;
}

// A counted UTF-16 string of the other process (length in bytes, then the
// buffer's address 8 bytes in).
bool read_counted(HANDLE h, const char* at, std::wstring& out) {
    uint16_t bytes = 0;
    void* buffer = nullptr;
    if (!read_at(h, at, &bytes, sizeof bytes) || !read_at(h, at + 8, &buffer, sizeof buffer))
        return false;
    out.assign(bytes / 2, L'\0');
    return bytes == 0 || read_at(h, buffer, out.data(), bytes);
}

struct StartBlock {
    std::wstring cwd, command_line;
    std::vector<std::wstring> environment;
};

bool read_start_block(HANDLE h, StartBlock& block) {
    static auto query = reinterpret_cast<QueryProcess>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    BasicInformation info = {};
    ULONG len = 0;
    if (!query || query(h, 0, &info, sizeof info, &len) != 0 || !info.peb) return false;
    const char* params = nullptr;
    if (!read_at(h, static_cast<const char*>(info.peb) + kPebParameters, &params, sizeof params) ||
        !params)
        return false;
    if (!read_counted(h, params + kParamsCurrentDir, block.cwd) ||
        !read_counted(h, params + kParamsCommandLine, block.command_line))
        return false;
    // The environment: strings each ended by a zero, an empty one last; read
    // a page at a time, so that no read runs past its end into memory the
    // process does not have.
    const char* env = nullptr;
    if (!read_at(h, params + kParamsEnvironment, &env, sizeof env) || !env) return true;
    std::wstring all;
    constexpr size_t kPage = 4096;
    for (size_t pages = 0; pages < 256; ++pages) {
        const char* at = env + all.size() * 2;
        size_t n = kPage - reinterpret_cast<uintptr_t>(at) % kPage;
        std::wstring part(n / 2, L'\0');
        if (!read_at(h, at, part.data(), part.size() * 2)) break;
        all += part;
        size_t end = all.find(std::wstring(2, L'\0'));
        if (end != std::wstring::npos) {
            all.resize(end + 1);
            break;
        }
    }
    for (size_t i = 0; i < all.size();) {
        size_t z = all.find(L'\0', i);
        if (z == std::wstring::npos || z == i) break;
        block.environment.push_back(all.substr(i, z - i));
        i = z + 1;
    }
    return true;
}

// The module a program's host command line names, as the program reads its
// options; empty when it names none.
std::wstring module_option(const std::wstring& line) {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
    if (!argv) return {};
    std::wstring found;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--") break;
        if (a == L"--module") {
            if (i + 1 < argc) found = argv[i + 1];
            break;
        }
        if (a.rfind(L"--module=", 0) == 0) {
            found = a.substr(9);
            break;
        }
        if (a == L"--exe" || a == L"--ui" || a == L"--transcript")
            ++i;
        else if (a.empty() || a[0] != L'-')
            break;
    }
    ::LocalFree(argv);
    return found;
}

}  // namespace

std::vector<HostProgram> host_programs() {
    std::vector<HostProgram> out;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    std::map<DWORD, DWORD> parent;
    PROCESSENTRY32W e = {};
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e))
        parent[e.th32ProcessID] = e.th32ParentProcessID;
    ::CloseHandle(snap);
    std::vector<DWORD> mine;  // this process and its ancestors
    for (DWORD pid = ::GetCurrentProcessId(); pid != 0 && mine.size() < 64;) {
        if (std::find(mine.begin(), mine.end(), pid) != mine.end()) break;
        mine.push_back(pid);
        auto it = parent.find(pid);
        if (it == parent.end()) break;
        pid = it->second;
    }
    for (const auto& entry : parent) {
        DWORD pid = entry.first;
        if (pid == 0 || std::find(mine.begin(), mine.end(), pid) != mine.end()) continue;
        HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
        if (!h) continue;
        std::wstring image(MAX_PATH * 4, L'\0');
        DWORD n = static_cast<DWORD>(image.size());
        StartBlock block;
        bool ok = ::QueryFullProcessImageNameW(h, 0, image.data(), &n) != 0;
        fs::path exe;
        if (ok) {
            image.resize(n);
            exe = fs::path(image);
            std::error_code ec;
            ok = is_program_name(exe.stem().string()) && exe.extension() == ".exe" &&
                 fs::is_regular_file(exe.parent_path() / "tessaro.exe", ec);
        }
        if (ok) ok = read_start_block(h, block);
        ::CloseHandle(h);
        if (!ok) continue;
        std::wstring module = module_option(block.command_line);
        if (module.empty())
            for (const std::wstring& v : block.environment)
                if (v.size() > 15 && ::_wcsnicmp(v.c_str(), L"TESSARO_MODULE=", 15) == 0)
                    module = v.substr(15);
        if (module.empty()) module = L"module";
        fs::path where(module);
        if (where.is_relative()) where = fs::path(block.cwd) / where;
        out.push_back(
            HostProgram{static_cast<int>(pid), exe.stem().string(), exe, where.lexically_normal()});
    }
    std::sort(out.begin(), out.end(),
              [](const HostProgram& a, const HostProgram& b) { return a.pid < b.pid; });
    return out;
}

std::vector<HostProgram> end_module_programs(const fs::path& module_dir) {
    std::vector<HostProgram> ended;
    for (const HostProgram& p : host_programs()) {
        std::error_code ec;
        bool same = fs::equivalent(p.module, module_dir, ec);
        if (ec) same = p.module == fs::absolute(module_dir, ec).lexically_normal();
        if (!same) continue;
        HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(p.pid));
        if (!h) continue;
        if (::TerminateProcess(h, 137)) {
            // Its files (the module's shared state among them) are closed
            // once it is gone.
            ::WaitForSingleObject(h, 10000);
            ended.push_back(p);
        }
        ::CloseHandle(h);
    }
    return ended;
}

bool wait_end(int end_fd, int timeout_ms) {
    if (end_fd < 0) return true;
    HANDLE h = end_handle(end_fd);
    if (!h) return true;
    return ::WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) ==
           WAIT_OBJECT_0;
}

void close_end(int end_fd) {
    std::lock_guard<std::mutex> guard(ends_lock);
    auto it = ends.find(end_fd);
    if (it == ends.end()) return;
    ::CloseHandle(it->second);
    ends.erase(it);
}

}  // namespace sim::os::host
