#include "chromium_process.hpp"

namespace quill::test {

std::vector<std::string> headless_chromium_args(const std::filesystem::path& profile) {
    return {CHROMIUM_PATH,          "--headless",  "--no-sandbox",     "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run",       "--disable-quic", "--user-data-dir=" + profile.string()};
}

}  // namespace quill::test
