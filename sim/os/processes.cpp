// Processes: CreateProcessW and GetModuleFileNameW.
//
// The module's file system holds no real executables. A file whose first line
// is "#!tessaro PROGRAM" stands for one of the host programs built beside the
// simulator and starts it on the same module; any other existing file is
// recorded as started and nothing runs (the OS would have run it, the
// simulation has nothing to run). Either way the start is one line of the
// module's process list.
//
// Handles: CreateProcessW fills PROCESS_INFORMATION with a process and a
// thread handle (the program's main thread), both closable. A wait on either
// ends when the program has ended; for a recorded file it returns
// WAIT_OBJECT_0 at once, as if the file had run and ended. Timed waits follow
// the model of waits.h (virtual time); note that the program itself runs in
// real time, so a wait of a few virtual seconds may well end before it does.
//
// Not modelled: exit codes (GetExitCodeProcess), start-up information and the
// current folder (the OS ignores them too), creation flags such as
// CREATE_SUSPENDED.
#include "processes.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "../core/faults.h"
#include "../core/module.h"
#include "../core/process_state.h"
#include "../core/runtime.h"
#include "../core/wstr.h"
#include "handles.h"
#include "host_process.h"
#include "paths.h"
#include "run_history.h"
#include "waits.h"

namespace fs = std::filesystem;

