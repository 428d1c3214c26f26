#pragma once
// A test copy's watch credentials: the watch token (also in watch.token) and the one-time boot tokens (also in
// boot.once). The main run makes them at the start of a test copy; the local page's watch routes read them.
// Outside a test copy none is set and neither file is written.

#include "base/error.hpp"
#include "base/set_once.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quill::state {

// The boot tokens not used yet, behind their own lock.
class BootTokens {
public:
    explicit BootTokens(std::vector<std::string> tokens) : left_(std::move(tokens)) {}
    // Only before the value is published: the lock itself is not carried over.
    BootTokens(BootTokens&& other) noexcept : left_(std::move(other.left_)) {}

    // True when `presented` is one of the tokens left, which is then used up; the ones left are written to
    // `boot_once` (when given), joined by "\n" with no final line feed. A failed write is ignored.
    bool take(std::string_view presented, const std::filesystem::path* boot_once) const;
    std::vector<std::string> left() const;

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> left_;
};

// 64 lower-case hexadecimal digits; the credential of every watch route but /watch/boot.
inline base::SetOnce<std::string> WATCH_TOKEN;
// The path of boot.once in the test copy's folder.
inline base::SetOnce<std::filesystem::path> BOOT_ONCE_PATH;
// The three boot tokens written to boot.once, until used.
inline base::SetOnce<BootTokens> BOOT_TOKENS;

// Makes the watch token and three boot tokens, writes watch.token and boot.once into `config_dir` (both replaced)
// and sets the three values above. A file that cannot be written is the error.
base::Result<void> write_watch_files(const std::filesystem::path& config_dir);

// Uses up the presented boot token: false when BOOT_TOKENS is unset or holds no such token; otherwise the token
// is removed and boot.once rewritten from BOOT_ONCE_PATH.
bool take_boot_token(std::string_view presented);

}  // namespace quill::state
