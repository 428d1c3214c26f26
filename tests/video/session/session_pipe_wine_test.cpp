// The session pipe on the real Windows calls: a pipe made with its descriptor and flags, the reader of the main
// program, and the helper's end in a writer program of its own (session_pipe_writer.exe) that comes in time, too
// late, writes whole frames or frames in pieces, dies in the middle of one, or never writes.

#include "platform/environment.hpp"
#include "platform/sessions.hpp"
#include "video/session_helper.hpp"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quill::video {
namespace {

std::vector<std::uint8_t> frame_of(std::uint32_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(n + i);
    return bytes;
}

// The SID of the user this test runs as, for the pipe's descriptor.
std::string own_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    std::string sid;
    LPSTR text = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

std::string pipe_name(const std::string& what) {
    static std::atomic<int> counter{0};
    return "\\\\.\\pipe\\quillrest-session-9-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++) + "-" + what;
}

platform::SessionPipe make_pipe(const std::string& name) {
    const std::string sid = own_sid();
    EXPECT_FALSE(sid.empty());
    auto descriptor = platform::security_descriptor_from_text("D:P(A;;GA;;;SY)(A;;GRGW;;;OW)(A;;GW;;;" + sid + ")");
    if (!descriptor) throw std::runtime_error("descriptor: " + descriptor.error().message());
    auto pipe = platform::create_session_pipe(name, *descriptor);
    if (!pipe) throw std::runtime_error("pipe " + name + ": " + pipe.error().message());
    return std::move(*pipe);
}

// The writer program, started with its script.
class Writer {
public:
    Writer(const std::string& pipe, const std::vector<std::string>& script) {
        auto self = platform::program_path();
        if (!self) throw std::runtime_error("no program path");
        const std::string program = platform::path_to_utf8(self->parent_path() / "session_pipe_writer.exe");
        std::string line = "\"" + program + "\" \"" + pipe + "\"";
        for (const auto& step : script) line += " " + step;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &si, &pi))
            throw std::runtime_error("cannot start the writer: " + std::to_string(GetLastError()));
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
    }
    ~Writer() {
        if (!process_) return;
        TerminateProcess(process_, 9);
        WaitForSingleObject(process_, INFINITE);
        CloseHandle(process_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    DWORD exit_code() const {
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }
    void end() const { TerminateProcess(process_, 9); }

private:
    HANDLE process_ = nullptr;
};

// The main program's reader on its own thread, as a start runs it.
struct Reader {
    std::future<bool> connected;
    std::future<void> ended;
    std::thread thread;

    Reader(platform::SessionPipe pipe, std::uint64_t generation) {
        auto report = std::make_shared<std::promise<bool>>();
        auto done = std::make_shared<std::promise<void>>();
        connected = report->get_future();
        ended = done->get_future();
        thread = std::thread(
            [report, done, generation](platform::SessionPipe p) {
                session_pipe_reader([report](bool c) { report->set_value(c); }, std::move(p), generation);
                done->set_value();
            },
            std::move(pipe));
    }
    ~Reader() {
        if (thread.joinable()) thread.join();
    }
};

class SessionPipeWine : public ::testing::Test {
protected:
    void SetUp() override {
        stop_session_helper();
        // A writer program under a loaded Wine may take long to start; the limit itself is tested with the
        // product's value below.
        SESSION_CONNECT_LIMIT_MS = 60000;
    }
    void TearDown() override {
        stop_session_helper();
        SESSION_CONNECT_LIMIT_MS = 3000;
    }
};

// Whole frames, frames in small pieces with pauses (a read reported done before its bytes came would lose the
// stream), and the largest frame; the reader ends when the writer goes, and its last frame stays.
TEST_F(SessionPipeWine, WholeFramesFromAWriterProgram) {
    const std::string name = pipe_name("whole");
    Reader reader(make_pipe(name), HELPER_GENERATION.load());
    Writer writer(name, {"frame:1", "slow:70000", "frame:5", "slow:3", "frame:8388608"});
    EXPECT_TRUE(reader.connected.get());
    EXPECT_EQ(writer.exit_code(), 0u);
    reader.ended.wait();
    EXPECT_EQ(latest_session_frame(), frame_of(MAX_SESSION_FRAME));
}

// A writer that dies in the middle of a frame: the reader ends, the cut frame is not stored, the one before stays.
TEST_F(SessionPipeWine, AWriterDyingMidFrameEndsTheReader) {
    const std::string name = pipe_name("dies");
    Reader reader(make_pipe(name), HELPER_GENERATION.load());
    Writer writer(name, {"frame:100", "half:70000"});
    EXPECT_TRUE(reader.connected.get());
    EXPECT_EQ(writer.exit_code(), 3u);
    reader.ended.wait();
    EXPECT_EQ(latest_session_frame(), frame_of(100));
}

// A writer that connects and never writes: the reader waits for it, a stop still clears the frame at once, and
// the reader ends when the writer goes.
TEST_F(SessionPipeWine, ASilentWriterHoldsTheReaderButNotAStop) {
    {
        const std::string name = pipe_name("first");
        Reader reader(make_pipe(name), HELPER_GENERATION.load());
        Writer writer(name, {"frame:42"});
        EXPECT_EQ(writer.exit_code(), 0u);
        reader.ended.wait();
        ASSERT_EQ(latest_session_frame(), frame_of(42));
    }
    const std::string name = pipe_name("silent");
    Reader reader(make_pipe(name), HELPER_GENERATION.load());
    Writer writer(name, {"wait"});
    EXPECT_TRUE(reader.connected.get());
    EXPECT_EQ(reader.ended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    stop_session_helper();
    EXPECT_FALSE(latest_session_frame());
    writer.end();
    reader.ended.wait();
    EXPECT_FALSE(latest_session_frame());
}

// A writer that comes after the product's 3 s limit is not reported as connected, and finds no pipe to open: the
// reader closed it. A connect given up on is cancelled and waited for, which returns, and the pipe still takes the
// next writer.
TEST_F(SessionPipeWine, ALateWriterIsNotConnected) {
    SESSION_CONNECT_LIMIT_MS = 3000;
    const std::string name = pipe_name("late");
    Reader reader(make_pipe(name), HELPER_GENERATION.load());
    EXPECT_FALSE(reader.connected.get());
    reader.ended.wait();
    Writer late(name, {"frame:7"});
    EXPECT_EQ(late.exit_code(), 1u) << "the late writer opened a pipe that should be gone";

    const std::string again = pipe_name("again");
    auto pipe = make_pipe(again);
    EXPECT_FALSE(platform::connect_session_pipe(pipe, std::chrono::milliseconds(100)));
    Writer writer(again, {"frame:9", "wait"});
    ASSERT_TRUE(platform::connect_session_pipe(pipe, std::chrono::milliseconds(60000)));
    std::array<std::uint8_t, 13> bytes{};
    ASSERT_TRUE(platform::read_session_pipe(pipe, bytes));
    EXPECT_EQ(bytes[0], 9);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end()), frame_of(9));
}

