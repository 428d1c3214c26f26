// A start that fails says why where the user started it: on the Linux build the explaining line reaches the
// terminal (the standard error the program was started with) as well as the log file beside the program.

#include "platform/folders.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Ended {
    int exit_code = -1;
    std::string out;  // standard output and standard error, as the terminal shows them
};

// Runs the program with the environment, its standard output and error on one pipe, as on a terminal.
Ended run_on_terminal(const fs::path& program, std::vector<std::string> env) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    Ended ended;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        ended.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ended.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ended;
}

TEST(StartTerminal, AFailedStartPrintsItsReasonOnTheTerminalAndInTheLog) {
    const fs::path folder = quill::platform::temp_folder() / "Program";
    const fs::path program = folder / "quillrest";
    fs::create_directories(folder);
    fs::copy_file(QUILLREST_PROGRAM, program);
    const std::string data_home = "XDG_DATA_HOME=" + (folder / "data").string();

    const Ended ended = run_on_terminal(
        program, {"QUILLREST_TEST_PORT=18740", "QUILLREST_CONFIG_DIR=" + (folder / "q").string(), data_home});
    const std::string line = "Quill: QUILLREST_TEST_PORT must not be 18740 or 18741.\n";
    EXPECT_EQ(ended.exit_code, 1);
    EXPECT_EQ(ended.out, line);
    EXPECT_EQ(quill::test::read_all(folder / "quillrest.log"), line);
}

}  // namespace
