// POSIX side of the tool's host calls.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host_tool.h"

extern char** environ;

namespace tessaro_tool {

int run_to_end(const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env,
               const std::filesystem::path& console) {
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        bool named = false;
        for (auto& [name, value] : env)
            if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=')
                named = true;
        if (!named) vars.push_back(*e);
    }
    for (auto& [name, value] : env)
        if (!value.empty()) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (e) throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(e));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int exec_program(const std::vector<std::string>& args) {
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return errno;
}

uint64_t disk_bytes(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::vector<std::pair<uint64_t, uint64_t>> data_runs(const std::filesystem::path& file,
                                                     bool& known) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    known = false;
#ifdef SEEK_DATA
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return runs;
    for (off_t at = 0;;) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;  // ENXIO: no data past `at`
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole <= data) break;
        runs.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole));
        at = hole;
    }
    ::close(fd);
    known = true;
#else
    (void)file;
#endif
    return runs;
}

}  // namespace tessaro_tool
