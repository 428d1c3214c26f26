#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace quill::test {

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
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so one kill reaches every process the child starts; and it dies with us.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        // Nothing else of ours goes with it: the test's sockets are made without close-on-exec, and a server's
        // connection held open by a child outlives the server's close, so a client's next request on it would
        // wait for an answer for ever.
        if (::close_range(3, ~0U, 0) != 0) {
            for (long fd = 3; fd < open_max; ++fd) ::close(static_cast<int>(fd));
        }
        ::execvp(argv[0], argv.data());
        // Said in the log, where a test that waits for the program looks.
        const char* said[] = {"could not start ", argv[0], "\n"};
        for (const char* part : said) (void)!::write(2, part, std::strlen(part));  // nowhere else to say it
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

namespace {

// Whether the child has ended (true) or runs (false); none when it is no unreaped child of ours.
std::optional<bool> ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    return info.si_pid != 0;
}

}  // namespace

bool child_ended(pid_t pid) { return ended(pid).value_or(true); }

std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace) {
    // Reaped already: its group id may be a stranger's by now, so nothing is signalled.
    if (!ended(pid)) return std::nullopt;
    if (grace.count() > 0 && !child_ended(pid)) {
        ::kill(-pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!child_ended(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);  // the child is not reaped yet, so the group is still its own
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

}  // namespace quill::test
