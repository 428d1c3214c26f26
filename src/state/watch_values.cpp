#include "state/watch_values.hpp"

#include "base/text.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

namespace quill::state {
namespace {

std::string join_lines(const std::vector<std::string>& tokens) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out += '\n';
        out += tokens[i];
    }
    return out;
}

base::Result<void> replace_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (file) file.close();
    if (!file) return base::Error("could not write " + path.string() + ": " + std::strerror(errno));
    return {};
}

}  // namespace

bool BootTokens::take(std::string_view presented, const std::filesystem::path* boot_once) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Every token is compared, so the time taken does not tell which one matched.
    std::optional<std::size_t> matched;
    for (std::size_t i = 0; i < left_.size(); ++i) {
        if (base::constant_time_equal(presented, left_[i])) matched = i;
    }
    if (!matched) return false;
    left_.erase(left_.begin() + static_cast<std::ptrdiff_t>(*matched));
    // The value is gone for this run; the file may keep it.
    if (boot_once) (void)replace_file(*boot_once, join_lines(left_));
    return true;
}

std::vector<std::string> BootTokens::left() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return left_;
}

base::Result<void> write_watch_files(const std::filesystem::path& config_dir) {
    std::string watch_token = base::random_hex_token();
    if (auto written = replace_file(config_dir / "watch.token", watch_token); !written) return written;
    WATCH_TOKEN.set(std::move(watch_token));

    std::vector<std::string> boot_tokens{base::random_hex_token(), base::random_hex_token(), base::random_hex_token()};
    auto boot_once = config_dir / "boot.once";
    if (auto written = replace_file(boot_once, join_lines(boot_tokens)); !written) return written;
    BOOT_ONCE_PATH.set(boot_once);
    BOOT_TOKENS.set(BootTokens(std::move(boot_tokens)));
    return {};
}

bool take_boot_token(std::string_view presented) {
    const BootTokens* tokens = BOOT_TOKENS.get();
    if (!tokens) return false;
    return tokens->take(presented, BOOT_ONCE_PATH.get());
}

}  // namespace quill::state
