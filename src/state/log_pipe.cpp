#include "state/log_pipe.hpp"

#include "base/text.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/std_streams.hpp"
#include "platform/thread_name.hpp"
#include "state/log_file.hpp"

#include <array>
#include <cstdio>
#include <iostream>
#include <thread>

namespace quill::state {
namespace {

constexpr std::size_t READ_SIZE = 4096;
constexpr auto PAUSE_AFTER_FAILED_READ = std::chrono::milliseconds(250);

// Set by init_log; the pipe stays for the life of the process.
std::mutex active_mutex;
std::shared_ptr<LogPipe> active_pipe;

}  // namespace

std::string DrainMarkFilter::feed(std::string_view chunk, std::uint64_t& marks) {
    std::string data = std::move(held_);
    held_.clear();
    data.append(chunk);

    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto found = data.find(mark_, pos);
        if (found == std::string::npos) break;
        out.append(data, pos, found - pos);
        ++marks;
        pos = found + mark_.size();
    }
    std::string_view tail = std::string_view(data).substr(pos);
    // The longest end of the tail that a mark could start with.
    for (std::size_t k = std::min(tail.size(), mark_.size() - 1); k > 0; --k) {
        if (tail.ends_with(std::string_view(mark_).substr(0, k))) {
            held_.assign(tail.substr(tail.size() - k));
            tail.remove_suffix(k);
            break;
        }
    }
    out.append(tail);
    return out;
}

std::string DrainMarkFilter::finish() { return std::exchange(held_, {}); }

std::shared_ptr<LogPipe> make_log_pipe(std::filesystem::path log_path) {
    auto ends = platform::create_pipe();
    if (!ends) return nullptr;
    auto pipe = std::make_shared<LogPipe>();
    pipe->log_path = std::move(log_path);
    pipe->read_end = ends->read;
    pipe->write_end = ends->write;
    // NUL bytes and a random part: no printed text carries it by chance.
    pipe->drain_mark = std::string("\0quillrest-log-drain-", 21) + base::random_hex_token().substr(0, 24) + '\0';
    return pipe;
}

void log_pipe_reader(std::shared_ptr<LogPipe> pipe) {
    try {
        DrainMarkFilter filter(pipe->drain_mark);
        std::array<char, READ_SIZE> buffer;
        for (;;) {
            auto n = platform::read_handle(pipe->read_end, buffer);
            if (!n) {
                std::this_thread::sleep_for(PAUSE_AFTER_FAILED_READ);
                continue;
            }
            if (*n == 0) break;
            std::uint64_t marks = 0;
            const std::string bytes = filter.feed(std::string_view(buffer.data(), *n), marks);
            if (!bytes.empty()) append_log(pipe->log_path, bytes, LOG_SIZE_CAP);
            if (marks > 0) {
                std::lock_guard lock(pipe->mutex);
                pipe->marks_through += marks;
                pipe->marks_seen.notify_all();
            }
        }
        const std::string rest = filter.finish();
        if (!rest.empty()) append_log(pipe->log_path, rest, LOG_SIZE_CAP);
    } catch (...) {
        // The log thread must not end the process.
    }
    platform::close_handle(pipe->read_end);
}

bool drain_log_pipe(LogPipe& pipe, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t wanted = 0;
    {
        std::lock_guard lock(pipe.mutex);
        wanted = ++pipe.marks_sent;
    }
    // Written by a thread of its own: with the log thread stuck and the pipe full the write would block, and the
    // wait must end at its limit.
    try {
        std::thread(platform::named_thread("quill-log-mark", [write_end = pipe.write_end, mark = pipe.drain_mark] {
            (void)platform::write_handle(write_end, mark);  // nowhere to report a failed write of the log itself
        })).detach();
    } catch (...) {
        return false;
    }
    std::unique_lock lock(pipe.mutex);
    return pipe.marks_seen.wait_until(lock, deadline, [&] { return pipe.marks_through >= wanted; });
}

void init_log() {
    try {
        auto local = platform::env_var("LOCALAPPDATA");
        const std::filesystem::path base_folder = local ? platform::path_from_utf8(*local) : platform::temp_folder();
        std::filesystem::path log_path;
        auto program = platform::program_path();
        if (program && program->has_parent_path()) {
            log_path = choose_log_path(program->parent_path(), base_folder);
        } else {
            log_path = base_folder / "Quillrest" / "quillrest.log";
        }
        std::error_code ec;
        std::filesystem::create_directories(log_path.parent_path(), ec);
        rotate_log(log_path, LOG_SIZE_CAP);

        auto pipe = make_log_pipe(log_path);
        if (!pipe) return;
        try {
            std::thread(platform::named_thread("quill-log", log_pipe_reader), pipe).detach();
        } catch (...) {
            platform::close_handle(pipe->read_end);
            platform::close_handle(pipe->write_end);
            return;
        }
        (void)platform::set_std_output(pipe->write_end);  // without it the output goes where it went before
        (void)platform::set_std_error(pipe->write_end);  // without it the output goes where it went before
        std::lock_guard lock(active_mutex);
        active_pipe = std::move(pipe);
    } catch (...) {
        // Never fails: without a log the program runs on.
    }
}

bool flush_log(std::chrono::milliseconds limit) {
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::shared_ptr<LogPipe> pipe;
    {
        std::lock_guard lock(active_mutex);
        pipe = active_pipe;
    }
    return pipe ? drain_log_pipe(*pipe, limit) : true;
}

}  // namespace quill::state
