#include "module_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <sstream>
#include <string_view>

#include "core/runtime.h"
#include "devices/hardware.h"
#include "devices/nor_pair.h"

namespace fs = std::filesystem;

namespace tessaro_test {

namespace {

// A program started on a module that stood idle adds the host time that
// passed to the module's clock; the tests' programs add none, so that their
// virtual times are the same at every run. A test that wants idle time sets
// TESSARO_IDLE_TIME itself.
[[maybe_unused]] const bool idle_time_fixed = [] { return ::setenv("TESSARO_IDLE_TIME", "0", 0) == 0; }();

}  // namespace

fs::path make_temp_dir(std::string_view tag) {
    static std::atomic<int> serial{0};
    const char* base = std::getenv("TMPDIR");
    fs::path root = base && *base ? base : "/tmp";
    for (;;) {
        fs::path p = root / ("tessaro-" + std::string(tag) + "-" + std::to_string(::getpid()) +
                             "-" + std::to_string(serial++));
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
        if (ec) throw std::runtime_error("cannot create " + p.string() + ": " + ec.message());
    }
}

void ModuleTest::SetUp() {
    dir = make_temp_dir("module");
    sim::devices::create_module(dir, sim::ModuleSpec{}, true);
    sim::attach_module(dir);
    sim::os::set_end_process_hook([](int code) { throw sim::os::ProcessEnded{code}; });
}

void ModuleTest::TearDown() {
    sim::detach_module();
    sim::os::set_end_process_hook(nullptr);
    sim::os::process_info() = sim::os::ProcessInfo{};
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
}

void ModuleTest::recreate(const sim::ModuleSpec& desc) {
    sim::detach_module();
    sim::devices::create_module(dir, desc, true);
    sim::attach_module(dir);
}

std::string ModuleTest::log(std::string_view name) const {
    std::ifstream in(dir / "log" / std::string(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

RunResult tessaro(std::vector<std::string> args) {
    args.insert(args.begin(), bin("tessaro"));
    return run(args);
}

std::string flash_bytes(const fs::path& module_dir, uint32_t offset, uint32_t n) {
    std::ifstream in(module_dir / sim::devices::kNorImageFile, std::ios::binary);
    in.seekg(offset);
    std::string s(n, '\0');
    in.read(s.data(), n);
    return s;
}

uint32_t flash_word(const fs::path& module_dir, uint32_t offset) {
    std::string b = flash_bytes(module_dir, offset, 4);
    return static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 |
           static_cast<uint8_t>(b[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& file, const std::string& data) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream(file, std::ios::binary) << data;
}

namespace {

// A large file (a flash image) as its size and a digest of its bytes, read
// through one buffer: holding whole images twice per case would cost more
// than the commands under test. The bytes go by windows of 1 MB, each with
// its offset, through the library's string hash; a window of zeros counts
// for nothing, and the holes of a sparse file (a NAND module's gigabyte of
// erased cells) are skipped unread.
std::string digest(const fs::path& file) {
    constexpr off_t kWindow = 1 << 20;
    uint64_t h = 0, size = 0;
    std::vector<char> buf(kWindow);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        ::fstat(fd, &st);
        size = static_cast<uint64_t>(st.st_size);
        for (off_t at = 0; at < st.st_size;) {
            off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) break;  // only a hole is left
            off_t w = data / kWindow * kWindow;
            ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min(kWindow, st.st_size - w)), w);
            if (n <= 0) break;
            std::string_view chunk(buf.data(), static_cast<size_t>(n));
            if (chunk.find_first_not_of('\0') != std::string_view::npos)
                h = (h * 0x100000001b3ull ^ static_cast<uint64_t>(w)) * 0x100000001b3ull ^
                    std::hash<std::string_view>{}(chunk);
            at = w + kWindow;
        }
        ::close(fd);
    }
    char text[64];
    std::snprintf(text, sizeof text, "<%llu bytes, digest %016llx>",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(h));
    return text;
}

}  // namespace

std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.path().extension() == ".lock" && e.is_regular_file() && e.file_size() == 0) continue;
        if (e.is_directory())
            out[rel] = "<dir>";
        else
            out[rel] = e.file_size() > 0x10000 ? digest(e.path()) : slurp(e.path());
    }
    return out;
}

std::string bin(std::string_view name) { return std::string(TESSARO_BIN_DIR) + "/" + std::string(name); }

RunResult run(const std::vector<std::string>& argv, std::string_view input) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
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
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) fds[out_i = n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[err_i = n++] = {err_pipe[0], POLLIN, 0};
        if (in_pipe[1] >= 0) fds[in_i = n++] = {in_pipe[1], POLLOUT, 0};
        if (::poll(fds, n, -1) < 0) break;
        if (out_i >= 0 && fds[out_i].revents) {
            ssize_t k = ::read(out_pipe[0], buf, sizeof buf);
            if (k <= 0) out_open = false; else r.out.append(buf, k);
        }
        if (err_i >= 0 && fds[err_i].revents) {
            ssize_t k = ::read(err_pipe[0], buf, sizeof buf);
            if (k <= 0) err_open = false; else r.err.append(buf, k);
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

Background::~Background() { kill(); }

bool Background::wait_for_file(const fs::path& file, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(file)) return true;
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return fs::exists(file);
        }
        if (pid_ <= 0) return fs::exists(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void Background::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
}

int Background::join() {
    if (pid_ > 0) ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

}  // namespace tessaro_test
