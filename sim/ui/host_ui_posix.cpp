// POSIX side of the dialog manager: terminal tests and line input with a
// time limit.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "host_ui.h"

namespace sim::ui::host {

bool stdin_is_terminal() { return ::isatty(0) == 1; }

bool is_terminal(std::FILE* f) { return f && ::isatty(::fileno(f)) == 1; }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

namespace {
std::mutex input_lock;
std::string pending;  // read from standard input, not yet handed out
bool eof = false;
}  // namespace

void unread_line(const std::string& line) {
    std::lock_guard<std::mutex> guard(input_lock);
    pending.insert(0, line + "\n");
}

int read_line(std::string& line, int timeout_ms) {
    std::lock_guard<std::mutex> guard(input_lock);
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, nl + 1);
            return 1;
        }
        if (eof) {
            if (pending.empty()) return -1;
            line.swap(pending);
            pending.clear();
            return 1;
        }
        pollfd p{0, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) return 0;
        if (r <= 0) return r < 0 ? -1 : 0;
        char buf[256];
        ssize_t k = ::read(0, buf, sizeof buf);
        if (k < 0 && errno == EINTR) return 0;
        if (k <= 0) {
            eof = true;
            continue;
        }
        pending.append(buf, static_cast<size_t>(k));
        timeout_ms = 0;
    }
}

}  // namespace sim::ui::host
