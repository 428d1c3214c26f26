#include "platform/files.hpp"

#include "platform/sim/world.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quill::platform {
namespace {

bool sync_path(const std::filesystem::path& p, int flags) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

base::Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Windows never renames over an existing file; POSIX rename would.
    std::error_code ec;
    if (std::filesystem::exists(to, ec)) return base::Error("Cannot create a file when that file already exists.");
    std::filesystem::rename(from, to, ec);
    if (ec) return base::Error::from_os(ec);
    return {};
}

bool append_file_shared(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Write-through on Linux: the file's data reaches the disk before the rename, the rename before we return.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (sim::world()->replace_fails) return false;
    if (!sync_path(from, O_RDONLY)) return false;
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    auto parent = to.parent_path();
    sync_path(parent.empty() ? std::filesystem::path(".") : parent, O_RDONLY | O_DIRECTORY);
    return true;
}

}  // namespace quill::platform