namespace sim::os {

namespace {

// The running program behind a process handle and its thread handle.
class Watch {
public:
    explicit Watch(int end_fd) : end_fd_(end_fd) {}
    ~Watch() { host::close_end(end_fd_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    DWORD wait(DWORD timeout_ms) {
        if (end_fd_ < 0) return WAIT_OBJECT_0;
        if (timeout_ms == INFINITE) {
            host::wait_end(end_fd_, -1);
            return WAIT_OBJECT_0;
        }
        return wait_until([this] { return host::wait_end(end_fd_, 0); }, timeout_ms);
    }

private:
    int end_fd_;
};

class ProcessObject : public Object {
public:
    explicit ProcessObject(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    DWORD wait(DWORD timeout_ms) override { return watch_->wait(timeout_ms); }

private:
    std::shared_ptr<Watch> watch_;
};

// Ids for the processes of recorded files, which have no host process: high
// enough never to meet a host pid.
std::atomic<DWORD> next_recorded_id{0x40000000};

constexpr size_t kFirstLineMax = 256;

// The program a "#!tessaro PROGRAM" file stands for: the word after the
// marker, "" when the file starts otherwise. `marked` says whether the
// marker was there (then an unusable name is an error, not a plain file).
std::string tessaro_program(const fs::path& file, bool& marked, bool& readable) {
    marked = false;
    std::ifstream in(file, std::ios::binary);
    readable = static_cast<bool>(in);
    if (!in) return {};
    std::string line(kFirstLineMax, '\0');
    in.read(line.data(), static_cast<std::streamsize>(line.size()));
    line.resize(static_cast<size_t>(in.gcount()));
    auto nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl);
    static const std::string marker = "#!tessaro";
    if (line.compare(0, marker.size(), marker) != 0) return {};
    std::string rest = line.substr(marker.size());
    if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t' && rest[0] != '\r') return {};
    marked = true;
    size_t b = 0, e = rest.size();
    while (b < e && (rest[b] == ' ' || rest[b] == '\t')) ++b;
    while (e > b && (rest[e - 1] == ' ' || rest[e - 1] == '\t' || rest[e - 1] == '\r')) --e;
    return rest.substr(b, e - b);
}

// The image's module path and where it is on the host. A bare file name is
// looked for in \Windows and then in the root, as the OS's loader does.
struct Image {
    DWORD error = 0;
    std::u16string path;
    fs::path host;
};

Image find_image(std::u16string_view name) {
    Image img;
    std::vector<std::u16string> tries;
    if (name.find(u'\\') == std::u16string_view::npos) {
        tries.push_back(u"\\Windows\\" + std::u16string(name));
        tries.push_back(u"\\" + std::u16string(name));
    } else {
        tries.emplace_back(name);
    }
    for (size_t i = 0; i < tries.size(); ++i) {
        ResolvedPath r = resolve_path(std::u16string_view(tries[i]));
        bool last = i + 1 == tries.size();
        if (r.error) {
            if (last) img.error = r.error;
            continue;
        }
        if (!r.exists) {
            if (last) img.error = ERROR_FILE_NOT_FOUND;
            continue;
        }
        std::error_code ec;
        if (fs::is_directory(r.host, ec)) {
            if (last) img.error = ERROR_ACCESS_DENIED;  // a folder is no program
            continue;
        }
        img.error = 0;
        // The path the program is known by is rooted, as the OS reads it.
        img.path = rooted_path(tries[i]);
        img.host = r.host;
        return img;
    }
    return img;
}

}  // namespace

std::string process_record(std::u16string_view image, std::optional<std::u16string_view> cmdline) {
    std::string line = "\"" + to_utf8(image) + "\"";
    if (cmdline) line += " \"" + to_utf8(*cmdline) + "\"";
    return line;
}

DWORD start_module_program(std::string_view name, std::u16string_view image,
                           std::optional<std::u16string_view> cmdline, host::Child& child) {
    auto exe = host::find_program(name);
    if (!exe) return ERROR_BAD_EXE_FORMAT;
    const Module& m = module();
    std::vector<std::string> args = {"--module", m.dir().string(), "--exe", to_utf8(image), "--"};
    // One word: the program's runtime joins the words after "--" by single
    // blanks, so one word arrives exactly as given.
    if (cmdline && !cmdline->empty()) args.push_back(to_utf8(*cmdline));
    std::string record = process_record(image, cmdline);
    // Output of a detached program has no terminal to go to; it is kept in
    // the module's log folder so that a crash report is not lost.
    child = host::start_detached(*exe, args, m.log_dir() / "console.log", [&](int pid) {
        m.record_process(record);
        history_launch(pid, image, cmdline);
    });
    if (child.error) {
        if (process_info().verbose)
            std::fprintf(stderr, "tessaro: cannot start %s: %s\n", exe->string().c_str(),
                         std::strerror(child.error));
        return ERROR_OUTOFMEMORY;
    }
    // What runs on the module ends with its power: the power-on of the
    // module tool ends the programs listed here.
    std::error_code ec;
    fs::create_directories(running_programs_dir(), ec);
    std::ofstream(running_programs_dir() / std::to_string(child.pid)) << name << "\n";
    return 0;
}

fs::path running_programs_dir() { return module().run_dir() / "programs"; }

void processes_reset() {
    // Process and thread handles go with the handle table; a recorded-file id
    // may repeat in a new process as it would on the module.
    next_recorded_id = 0x40000000;
}

namespace {
const bool processes_reset_registered =
    register_process_reset(ResetStage::processes, processes_reset);
}  // namespace

}  // namespace sim::os

using namespace sim;
using namespace sim::os;

BOOL WINAPI CreateProcessW(LPCWSTR pszImageName, LPWSTR pszCmdLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPWSTR, LPSTARTUPINFOW,
                           LPPROCESS_INFORMATION pProcInfo) {
    if (DWORD e = fault_check("CreateProcessW", pszImageName)) {
        SetLastError(e);
        return FALSE;
    }
    if (!pszImageName || !*pszImageName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Image img = find_image(pszImageName);
    if (img.error) {
        SetLastError(img.error);
        return FALSE;
    }
    std::optional<std::u16string_view> cmdline;
    if (pszCmdLine) cmdline = wview(pszCmdLine);
    bool marked = false, readable = false;
    std::string program = tessaro_program(img.host, marked, readable);
    if (!readable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }

    std::shared_ptr<Watch> watch;
    DWORD id;
    if (marked) {
        // A marker naming no program built here: the file is no executable
        // the loader can run.
        if (!host::find_program(program)) {
            if (process_info().verbose)
                std::fprintf(stderr, "tessaro: %s starts \"%s\": no such program in %s\n",
                             to_utf8(img.path).c_str(), program.c_str(),
                             host::program_dir().string().c_str());
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return FALSE;
        }
        host::Child child;
        if (DWORD e = start_module_program(program, img.path, cmdline, child)) {
            SetLastError(e);
            return FALSE;
        }
        watch = std::make_shared<Watch>(child.end_fd);
        id = static_cast<DWORD>(child.pid);
    } else {
        module().record_process(process_record(img.path, cmdline));
        watch = std::make_shared<Watch>(-1);
        id = next_recorded_id++;
        history_file(id, img.path, cmdline);
    }
    if (pProcInfo) {
        pProcInfo->hProcess = handle_new(std::make_shared<ProcessObject>(watch));
        pProcInfo->hThread = handle_new(std::make_shared<ProcessObject>(watch));
        pProcInfo->dwProcessId = id;
        pProcInfo->dwThreadId = id;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    // The program's own module is its only one: no DLLs are loaded here.
    if (hModule && hModule != program_instance()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!lpFilename) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::u16string& path = process_info().exe_path;
    std::u16string fallback;
    std::u16string_view name = path;
    if (path.empty()) {
        fallback = from_utf8("\\Windows\\" + process_info().program + ".exe");
        name = fallback;
    }
    // Truncated to the buffer less its terminator, and terminated.
    size_t copied = copy_bounded(lpFilename, nSize, name);
    SetLastError(copied < name.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return static_cast<DWORD>(copied);
}
