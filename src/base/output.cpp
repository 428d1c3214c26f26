#include "base/output.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace quill::base {
namespace {

std::mutex& line_lock() {
    static std::mutex lock;
    return lock;
}

Result<void> c_stream_writer(StdStream stream, std::string_view bytes) {
    std::FILE* file = stream == StdStream::output ? stdout : stderr;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fflush(file) != 0) {
        return Error("the standard stream took only part of the line");
    }
    return {};
}

// Read and replaced only under line_lock(). Never destroyed: a thread may still write a line while the process
// ends.
StdWriter& std_writer() {
    static auto* writer = new StdWriter(&c_stream_writer);
    return *writer;
}

void write_line(StdStream stream, std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    std::lock_guard guard(line_lock());
    (void)std_writer()(stream, bytes);  // nowhere to report a failed write of the log itself
}

}  // namespace

StdWriter set_std_writer(StdWriter writer) {
    if (!writer) writer = &c_stream_writer;
    std::lock_guard guard(line_lock());
    return std::exchange(std_writer(), std::move(writer));
}

void out_line(std::string_view line) { write_line(StdStream::output, line); }
void err_line(std::string_view line) { write_line(StdStream::error, line); }

}  // namespace quill::base
