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
#include <functional>
#include <stdexcept>
#include <unistd.h>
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
            sessions->sessions[5] = {""};
            sessions->sessions[6] = {"S-1-5-21-1000-\xc3\xa9"};  // a letter, but not an ASCII one
            sessions->sessions[7] = {"S-1-5-21-1000 -1002"};
        }
        platform::sim::world()->program_path = QUILLREST_PROGRAM;
        // The helper child inherits the environment: it keeps its simulated computer (whose graphics card encodes
        // its pictures) in a folder of this test's own, not in the user's.
        config_ = std::filesystem::temp_directory_path() / ("session-helper-" + std::to_string(::getpid()));
        std::filesystem::create_directories(config_);
        ::setenv("QUILLREST_CONFIG_DIR", config_.c_str(), 1);
    }
    void TearDown() override {
        stop_session_helper();
        SESSION_CONNECT_LIMIT_MS = 3000;
        platform::sim::reset_session_world();
        platform::sim::reset_sim_windows_version();
        ::unsetenv("QUILLREST_CONFIG_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(config_, ignored);
        std::filesystem::remove_all(config_.string() + "-sim", ignored);
    }
    std::filesystem::path config_;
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
    static std::vector<int> pids() {
        auto [lock, sessions] = platform::sim::session_world();
        return sessions->pids;
    }
    static int open_pipes() {
        auto [lock, sessions] = platform::sim::session_world();
        return sessions->open_pipes;
    }
    // Waits (in rounds, without a clock) until the condition holds; false when it never did.
    static bool eventually(const std::function<bool()>& holds) {
        for (int round = 0; round < 6000; ++round) {
            if (holds()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return holds();
    }
    // The helper's frames reach the reader: an Annex-B access unit.
    static std::optional<std::vector<std::uint8_t>> wait_for_frame() {
        std::optional<std::vector<std::uint8_t>> frame;
        eventually([&] { return (frame = latest_session_frame()).has_value(); });
        return frame;
    }
    static bool annex_b(const std::vector<std::uint8_t>& unit) {
        return unit.size() > 4 && unit[0] == 0 && unit[1] == 0 && (unit[2] == 1 || (unit[2] == 0 && unit[3] == 1));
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
        {"SID with access rules", true, 4u, "Quillrest could not name the user for that session. Nothing was started."},
        {"empty SID", true, 5u, "Quillrest could not name the user for that session. Nothing was started."},
        {"SID with a non-ASCII letter", true, 6u,
         "Quillrest could not name the user for that session. Nothing was started."},
        {"SID with a space", true, 7u, "Quillrest could not name the user for that session. Nothing was started."},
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

// The road on the real program: a start that the helper connects to and whose frames arrive, a second start that
// replaces it, the helper dying by itself (its reader ends, the last frame stays), a stop that clears the frame.
TEST_F(SessionHelper, HelperDeliversFramesIsReplacedDiesAndIsStopped) {
    auto first = start_session_helper(REMOTE);
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first.message,
              "A capture helper started in session 2. Its frames stay on this computer. The viewer still shows the "
              "console desktop. Quillrest does not create a logon and does not change system files.");
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0].rfind("\"" + std::string(QUILLREST_PROGRAM) + "\" --session-capture 2 --session-pipe "
                                 "\"\\\\.\\pipe\\quillrest-session-2-", 0),
              0u)
        << started()[0];
    auto frame = wait_for_frame();
    ASSERT_TRUE(frame) << "the first helper's frames never arrived";
    EXPECT_TRUE(annex_b(*frame));

    auto second = start_session_helper(REMOTE);
    ASSERT_TRUE(second.ok) << second.message;
    ASSERT_EQ(pids().size(), 2u);
    const int old_helper = pids()[0], helper = pids()[1];
    EXPECT_NE(::kill(old_helper, 0), 0) << "the first helper is ended by the second start";
    EXPECT_EQ(::kill(helper, 0), 0);
    EXPECT_TRUE(eventually([] { return open_pipes() == 1; })) << "the first reader ends with its helper";
    frame = wait_for_frame();
    ASSERT_TRUE(frame) << "the second helper's frames never arrived";
    EXPECT_TRUE(annex_b(*frame));

    // The helper ends by itself: its reader ends when the pipe breaks, and the last frame stays until a stop.
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    EXPECT_TRUE(eventually([] { return open_pipes() == 0; })) << "the reader ends when its helper dies";
    EXPECT_TRUE(latest_session_frame());
    stop_session_helper();
    EXPECT_FALSE(latest_session_frame());
    EXPECT_NE(::kill(helper, 0), 0) << "the stop reaps the dead helper";
}

// A start that fails after the checks has still ended the earlier helper; a helper that never connects is ended
// and its reader gone.
TEST_F(SessionHelper, AFailedStartLeavesNothingRunning) {
    ASSERT_TRUE(start_session_helper(REMOTE).ok);
    ASSERT_TRUE(wait_for_frame());
    const int helper = pids()[0];
    EXPECT_EQ(start_session_helper(3).message, session_open_failed_message()) << "nobody is signed in to session 3";
    EXPECT_NE(::kill(helper, 0), 0) << "the earlier helper is ended by a start that passed the checks";
    EXPECT_FALSE(latest_session_frame());

    // A program that never opens the pipe, in the helper's place; the connect limit is the test's to choose.
    const auto silent = config_ / "never-connects";
    std::ofstream(silent) << "#!/bin/sh\nexec sleep 600\n";
    std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
    platform::sim::world()->program_path = silent;
    SESSION_CONNECT_LIMIT_MS = 200;
    EXPECT_EQ(start_session_helper(REMOTE).message, session_open_failed_message());
    ASSERT_EQ(pids().size(), 2u);
    EXPECT_NE(::kill(pids()[1], 0), 0) << "the helper that never connected is ended";
    EXPECT_TRUE(eventually([] { return open_pipes() == 0; })) << "its reader is gone";
}

// The pipe's frames between a writer and the reader, and each way the reader ends.
struct PipeEnds {
    std::future<bool> connected;
    std::thread reader;
    platform::SessionPipe writer;
};

PipeEnds open_pipe(const std::string& suffix, std::uint64_t generation) {
    // Named after this process too: the names are the machine's, and other test runs may use the pipe at once.
    const std::string name = "\\\\.\\pipe\\quillrest-session-9-" + std::to_string(::getpid()) + "-" + suffix;
    auto descriptor = platform::security_descriptor_from_text("D:P(A;;GA;;;SY)");
    auto pipe = platform::create_session_pipe(name, *descriptor);
    if (!pipe) throw std::runtime_error("no pipe " + name + ": " + pipe.error().message());
    auto report = std::make_shared<std::promise<bool>>();
    PipeEnds ends;
    ends.connected = report->get_future();
    ends.reader = std::thread(
        [report, generation](platform::SessionPipe p) {
            session_pipe_reader([report](bool c) { report->set_value(c); }, std::move(p), generation);
        },
        std::move(*pipe));
    auto writer = platform::open_session_pipe(name);
    if (!writer) throw std::runtime_error("no writer for " + name + ": " + writer.error().message());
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

    // A writer that connects and never writes: the reader waits for it, and a stop still clears the frame. The
    // retired reader's next frame is never stored.
    auto silent = open_pipe("c", generation);
    EXPECT_TRUE(silent.connected.get());
    EXPECT_EQ(latest_session_frame(), small);
    stop_session_helper();
    EXPECT_FALSE(latest_session_frame());
    EXPECT_EQ(open_pipes(), 1) << "the reader still waits for its writer";
    ASSERT_TRUE(write_session_frame(silent.writer, small));
    silent.reader.join();
    EXPECT_FALSE(latest_session_frame());
    EXPECT_EQ(open_pipes(), 0);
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
