#pragma once
// Standard output and standard error into the log file: both streams are switched to one pipe whose reader thread
// appends what arrives to the log file.
//
// Before the process exits on an error, flush_log waits until everything printed so far is in the file: it sends
// a drain mark down the pipe behind the last line and waits until the log thread has seen it. (Closing the write
// end would not do: the C runtime's rebound descriptors and child processes may hold copies.) The log thread
// strips the mark, so it never reaches the file.

#include "platform/handle.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quill::state {

// Takes drain marks out of the byte stream, also when a mark is split across two reads.
class DrainMarkFilter {
public:
    explicit DrainMarkFilter(std::string mark) : mark_(std::move(mark)) {}

    // The bytes of the chunk that go to the file; `marks` counts the marks completed in it. A tail that may be the
    // start of a mark is held back until the next chunk shows what it is.
    std::string feed(std::string_view chunk, std::uint64_t& marks);
    // What was held back, at the end of the stream.
    std::string finish();

private:
    std::string mark_;
    std::string held_;
};

// One redirection: the log path, both ends of the pipe and the drain marks that have come through.
struct LogPipe {
    std::filesystem::path log_path;
    platform::NativeHandle read_end;
    platform::NativeHandle write_end;
    std::string drain_mark;

    std::mutex mutex;
    std::condition_variable marks_seen;
    std::uint64_t marks_sent = 0;     // under mutex
    std::uint64_t marks_through = 0;  // under mutex
};

// A pipe record with a fresh drain mark; nothing when the pipe cannot be made.
std::shared_ptr<LogPipe> make_log_pipe(std::filesystem::path log_path);

// The body of the log thread: copies the pipe into the log file until every write end is closed, pausing 250 ms
// after a failed read.
void log_pipe_reader(std::shared_ptr<LogPipe> pipe);

// Sends a drain mark and waits until the log thread has appended everything before it, at most `limit`.
// True when it came through in time.
bool drain_log_pipe(LogPipe& pipe, std::chrono::milliseconds limit);

// Picks the log file, rotates it, and switches both standard streams into a pipe read by the log thread. The
// thread starts before the switch: if it cannot, the streams stay as they were, since writers would block once an
// unread pipe is full. Never fails; every error is dropped.
void init_log();

// Flushes the C and C++ streams and drains the log pipe of init_log, at most `limit`; at once without a log pipe.
bool flush_log(std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace quill::state
