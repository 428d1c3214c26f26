#include "chromium_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

namespace quill::test {

std::vector<std::string> headless_chromium_args(const std::filesystem::path& profile) {
    return {CHROMIUM_PATH,          "--headless",  "--no-sandbox",     "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run",       "--disable-quic", "--user-data-dir=" + profile.string()};
}

base::Result<pid_t> start_logged_child(std::vector<std::string> args, const std::string& log_path) {
    // Everything the child needs is made before the fork: only async-signal-safe calls may follow it.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) {
        auto error = base::Error::from_errno(errno).with_context("opening " + log_path);
        if (log_fd >= 0) ::close(log_fd);
        if (null_fd >= 0) ::close(null_fd);
        return error;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so one kill reaches every process the browser starts; and it dies with us.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    const int fork_errno = errno;
    ::close(log_fd);
    ::close(null_fd);
    if (pid < 0) return base::Error::from_errno(fork_errno).with_context("starting " + args[0]);
    // Also from this side, so a kill right after the fork cannot miss the group.
    ::setpgid(pid, pid);
    return pid;
}

}  // namespace quill::test
