// Win32 side of the tool's host calls: CreateProcessW with an environment
// block of its own, only the standard handles inherited (a handle list).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
//
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <stdexcept>

#include "host_tool.h"

namespace tessaro_tool {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// One word of a command line as the C runtime's parser reads it back.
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
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Environment names ignore letter case on Windows.
bool names(const wchar_t* var, const std::wstring& name) {
    for (size_t i = 0; i < name.size(); ++i)
        if (!var[i] || std::towupper(var[i]) != std::towupper(name[i])) return false;
    return var[name.size()] == L'=';
}

std::string message(DWORD err) {
    return "error " + std::to_string(static_cast<unsigned long>(err));
}

}  // namespace

int run_to_end(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env,
               const std::filesystem::path& console) {
    std::wstring line;
    for (auto& a : args) append_word(line, widen(a));

    // The block: NAME=VALUE strings, each ended by a zero, one more at the end.
    std::wstring block;
    if (wchar_t* own = ::GetEnvironmentStringsW()) {
        for (const wchar_t* v = own; *v; v += wcslen(v) + 1) {
            bool named = false;
            for (auto& [name, value] : env)
                if (names(v, widen(name))) named = true;
            if (!named) block.append(v, wcslen(v) + 1);
        }
        ::FreeEnvironmentStringsW(own);
    }
    for (auto& [name, value] : env)
        if (!value.empty()) block += widen(name) + L"=" + widen(value) + L'\0';
    block += L'\0';

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    HANDLE out = ::CreateFileW(console.c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD open_err = ::GetLastError();
    auto close_std = [&] {
        if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    };
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
        close_std();
        throw std::runtime_error("cannot run " + args[0] + ": cannot open " + console.string() +
                                 " (" + message(open_err) + ")");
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
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                  (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
    std::wstring exe = widen(args[0]);
    BOOL ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                               block.data(), nullptr, &si.StartupInfo, &pi);
    DWORD err = ::GetLastError();
    if (have_list) ::DeleteProcThreadAttributeList(attrs);
    close_std();
    if (!ok) throw std::runtime_error("cannot run " + args[0] + ": " + message(err));
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(pi.hProcess, &code)) code = 255;
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

int exec_program(const std::vector<std::string>& args) {
    // The C runtime's execv would start the program without quoting its
    // words and end this process at once with 0: the program's own exit
    // code would be lost.
    std::wstring line;
    for (auto& a : args) append_word(line, widen(a));
    HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                             ::GetStdHandle(STD_ERROR_HANDLE)};
    std::vector<HANDLE> inherited;
    for (HANDLE h : std_handles)
        if (h && h != INVALID_HANDLE_VALUE &&
            ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) &&
            std::find(inherited.begin(), inherited.end(), h) == inherited.end())
            inherited.push_back(h);
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    bool have_list =
        !inherited.empty() && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
        ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_handles[0];
    si.StartupInfo.hStdOutput = std_handles[1];
    si.StartupInfo.hStdError = std_handles[2];
    si.lpAttributeList = have_list ? attrs : nullptr;
    PROCESS_INFORMATION pi = {};
    std::wstring exe = widen(args[0]);
    BOOL ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, have_list,
                               have_list ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                               &si.StartupInfo, &pi);
    DWORD err = ::GetLastError();
    if (have_list) ::DeleteProcThreadAttributeList(attrs);
    if (!ok) return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    std::fflush(nullptr);
    ::ExitProcess(code);
}

uint64_t disk_bytes(const std::filesystem::path& file) {
    DWORD high = 0;
    DWORD low = ::GetCompressedFileSizeW(file.c_str(), &high);
    if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return 0;
    return static_cast<uint64_t>(high) << 32 | low;
}

// The host's file layer makes no sparse files here: every part may hold data.
std::vector<std::pair<uint64_t, uint64_t>> data_runs(const std::filesystem::path&, bool& known) {
    known = false;
    return {};
}

}  // namespace tessaro_tool
