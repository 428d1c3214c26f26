#include "video/session_helper.hpp"

#include "base/text.hpp"
#include "platform/environment.hpp"
#include "platform/random.hpp"
#include "platform/thread_name.hpp"

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace quill::video {
namespace {

using namespace std::chrono_literals;

struct HelperSlot {
    platform::SessionProcess process;
};

std::mutex SLOT_LOCK;
HelperSlot SLOT;
std::mutex FRAME_LOCK;
std::optional<std::vector<std::uint8_t>> FRAME;
// Starts one at a time: two overlapping starts would each stop the other's helper before it is in the slot, and
// the one stored first would be lost to every later stop.
std::mutex START_LOCK;

constexpr const char* PIPE_PREFIX = "\\\\.\\pipe\\quillrest-session-";

SessionHelperOutcome fail(EditionInfo edition, std::string message) {
    return SessionHelperOutcome{std::move(edition), false, std::move(message)};
}

bool plain_sid(const std::string& sid) {
    if (sid.empty()) return false;
    for (unsigned char c : sid) {
        const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!ok) return false;
    }
    return true;
}

SessionHelperOutcome start_locked(std::optional<std::uint32_t> session) {
    EditionInfo edition = check_windows_edition();
    const auto console = platform::active_console_session();
    if (!edition.supported) {
        std::string detail = edition.detail;
        return fail(std::move(edition), std::move(detail));
    }
    if (!session) return fail(std::move(edition), "Name an existing Remote Desktop session. Quillrest does not create a logon.");
    if (console && *session == *console)
        return fail(std::move(edition),
                    "That session is the console desktop. Pick a different session so the user keeps theirs.");

    stop_session_helper();

    std::array<std::uint8_t, 8> random{};
    if (!platform::system_random(random)) random.fill(0);
    const std::string pipe_name = session_pipe_name(*session, random);

    auto token = platform::session_user_token(*session);
    if (!token || !*token) return fail(std::move(edition), session_open_failed_message());
    auto sid = platform::token_user_sid(*token);
    if (!sid || !plain_sid(*sid))
        return fail(std::move(edition), "Quillrest could not name the user for that session. Nothing was started.");
    auto descriptor = platform::security_descriptor_from_text("D:P(A;;GA;;;SY)(A;;GRGW;;;OW)(A;;GW;;;" + *sid + ")");
    if (!descriptor) return fail(std::move(edition), "Quillrest could not protect the session pipe. Nothing was started.");
    auto pipe = platform::create_session_pipe(pipe_name, *descriptor);
    descriptor->reset();
    if (!pipe) return fail(std::move(edition), "Quillrest could not open a pipe for that session. Nothing was started.");
    const auto program = platform::program_path();
    if (!program) return fail(std::move(edition), "Quillrest could not find its own program.");
    auto process = platform::start_process_as_user(
        *token, *program, helper_command_line(platform::path_to_utf8(*program), *session, pipe_name));
    token->reset();
    if (!process || !*process)
        return fail(std::move(edition), "Quillrest could not start capture in that session. Nothing was left running.");

    const std::uint64_t generation = HELPER_GENERATION.load();
    auto report = std::make_shared<std::promise<bool>>();
    auto connected = report->get_future();
    try {
        std::thread reader(
            platform::named_thread("quill-session-pipe",
                                   [report, generation](platform::SessionPipe p) {
                                       try {
                                           session_pipe_reader([report](bool c) { report->set_value(c); },
                                                               std::move(p), generation);
                                       } catch (...) {
                                           // A reader that failed before it reported did not connect.
                                           try {
                                               report->set_value(false);
                                           } catch (...) {
                                           }
                                       }
                                   }),
            std::move(*pipe));
        reader.detach();
    } catch (const std::system_error&) {
        platform::terminate_process(*process);
        return fail(std::move(edition), "Quillrest could not watch the session capture. Nothing was left running.");
    }
    const bool reported = connected.wait_for(std::chrono::milliseconds(SESSION_CONNECT_LIMIT_MS.load()) + 100ms) == std::future_status::ready && connected.get();
    if (!reported || !platform::process_running(*process)) {
        platform::terminate_process(*process);
        return fail(std::move(edition), session_open_failed_message());
    }
    {
        std::lock_guard guard(SLOT_LOCK);
        SLOT.process = std::move(*process);
    }
    return SessionHelperOutcome{
        std::move(edition), true,
        "A capture helper started in session " + std::to_string(*session) +
            ". Its frames stay on this computer. The viewer still shows the console desktop. Quillrest does not "
            "create a logon and does not change system files."};
}

}  // namespace

std::string session_open_failed_message() {
    return "Quillrest could not enter that session. The session must already exist, and this program must be allowed "
           "to open it. Nothing was started.";
}

std::string session_pipe_name(std::uint32_t session, std::span<const std::uint8_t, 8> random) {
    return std::string(PIPE_PREFIX) + std::to_string(session) + "-" +
           base::hex_lower(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

std::string helper_command_line(const std::string& program, std::uint32_t session, const std::string& pipe_name) {
    return "\"" + program + "\" --session-capture " + std::to_string(session) + " --session-pipe \"" + pipe_name +
           "\"";
}

SessionHelperOutcome start_session_helper(std::optional<std::uint32_t> session) {
    std::lock_guard guard(START_LOCK);
    return start_locked(session);
}

void stop_session_helper() {
    HELPER_GENERATION.fetch_add(1);
    platform::SessionProcess old;
    {
        std::lock_guard guard(SLOT_LOCK);
        old = std::move(SLOT.process);
    }
    if (old) platform::terminate_process(old);
    std::lock_guard guard(FRAME_LOCK);
    FRAME.reset();
}

std::optional<std::vector<std::uint8_t>> latest_session_frame() {
    std::lock_guard guard(FRAME_LOCK);
    return FRAME;
}

base::Result<void> write_session_frame(const platform::SessionPipe& pipe, std::span<const std::uint8_t> frame) {
    if (frame.empty() || frame.size() > MAX_SESSION_FRAME) return {};
    const auto n = static_cast<std::uint32_t>(frame.size());
    const std::array<std::uint8_t, 4> length{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                             static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    if (auto r = platform::write_session_pipe(pipe, length); !r) return r;
    return platform::write_session_pipe(pipe, frame);
}

void session_pipe_reader(std::function<void(bool)> report, platform::SessionPipe pipe, std::uint64_t generation) {
    const bool connected = platform::connect_session_pipe(pipe, std::chrono::milliseconds(SESSION_CONNECT_LIMIT_MS.load()));
    report(connected);
    if (!connected) return;
    for (;;) {
        std::array<std::uint8_t, 4> length{};
        if (!platform::read_session_pipe(pipe, length)) return;
        const std::uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) | (std::uint32_t(length[3]) << 24);
        if (n == 0 || n > MAX_SESSION_FRAME) return;
        std::vector<std::uint8_t> frame(n);
        if (!platform::read_session_pipe(pipe, frame)) return;
        std::lock_guard guard(FRAME_LOCK);
        if (HELPER_GENERATION.load() != generation) return;
        FRAME = std::move(frame);
    }
}

}  // namespace quill::video
