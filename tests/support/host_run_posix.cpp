// Test support, POSIX side: host programs run to their end or beside the
// test, with posix_spawn.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace fs = std::filesystem;

namespace tessaro_test {

// Spawns the program with pipes on its three standard streams, moves the data in one poll loop,
// and reaps it only after that loop. argv needs at least one word, and the first is taken as a
// path, since posix_spawn does not search PATH. A program that cannot start is reported through
// the result, not thrown.
RunResult run(const std::vector<std::string>& argv, std::string_view input) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC drops the original ends in the child, while the copies dup2 puts on 0, 1 and 2
    // lack the flag and survive. Without it the child would hold the write end of its own stdin
    // and never see it end.
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // posix_spawn, not fork: copying the page tables of a sanitized test
    // process costs more than most of the programs it runs.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so strerror gets that value and not errno.
    if (spawned != 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            ::close(fd);
        RunResult failed;
        failed.status = 127;
        failed.err = std::string("cannot start ") + args[0] + ": " + std::strerror(spawned) + "\n";
        return failed;
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult r;
    size_t written = 0;
    if (input.empty()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    struct pollfd fds[3];
    bool out_open = true, err_open = true;
    char buf[4096];
    while (out_open || err_open || in_pipe[1] >= 0) {
        int n = 0;
        // Open streams are packed into the front of fds, so a slot number changes between rounds:
        // with stdout closed, stderr takes slot 0. An index left at -1 makes the matching block
        // below skip its stream.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) fds[out_i = n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[err_i = n++] = {err_pipe[0], POLLIN, 0};
        if (in_pipe[1] >= 0) fds[in_i = n++] = {in_pipe[1], POLLOUT, 0};
        if (::poll(fds, n, -1) < 0) break;
        // Any event leads to a read, a hang-up included: buffered data still comes out first, and
        // the read that returns 0 closes the stream.
        if (out_i >= 0 && fds[out_i].revents) {
            ssize_t k = ::read(out_pipe[0], buf, sizeof buf);
            if (k <= 0)
                out_open = false;
            else
                r.out.append(buf, k);
        }
        if (err_i >= 0 && fds[err_i].revents) {
            ssize_t k = ::read(err_pipe[0], buf, sizeof buf);
            if (k <= 0)
                err_open = false;
            else
                r.err.append(buf, k);
        }
        if (in_i >= 0 && fds[in_i].revents) {
            ssize_t k = ::write(in_pipe[1], input.data() + written, input.size() - written);
            if (k > 0) written += k;
            if (k <= 0 || written == input.size()) {
                ::close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit code passes through as it is; death by a signal becomes 128 plus its number, so
    // SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Background::Background(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pid_ = pid;
}

// The child itself opens output as its stdout, emptying an older file, and loses its stderr to
// /dev/null. A failed start leaves pid_ unassigned.
Background::Background(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
}

Background::~Background() { kill(); }

// Polls about once a millisecond until the file exists, the program ends or the time is up. With
// seconds at 0 it returns false without looking.
bool Background::wait_for_file(const fs::path& file, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(file)) return true;
        // WNOHANG returns the id only once the program has ended. That call also reaps it, so pid_
        // must be cleared: the system may give the number to another process.
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            // Looks again, because the program may have made the file after the check above and
            // then ended.
            return fs::exists(file);
        }
        if (pid_ <= 0) return fs::exists(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// An ended child keeps its id until it is reaped, so the signal cannot reach a stranger. The wait
// stores the status that a later join() decodes.
void Background::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
}

// Waits without a time limit. After kill() or an end seen by wait_for_file() there is nothing to
// wait for, and the stored status is decoded.
int Background::join() {
    if (pid_ > 0) ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

bool host_makes_links(const fs::path&) { return true; }

// The last argument, 0, leaves a variable that is already set alone.
void set_env_default(const char* name, const char* value) { ::setenv(name, value, 0); }

void set_env(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// Signal 0 tests for the process without sending anything. The check on pid matters because 0 and
// negative numbers address process groups.
bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

void kill_process(int pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
}

uint64_t file_disk_bytes(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return 0;
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes. Holes add nothing.
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// The last of the pages is made inaccessible, so running past the usable part faults at once. With
// 3 pages of 4096 bytes, 8192 are usable and the guard starts at base + 8192. pages must be at
// least 1.
char* map_guarded(size_t pages, size_t& page_size) {
    page_size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, pages * page_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    char* base = static_cast<char*>(p);
    ::mprotect(base + (pages - 1) * page_size, page_size, PROT_NONE);
    return base;
}

void free_guarded(char* base, size_t pages, size_t page_size) {
    if (base) ::munmap(base, pages * page_size);
}

// Hands over the windows that hold data, in rising order, and returns the file's size, or nullopt
// if it cannot be opened. window must not be 0, and the view passed to each is overwritten by the
// next read.
std::optional<uint64_t> read_windows(const fs::path& file, size_t window,
                                     const std::function<void(uint64_t, std::string_view)>& each) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    ::fstat(fd, &st);
    const off_t size = st.st_size, step = static_cast<off_t>(window);
    std::vector<char> buf(window);
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;  // only a hole is left
        // Rounds down to a window boundary, so offsets do not depend on where a hole ends: with 1
        // MB windows, data found at 2.5 MB is read from 2 MB, and the search goes on at 3 MB.
        off_t w = data / step * step;
        ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min(step, size - w)), w);
        if (n <= 0) break;
        each(static_cast<uint64_t>(w), std::string_view(buf.data(), static_cast<size_t>(n)));
        at = w + step;
    }
    ::close(fd);
    return static_cast<uint64_t>(size);
}

}  // namespace tessaro_test
