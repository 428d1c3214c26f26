#include "chromium_process.hpp"

namespace quill::test {

std::vector<std::string> headless_chromium_args(const std::filesystem::path& profile) {
    return {CHROMIUM_PATH,          "--headless",  "--no-sandbox",     "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run",       "--disable-quic", "--user-data-dir=" + profile.string()};
}

void remove_chromium_singleton(const std::filesystem::path& profile) {
    std::error_code ec;
    const auto socket = std::filesystem::read_symlink(profile / "SingletonSocket", ec);
    if (ec) return;
    // Only a folder of the shape Chromium makes, whatever the link says.
    const auto folder = socket.parent_path();
    if (!folder.filename().string().starts_with("org.chromium.Chromium.")) return;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace quill::test
