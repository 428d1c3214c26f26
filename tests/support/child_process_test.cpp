// The peers' launcher hands a child nothing of the test's but its standard streams. A descriptor that leaked into
// a child (a page server's connection, inherited by a browser started later) keeps that connection open after the
// server has closed it as idle: the first browser then sends its next request into a socket nobody reads, and its
// report never comes.

#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, StartsWithOnlyItsStandardStreams) {
    // Made as a server's sockets are: without close-on-exec.
    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    const int connected = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listening, 3);
    ASSERT_GE(connected, 3);
    const auto log = std::filesystem::temp_directory_path() / ("quill-child-fds-" + std::to_string(::getpid()));
    std::filesystem::remove(log);

    // The shell's own descriptors, listed by a child of it (the "true" after it keeps the shell from becoming ls).
    auto started = start_logged_child({"sh", "-c", "ls /proc/$$/fd; true"}, log.string());
    ASSERT_TRUE(started) << started.error().message();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!child_ended(*started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const auto status = stop_child(*started, 0ms);
    ::close(listening);
    ::close(connected);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(log);
    std::set<std::string> open;
    std::istringstream names(text.str());
    for (std::string name; names >> name;) open.insert(name);
    EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"})) << text.str();
}

}  // namespace
}  // namespace quill::test