// A connect given up on, called with a frame of its own below it so that its OVERLAPPED lies well inside the
// stack that `watch_stack` fills next.
__attribute__((noinline)) bool give_up_connect(const platform::SessionPipe& pipe) {
    volatile std::uint8_t below[2048];
    below[0] = 0;
    const bool connected = platform::connect_session_pipe(pipe, std::chrono::milliseconds(100));
    below[sizeof below - 1] = 0;
    return connected;
}

// Runs `during` with the stack that the calls before used filled with a pattern, and counts the bytes that
// changed meanwhile: an operation still pending after its call returned completes into that memory.
__attribute__((noinline)) std::size_t watch_stack(const std::function<void()>& during) {
    volatile std::uint8_t zone[64 * 1024];
    for (auto& b : zone) b = 0xA5;
    during();
    std::size_t changed = 0;
    for (auto& b : zone) changed += b != 0xA5 ? 1 : 0;
    return changed;
}

// The pipe's handle stays open after the connect was given up on, and the next writer connects to it: by then
// the abandoned connect must be over. Were it left pending, the writer's arrival would complete it into the
// OVERLAPPED of a call that has returned (here the watched stack), once this thread next waits.
TEST_F(SessionPipeWine, AConnectGivenUpOnLeavesNothingPendingForTheNextWriter) {
    const std::string name = pipe_name("given-up");
    auto pipe = make_pipe(name);
    ASSERT_FALSE(give_up_connect(pipe));
    std::vector<std::uint8_t> got;
    const std::size_t changed = watch_stack([&] {
        Writer writer(name, {"frame:11", "wait"});
        if (!platform::connect_session_pipe(pipe, std::chrono::milliseconds(60000))) return;
        std::array<std::uint8_t, 15> bytes{};
        if (platform::read_session_pipe(pipe, bytes)) got.assign(bytes.begin() + 4, bytes.end());
        // Waits of this thread, in which a late completion would be delivered.
        SleepEx(50, TRUE);
        WaitForSingleObject(GetCurrentProcess(), 50);
    });
    EXPECT_EQ(changed, 0u) << "the connect given up on completed into memory after its call had returned";
    EXPECT_EQ(got, frame_of(11));
}

}  // namespace
}  // namespace quill::video
