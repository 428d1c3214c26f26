// Capture in another session: the start and stop of the helper, which runs as the real program in a child
// process, the pipe's frames, and the reader's ends.

#include "platform/sim/session_world.hpp"
#include "platform/sim/sim_windows_version.hpp"
#include "platform/sim/world.hpp"
#include "video/session_helper.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace quill::video {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t CONSOLE = 1;
constexpr std::uint32_t REMOTE = 2;

class SessionHelper : public ::testing::Test {
protected:
    void SetUp() override {
        // The helper is this sanitizer-built program; under a loaded test run it may take longer than the
        // product's 3 s to connect, which is not what these tests are about.
        SESSION_CONNECT_LIMIT_MS = 60000;
        platform::sim::reset_sim_windows_version();
        platform::sim::reset_session_world();
        set_supported(true);
        {
            auto [lock, sessions] = platform::sim::session_world();
            sessions->console = CONSOLE;
            sessions->sessions[REMOTE] = {"S-1-5-21-1000-1001-1002-1002"};
            sessions->sessions[3] = {std::nullopt};
            sessions->sessions[4] = {"S-1-5-21-1000)(A;;GA;;;WD"};
        }
        platform::sim::world()->program_path = QUILLREST_PROGRAM;
        // The helper child inherits the environment: a software encoder library for it to find, as the sim has no
        // hardware encoder.
        const auto config = std::filesystem::temp_directory_path() / "session-helper-config";
        std::filesystem::create_directories(config / "Quillrest");
        std::ofstream(config / "Quillrest" / "openh264-2.6.0-win64.dll", std::ios::binary) << "MZ" << std::string(200, 'x');
        ::setenv("QUILLREST_CONFIG_DIR", config.c_str(), 1);
    }
    void TearDown() override {
        stop_session_helper();
        SESSION_CONNECT_LIMIT_MS = 3000;
        platform::sim::reset_session_world();
        platform::sim::reset_sim_windows_version();
    }
    static void set_supported(bool supported) {
        auto [lock, facts] = platform::sim::sim_windows_version();
        facts->version = platform::WindowsVersion{10, 0, static_cast<std::uint8_t>(supported ? 3 : 1)};
        facts->product = supported ? 0x08 : 0x30;
        const auto key = std::make_tuple(
            platform::RegistryHive::LocalMachine,
            std::string("SOFTWARE\\Microsoft\\ServerManager\\ServicingStorage\\ServerComponentCache\\RDS-RD-Server"),
            std::string("InstallState"));
        facts->dwords[key] = 1;
    }
    static std::vector<std::string> started() {
        auto [lock, sessions] = platform::sim::session_world();
        return sessions->started;
    }
    // Waits (without a clock) until the helper's frames reach the reader.
    static std::optional<std::vector<std::uint8_t>> wait_for_frame() {
        for (int round = 0; round < 3000; ++round) {
            if (auto frame = latest_session_frame()) return frame;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

TEST_F(SessionHelper, RefusalsStartNothing) {
    struct Case {
        const char* name;
        bool supported;
        std::optional<std::uint32_t> session;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no session", true, std::nullopt,
         "Name an existing Remote Desktop session. Quillrest does not create a logon."},
        {"console", true, CONSOLE,
         "That session is the console desktop. Pick a different session so the user keeps theirs."},
        {"nobody signed in", true, 3u, session_open_failed_message()},
        {"no such session", true, 4294967295u, session_open_failed_message()},
        {"odd SID", true, 4u, "Quillrest could not name the user for that session. Nothing was started."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_supported(c.supported);
        auto outcome = start_session_helper(c.session);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, c.message);
    }
    set_supported(false);
    auto outcome = start_session_helper(REMOTE);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, outcome.edition.detail);
    EXPECT_TRUE(started().empty());
}

TEST_F(SessionHelper, SystemFailuresSayWhatFailed) {
    {
        auto [lock, sessions] = platform::sim::session_world();
        sessions->descriptor_fails = true;
    }
    EXPECT_EQ(start_session_helper(REMOTE).message, "Quillrest could not protect the session pipe. Nothing was started.");
    {
        auto [lock, sessions] = platform::sim::session_world();
        sessions->descriptor_fails = false;
        sessions->process_start_fails = true;
    }
    EXPECT_EQ(start_session_helper(REMOTE).message,
              "Quillrest could not start capture in that session. Nothing was left running.");
}

TEST_F(SessionHelper, NamesAndCommandLine) {
    const std::array<std::uint8_t, 8> random{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const auto name = session_pipe_name(7, random);
    EXPECT_EQ(name, "\\\\.\\pipe\\quillrest-session-7-0123456789abcdef");
    EXPECT_EQ(helper_command_line("C:\\Q\\quillrest.exe", 7, name),
              "\"C:\\Q\\quillrest.exe\" --session-capture 7 --session-pipe \"" + name + "\"");
}

// The road on the real program: a start that the helper connects to, a second start that replaces it, a stop.
TEST_F(SessionHelper, HelperConnectsAndIsReplacedAndStopped) {
    auto first = start_session_helper(REMOTE);
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first.message.rfind("A capture helper started in session 2.", 0), 0u);
    auto second = start_session_helper(REMOTE);
    ASSERT_TRUE(second.ok) << second.message;
    std::vector<int> pids;
    {
        auto [lock, sessions] = platform::sim::session_world();
        pids = sessions->pids;
    }
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(::kill(pids[0], 0), 0) << "the first helper is ended by the second start";
    EXPECT_EQ(::kill(pids[1], 0), 0);
    stop_session_helper();
    EXPECT_NE(::kill(pids[1], 0), 0);
    EXPECT_FALSE(latest_session_frame());
}

// The pipe's frames between a writer and the reader, and each way the reader ends.
struct PipeEnds {
    std::future<bool> connected;
    std::thread reader;
    platform::SessionPipe writer;
};

PipeEnds open_pipe(const std::string& suffix, std::uint64_t generation) {
    const std::string name = "\\\\.\\pipe\\quillrest-session-9-" + suffix;
    auto descriptor = platform::security_descriptor_from_text("D:P(A;;GA;;;SY)");
    auto pipe = platform::create_session_pipe(name, *descriptor);
    EXPECT_TRUE(pipe);
    auto report = std::make_shared<std::promise<bool>>();
    PipeEnds ends;
    ends.connected = report->get_future();
    ends.reader = std::thread(
        [report, generation](platform::SessionPipe p) {
            session_pipe_reader([report](bool c) { report->set_value(c); }, std::move(p), generation);
        },
        std::move(*pipe));
    auto writer = platform::open_session_pipe(name);
    EXPECT_TRUE(writer);
    ends.writer = std::move(*writer);
    return ends;
}

void write_length(const platform::SessionPipe& pipe, std::uint32_t n) {
    const std::array<std::uint8_t, 4> length{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                             static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    ASSERT_TRUE(platform::write_session_pipe(pipe, length));
}

TEST_F(SessionHelper, ReaderStoresWholeFramesAndEndsOnBadOnes) {
    stop_session_helper();
    const std::uint64_t generation = HELPER_GENERATION.load();
    auto ends = open_pipe("a", generation);
    EXPECT_TRUE(ends.connected.get());
    const std::vector<std::uint8_t> largest(MAX_SESSION_FRAME, 0x5a);
    ASSERT_TRUE(write_session_frame(ends.writer, largest));
    const std::vector<std::uint8_t> small{0, 0, 0, 1, 0x65};
    ASSERT_TRUE(write_session_frame(ends.writer, small));
    write_length(ends.writer, MAX_SESSION_FRAME + 1);
    ends.reader.join();  // the bad length ended it
    EXPECT_EQ(latest_session_frame(), small);

    struct Case {
        const char* name;
        std::function<void(const platform::SessionPipe&)> write;
    };
    const std::vector<Case> cases = {
        {"zero length", [](const platform::SessionPipe& p) { write_length(p, 0); }},
        {"cut short", [](const platform::SessionPipe& p) { write_length(p, 10); }},
        {"writer gone", [](const platform::SessionPipe&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto more = open_pipe(std::string("b-") + c.name[0], generation);
        EXPECT_TRUE(more.connected.get());
        c.write(more.writer);
        more.writer.reset();
        more.reader.join();
        EXPECT_EQ(latest_session_frame(), small);
    }

    // A retired reader's frame is never stored.
    auto retired = open_pipe("c", generation);
    EXPECT_TRUE(retired.connected.get());
    stop_session_helper();
    ASSERT_TRUE(write_session_frame(retired.writer, small));
    retired.reader.join();
    EXPECT_FALSE(latest_session_frame());
}

// Two starts at once: each is taken whole, so the helper of the one that ran first is stopped by the other and
// only the helper in the slot is left running.
TEST_F(SessionHelper, OverlappingStartsLeaveOneHelper) {
    auto a = std::async(std::launch::async, [] { return start_session_helper(REMOTE); });
    auto b = std::async(std::launch::async, [] { return start_session_helper(REMOTE); });
    EXPECT_TRUE(a.get().ok);
    EXPECT_TRUE(b.get().ok);
    ASSERT_EQ(started().size(), 2u);
    std::vector<int> pids;
    {
        auto [lock, sessions] = platform::sim::session_world();
        pids = sessions->pids;
    }
    ASSERT_EQ(pids.size(), 2u);
    int alive = 0;
    for (int pid : pids) alive += ::kill(pid, 0) == 0 ? 1 : 0;
    EXPECT_EQ(alive, 1);
    stop_session_helper();
    for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace quill::video
