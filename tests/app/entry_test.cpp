// The program as a whole: a start that fails leaves its one explaining line in the log file and exits with 1.

#include "platform/folders.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using ::quill::test::read_all;

// Runs the program with the arguments and environment; gives its exit code.
int run(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Entry : public testing::Test {
protected:
    fs::path folder = quill::platform::temp_folder() / "Program";
    fs::path program = folder / "quillrest";
    // The simulated computer the program runs on is kept in the test's folder.
    std::string data_home = "XDG_DATA_HOME=" + (folder / "data").string();
    void SetUp() override {
        fs::create_directories(folder);
        fs::copy_file(QUILLREST_PROGRAM, program);
    }
};

TEST_F(Entry, AStartErrorIsTheLastLineOfTheLogAndTheExitCodeIsOne) {
    // Several times: the exit must wait for the log thread every time, not only when it happens to be quick.
    for (int i = 0; i < 5; ++i) {
        fs::remove(folder / "quillrest.log");
        EXPECT_EQ(run(program, {}, {"QUILLREST_TEST_PORT=18750", data_home}), 1);
        EXPECT_EQ(read_all(folder / "quillrest.log"), "Quill: A test copy needs QUILLREST_CONFIG_DIR.\n");
    }
    fs::remove(folder / "quillrest.log");
    EXPECT_EQ(run(program, {}, {"QUILLREST_TEST_PORT=18741", "QUILLREST_CONFIG_DIR=" + (folder / "q").string()}), 1);
    EXPECT_EQ(read_all(folder / "quillrest.log"), "Quill: QUILLREST_TEST_PORT must not be 18740 or 18741.\n");
}

TEST_F(Entry, TheCaptureHelperModeEndsWithItsOwnLine) {
    const std::string pipe = R"(\\.\pipe\quillrest-session-3-0123456789abcdef)";
    EXPECT_EQ(run(program, {"--session-capture", "3", "--session-pipe", pipe}, {data_home}), 1);
    const std::string log = read_all(folder / "quillrest.log");
    EXPECT_TRUE(log.starts_with("Quill session capture: ")) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

}  // namespace
