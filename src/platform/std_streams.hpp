#pragma once
// Anonymous pipes and the process's standard output and standard error.

#include "base/error.hpp"
#include "base/output.hpp"
#include "platform/handle.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quill::platform {

struct PipeEnds {
    NativeHandle read;
    NativeHandle write;
};

// A new anonymous pipe whose ends are not inherited by child processes, with the system's default buffer.
std::optional<PipeEnds> create_pipe();

// The handle becomes the process's standard output (or error), for the operating system and for the C and C++
// runtime streams alike. The system's error when it refuses.
base::Result<void> set_std_output(NativeHandle h);
base::Result<void> set_std_error(NativeHandle h);

// Duplicates of the current standard handles, so a test can put them back.
NativeHandle duplicate_std_output();
NativeHandle duplicate_std_error();

// Reads up to buffer.size() bytes; 0 when every write end is closed.
base::Result<std::size_t> read_handle(NativeHandle h, std::span<char> buffer);
// Writes all the bytes; the system's error when a write fails.
base::Result<void> write_handle(NativeHandle h, std::span<const char> bytes);

// Writes all the bytes to the process's standard output (or error) as it is at the time of the call. A process
// without that stream (a GUI program started with none) writes nowhere, and that is no error. A reader that went
// away does not end the process (no SIGPIPE): the write fails with the system's error.
base::Result<void> write_std_stream(base::StdStream stream, std::string_view bytes);

}  // namespace quill::platform
