// Win32 side of the dialog manager's host needs: terminal tests, line input
// with a time limit and the thread count. Standard input may be a console, a
// pipe or a file, and only a pipe can be asked whether a line is there: one
// reader thread reads it whatever it is, and read_line waits on what it has
// read so far.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// after windows.h, whose types they use
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host_ui.h"

namespace sim::ui::host {

bool stdin_is_terminal() { return ::_isatty(0) != 0; }

bool is_terminal(std::FILE* f) { return f && ::_isatty(::_fileno(f)) != 0; }

// A closed pipe makes a write fail here; nothing ends the process. The
// transcript goes out as it does on other hosts: its lines end with a bare
// newline, standard output does not make them CR LF.
void ignore_broken_pipe() { ::_setmode(::_fileno(stdout), _O_BINARY); }

int thread_count() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 1;
    DWORD self = ::GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 e;
    e.dwSize = sizeof e;
    for (BOOL more = ::Thread32First(snap, &e); more; more = ::Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == self) ++n;
    ::CloseHandle(snap);
    return n > 0 ? n : 1;
}

namespace {

std::mutex input_lock;
std::condition_variable input_came;
std::string pending;  // read from standard input, not yet handed out
bool eof = false;
bool reader_started = false;
uint64_t epoch_now = 0;  // counts the discards

void read_input() {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[256];
    for (;;) {
        DWORD got = 0;
        bool ok =
            in && in != INVALID_HANDLE_VALUE && ::ReadFile(in, buf, sizeof buf, &got, nullptr);
        std::lock_guard<std::mutex> guard(input_lock);
        if (!ok || got == 0) {
            eof = true;
            input_came.notify_all();
            return;
        }
        pending.append(buf, got);
        input_came.notify_all();
    }
}

}  // namespace

void unread_line(const std::string& line, uint64_t epoch) {
    std::lock_guard<std::mutex> guard(input_lock);
    if (epoch == epoch_now) pending.insert(0, line + "\n");
}

// What the reader thread has taken goes, and a console drops what is typed
// and not read yet. (A pipe's unread bytes stay: its writer meant them.)
void discard_input() {
    std::lock_guard<std::mutex> guard(input_lock);
    ++epoch_now;
    pending.clear();
    if (::_isatty(0)) ::FlushConsoleInputBuffer(::GetStdHandle(STD_INPUT_HANDLE));
}

std::FILE* create_new_file(const std::string& path) {
    int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* f = ::_fdopen(fd, "wb");
    if (!f) ::_close(fd);
    return f;
}

int read_line(std::string& line, int timeout_ms, uint64_t* epoch) {
    std::unique_lock<std::mutex> guard(input_lock);
    if (!reader_started) {
        reader_started = true;
        // Blocked in a read for the rest of the process's life; the process
        // ends without waiting for it.
        std::thread(read_input).detach();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            if (epoch) *epoch = epoch_now;
            return 1;
        }
        if (eof) {
            if (pending.empty()) return -1;
            line.swap(pending);
            pending.clear();
            if (epoch) *epoch = epoch_now;
            return 1;
        }
        if (timeout_ms < 0) {
            input_came.wait(guard);
        } else if (input_came.wait_until(guard, deadline) == std::cv_status::timeout) {
            return 0;
        }
    }
}

}  // namespace sim::ui::host
