#include "base/output.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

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

std::atomic<StdWriter> std_writer{&c_stream_writer};

void write_line(StdStream stream, std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    std::lock_guard guard(line_lock());
    (void)std_writer.load()(stream, bytes);
}

}  // namespace

void set_std_writer(StdWriter writer) { std_writer.store(writer != nullptr ? writer : &c_stream_writer); }

void out_line(std::string_view line) { write_line(StdStream::output, line); }
void err_line(std::string_view line) { write_line(StdStream::error, line); }

}  // namespace quill::base
