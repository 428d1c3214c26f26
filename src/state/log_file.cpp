#include "state/log_file.hpp"

#include "platform/files.hpp"

#include <fstream>
#include <system_error>

namespace quill::state {

std::filesystem::path choose_log_path(const std::filesystem::path& program_folder,
                                      const std::filesystem::path& base_folder) {
    std::error_code ec;
    const auto probe = program_folder / ".quillrest-write-probe";
    bool writable = false;
    {
        // Append mode creates a missing probe and leaves a leftover one as it is.
        std::ofstream file(probe, std::ios::binary | std::ios::app);
        writable = file.is_open();
    }
    if (writable) {
        std::filesystem::remove(probe, ec);
        return program_folder / "quillrest.log";
    }
    const auto folder = base_folder / "Quillrest";
    std::filesystem::create_directories(folder, ec);
    return folder / "quillrest.log";
}

void rotate_log(const std::filesystem::path& path, std::uint64_t cap) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size < cap) return;
    auto rotated = path;
    rotated += ".1";
    std::filesystem::remove(rotated, ec);
    std::filesystem::rename(path, rotated, ec);
}

void append_log(const std::filesystem::path& path, std::string_view bytes, std::uint64_t cap) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    rotate_log(path, cap);
    // Opened for this chunk alone and shared for deletion, so anyone may move or delete the log in between.
    (void)platform::append_file_shared(path, bytes);  // nowhere to report a failed write of the log itself
}

}  // namespace quill::state
