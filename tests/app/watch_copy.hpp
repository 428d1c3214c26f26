#pragma once
// A test copy of the real program and headless Chromium as its test viewer, both inside a network namespace of
// their own whose one outside link has a private address and the default route: Chromium gathers that address and
// the copy counts it as its own. The browser opens /watch/boot with a boot token, and the page's report is read
// back from /watch/report with the watch token. Shared by the end-to-end test and the whole-pipeline benchmark.

#include "program_run.hpp"

#include "support/cdp_browser.hpp"
#include "support/netns.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::app::test {

class WatchCopy {
public:
    static constexpr std::uint16_t PORT = 18760;
    static constexpr const char* LAN_ADDRESS = "10.99.61.1";

    // Whether this machine can run one (namespaces and Chromium); when not, why.
    static bool available(std::string* why);

    // Fills the copy's config folder (made afresh) before the start, and gives the folder's name as the program
    // reads it.
    using PrepareConfig = std::function<std::string(const std::filesystem::path& config)>;

    // Makes the namespaces and starts the copy in `folder` (made afresh); `env` is added to the copy's own.
    // `before_start` runs once the namespace is up and before the copy starts (say, to write its hosts file).
    explicit WatchCopy(const std::filesystem::path& folder, std::vector<std::string> env = {},
                       std::optional<ProgramLaunch> launch = std::nullopt, const PrepareConfig& prepare = {},
                       const std::function<void(const quill::test::NetNamespace&)>& before_start = {});
    std::filesystem::path config_folder() const { return folder_ / "copy"; }
    ~WatchCopy();
    WatchCopy(const WatchCopy&) = delete;
    WatchCopy& operator=(const WatchCopy&) = delete;

    ProgramRun& program() { return *program_; }
    // The namespace the copy and its browsers run in.
    const quill::test::NetNamespace& net() const { return *ns_; }
    // The first boot token not used yet.
    std::string boot_token() const;
    // Starts Chromium on the page at `path` (stopping one started before); gives what went wrong, or nothing.
    std::optional<std::string> open(const std::string& path);
    void close_browser();
    // Another Chromium in the namespace, on a blank tab and driven over DevTools, with the same flags as open()'s;
    // the caller navigates it to url(path).
    base::Result<std::unique_ptr<quill::test::CdpBrowser>> driven_browser();
    static std::string url(const std::string& path);
    std::string browser_log() const;
    // GET /watch/report with the watch token, every `poll`, until it holds a report whose "phase" is `phase`.
    std::optional<nlohmann::json> report_of(const std::string& phase, std::chrono::seconds limit,
                                            std::chrono::milliseconds poll = std::chrono::milliseconds(500));

private:
    std::filesystem::path folder_;
    std::optional<quill::test::NetNamespace> ns_, dead_end_;
    std::optional<quill::test::VethLink> link_;
    std::optional<ProgramRun> program_;
    pid_t browser_ = -1;
    int browsers_ = 0;
    std::string browser_log_;
};

}  // namespace quill::app::test
