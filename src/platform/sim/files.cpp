#include "platform/files.hpp"

#include "platform/sim/world.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quill::platform {
namespace {

base::Result<void> sync_path(const std::filesystem::path& p, int flags) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return base::Error::from_errno(errno);
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (synced != 0) return base::Error::from_errno(synced);
    return {};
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

base::Result<void> append_file_shared(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Error::from_errno(errno);
    int failure = 0;
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failure != 0) return base::Error::from_errno(failure);
    return {};
}

// Write-through on Linux: the file's data reaches the disk before the rename, the rename before we return.
base::Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (sim::world()->replace_fails) return base::Error("Access is denied.");
    if (auto synced = sync_path(from, O_RDONLY); !synced) return synced;
    if (std::rename(from.c_str(), to.c_str()) != 0) return base::Error::from_errno(errno);
    auto parent = to.parent_path();
    // The file itself is synced; the folder's sync is a best effort.
    (void)sync_path(parent.empty() ? std::filesystem::path(".") : parent, O_RDONLY | O_DIRECTORY);
    return {};
}

}  // namespace quill::platform
