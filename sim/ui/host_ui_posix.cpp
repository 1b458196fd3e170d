// POSIX side of the dialog manager: terminal tests and line input with a
// time limit.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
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
uint64_t epoch_now = 0;  // counts the discards
}  // namespace

void unread_line(const std::string& line, uint64_t epoch) {
    std::lock_guard<std::mutex> guard(input_lock);
    if (epoch == epoch_now) pending.insert(0, line + "\n");
}

void discard_input() {
    std::lock_guard<std::mutex> guard(input_lock);
    ++epoch_now;
    pending.clear();
    if (eof) return;
    // A terminal drops its typed-ahead input at once; anything else is read
    // away while there is some.
    if (::isatty(0) == 1 && ::tcflush(0, TCIFLUSH) == 0) return;
    for (;;) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        char buf[256];
        ssize_t k = ::read(0, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            eof = true;
            return;
        }
    }
}

std::FILE* create_new_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "w");
    if (!f) ::close(fd);
    return f;
}

int read_line(std::string& line, int timeout_ms, uint64_t* epoch) {
    std::lock_guard<std::mutex> guard(input_lock);
    if (epoch) *epoch = epoch_now;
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
