#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "host_process.h"

namespace fs = std::filesystem;

namespace sim::os::host {

namespace {

// Records the children send up the status pipe. Each is one write of a few
// bytes, below PIPE_BUF, so the two writers never interleave inside one.
struct Status {
    char tag;  // 'p': the program's pid; 'e': errno of a failed start
    int value;
};

void send(int fd, char tag, int value) {
    Status s{tag, value};
    ssize_t n;
    do n = ::write(fd, &s, sizeof s);
    while (n < 0 && errno == EINTR);
}

// Marks every descriptor from 3 up close-on-exec. Runs between fork and
// exec, so only system calls.
void cloexec_all(int max_fd) {
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < max_fd; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

fs::path program_dir() {
    const char* env = std::getenv("TESSARO_BIN_DIR");
    if (env && *env) return fs::path(env);
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return self.parent_path();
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
    fs::path p = program_dir() / std::string(name);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0)
        return std::nullopt;
    return p;
}

std::vector<std::string> program_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(program_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (find_program(name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Child start_detached(const fs::path& exe, const std::vector<std::string>& args,
                     const fs::path& console, const std::function<void(int)>& before_exec) {
    Child child;
    // Everything the children need is prepared here: after fork only system
    // calls are safe (the caller may have other threads holding locks).
    std::string exe_s = exe.string();
    std::string console_s = console.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe_s.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    struct rlimit rl;
    int max_fd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536))
                     : 1024;

    int status_pipe[2] = {-1, -1}, end_pipe[2] = {-1, -1}, gate_pipe[2] = {-1, -1};
    if (::pipe2(status_pipe, O_CLOEXEC) != 0 || ::pipe2(end_pipe, O_CLOEXEC) != 0 ||
        // The gate is a socket pair so that opening it on a program that has
        // already failed gives EPIPE, not a SIGPIPE for the caller.
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate_pipe) != 0) {
        child.error = errno;
        for (int fd :
             {status_pipe[0], status_pipe[1], end_pipe[0], end_pipe[1], gate_pipe[0], gate_pipe[1]})
            if (fd >= 0) ::close(fd);
        return child;
    }

    pid_t first = ::fork();
    if (first < 0) {
        child.error = errno;
        for (int fd :
             {status_pipe[0], status_pipe[1], end_pipe[0], end_pipe[1], gate_pipe[0], gate_pipe[1]})
            ::close(fd);
        return child;
    }
    if (first == 0) {
        // The intermediate child: a new session, one more fork, and gone. The
        // program is then nobody's child but init's, so it never becomes a
        // zombie of the caller and outlives it.
        ::setsid();
        pid_t second = ::fork();
        if (second < 0) {
            send(status_pipe[1], 'e', errno);
            ::_exit(1);
        }
        if (second > 0) {
            send(status_pipe[1], 'p', static_cast<int>(second));
            ::_exit(0);
        }
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = ::open(console_s.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (out < 0) out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
            send(status_pipe[1], 'e', errno);
            ::_exit(127);
        }
        // No descriptor of the caller (open files, lock files of named
        // mutexes) may live on in the program. The one exception is the end
        // pipe's write side: it stays open in the program, and only there, for
        // as long as it runs, so its end is the pipe's end of file. The status
        // pipe closes on a good exec without a word; a failed one reports its
        // errno through it.
        cloexec_all(max_fd);
        ::fcntl(end_pipe[1], F_SETFD, 0);
        // The caller opens the gate once the program's process exists (it
        // records the start first, so that the record precedes anything the
        // program does); a caller that gave up closes it and the program
        // never runs.
        ::close(gate_pipe[1]);
        ::close(status_pipe[0]);
        ::close(end_pipe[0]);
        char go = 0;
        ssize_t got;
        do got = ::read(gate_pipe[0], &go, 1);
        while (got < 0 && errno == EINTR);
        if (got != 1 || go != 'g') ::_exit(127);
        ::execv(argv[0], argv.data());
        send(status_pipe[1], 'e', errno);
        ::_exit(127);
    }

    ::close(status_pipe[1]);
    ::close(end_pipe[1]);
    ::close(gate_pipe[0]);
    int wstatus;
    while (::waitpid(first, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // The intermediate child has sent the program's pid (or its errno) before
    // it ended; then, once the gate is open, comes the program's errno if its
    // exec fails. A good exec closes the pipe without a word.
    auto read_status = [&](Status& s) {
        for (;;) {
            ssize_t n = ::read(status_pipe[0], &s, sizeof s);
            if (n < 0 && errno == EINTR) continue;
            return n == static_cast<ssize_t>(sizeof s);
        }
    };
    Status s;
    bool gate_open = false;
    while (read_status(s)) {
        if (s.tag == 'e' && !child.error) child.error = s.value;
        if (s.tag == 'p' && !gate_open) {
            child.pid = s.value;
            try {
                if (before_exec) before_exec(child.pid);
            } catch (...) {
                for (int fd : {status_pipe[0], end_pipe[0], gate_pipe[1]}) ::close(fd);
                throw;
            }
            char go = 'g';
            ssize_t n;
            do n = ::send(gate_pipe[1], &go, 1, MSG_NOSIGNAL);
            while (n < 0 && errno == EINTR);
            gate_open = true;
        }
        if (child.error) break;
    }
    ::close(gate_pipe[1]);
    ::close(status_pipe[0]);
    if (child.error || child.pid < 0) {
        if (!child.error) child.error = ECHILD;
        ::close(end_pipe[0]);
        child.pid = -1;
        return child;
    }
    child.end_fd = end_pipe[0];
    return child;
}

// The value of "--module" on a process's command line, "" if none.
std::string module_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) {
        if (word == "--") break;
        words.push_back(word);
    }
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--module") return words[i + 1];
    return {};
}

int end_programs(const fs::path& folder, const fs::path& module_dir) {
    int ended = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        char* stop = nullptr;
        long pid = std::strtol(name.c_str(), &stop, 10);
        if (pid > 1 && stop && *stop == '\0') {
            std::string dir = module_of(name);
            std::error_code eq;
            if (!dir.empty() && fs::equivalent(dir, module_dir, eq) &&
                ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
                ++ended;
        }
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
    return ended;
}

namespace {

std::vector<std::string> nul_words(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
    return words;
}

// The module a program's host command line names, as parse_program_args
// reads it; "" when it names none.
std::string module_option(const std::vector<std::string>& argv) {
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--") break;
        if (a == "--module") return i + 1 < argv.size() ? argv[i + 1] : std::string();
        if (a.rfind("--module=", 0) == 0) return a.substr(9);
        if (a == "--exe" || a == "--ui" || a == "--ui-script" || a == "--transcript" ||
            a == "--pace")
            ++i;
        else if (a.empty() || a[0] != '-')
            break;
    }
    return {};
}

}  // namespace

std::vector<HostProgram> host_programs() {
    std::vector<long> mine;  // this process and its ancestors
    for (long pid = ::getpid(); pid > 1;) {
        mine.push_back(pid);
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        long parent = 0;
        if (close == std::string::npos ||
            std::sscanf(line.c_str() + close + 1, " %*c %ld", &parent) != 1)
            break;
        pid = parent;
    }
    std::vector<HostProgram> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        char* stop = nullptr;
        long pid = std::strtol(name.c_str(), &stop, 10);
        if (pid <= 1 || !stop || *stop != '\0') continue;
        if (std::find(mine.begin(), mine.end(), pid) != mine.end()) continue;
        struct stat st;
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        std::error_code e;
        std::string exe = fs::read_symlink(it->path() / "exe", e).string();
        if (e || exe.empty()) continue;
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        fs::path exe_path(exe);
        std::string program = exe_path.filename().string();
        if (!is_program_name(program)) continue;
        struct stat tool;
        if (::stat((exe_path.parent_path() / "tessaro").c_str(), &tool) != 0) continue;
        std::vector<std::string> argv = nul_words(it->path() / "cmdline");
        std::string module = module_option(argv);
        if (module.empty()) {
            for (const std::string& v : nul_words(it->path() / "environ"))
                if (v.rfind("TESSARO_MODULE=", 0) == 0 && v.size() > 15) module = v.substr(15);
        }
        if (module.empty()) module = "module";
        fs::path where(module);
        if (where.is_relative()) {
            fs::path cwd = fs::read_symlink(it->path() / "cwd", e);
            if (e) continue;
            where = cwd / where;
        }
        out.push_back(
            HostProgram{static_cast<int>(pid), program, exe_path, where.lexically_normal()});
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
        if (same && ::kill(static_cast<pid_t>(p.pid), SIGKILL) == 0) ended.push_back(p);
    }
    return ended;
}

bool wait_end(int end_fd, int timeout_ms) {
    if (end_fd < 0) return true;
    for (;;) {
        struct pollfd p = {end_fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Nothing is ever written: readable means every write side is gone.
        return true;
    }
}

void close_end(int end_fd) {
    if (end_fd >= 0) ::close(end_fd);
}

}  // namespace sim::os::host
