#pragma once
// Anonymous pipes and the process's standard output and standard error.

#include "base/error.hpp"
#include "platform/handle.hpp"

#include <cstddef>
#include <optional>
#include <span>

namespace quill::platform {

struct PipeEnds {
    NativeHandle read;
    NativeHandle write;
};

// A new anonymous pipe whose ends are not inherited by child processes, with the system's default buffer.
std::optional<PipeEnds> create_pipe();

// The handle becomes the process's standard output (or error), for the operating system and for the C and C++
// runtime streams alike. False when the system refuses.
bool set_std_output(NativeHandle h);
bool set_std_error(NativeHandle h);

// Duplicates of the current standard handles, so a test can put them back.
NativeHandle duplicate_std_output();
NativeHandle duplicate_std_error();

// Reads up to buffer.size() bytes; 0 when every write end is closed.
base::Result<std::size_t> read_handle(NativeHandle h, std::span<char> buffer);
// Writes all the bytes.
bool write_handle(NativeHandle h, std::span<const char> bytes);

}  // namespace quill::platform
