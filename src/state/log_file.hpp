#pragma once
// The log file: where it lives, its one step of rotation, and the append of one chunk. Every failure here is
// dropped: the log must never stop the program.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quill::state {

inline constexpr std::uint64_t LOG_SIZE_CAP = 5'242'880;  // 5 MiB

// Beside the program when its folder is writable, else base folder \ "Quillrest" (made when missing).
std::filesystem::path choose_log_path(const std::filesystem::path& program_folder,
                                      const std::filesystem::path& base_folder);

// At or above the cap the file becomes "<name>.1", replacing an older copy; the next append starts afresh.
void rotate_log(const std::filesystem::path& path, std::uint64_t cap);

// Opens, appends and closes for every chunk, so anyone may move or delete the file in between.
void append_log(const std::filesystem::path& path, std::string_view bytes, std::uint64_t cap);

}  // namespace quill::state
