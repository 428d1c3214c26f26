#include "watch_copy.hpp"

#include "support/child_process.hpp"
#include "support/chromium_process.hpp"
#include "support/files.hpp"

#include <sstream>
#include <thread>

namespace quill::app::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The viewer's flags: its own host address in candidates (not an mDNS name), and video that plays unasked.
const std::vector<std::string> VIEWER_FLAGS = {"--disable-features=WebRtcHideLocalIpsWithMdns",
                                               "--autoplay-policy=no-user-gesture-required"};

}  // namespace

bool WatchCopy::available(std::string* why) {
    if (!quill::test::netns_available(why)) return false;
    if (!fs::exists(quill::test::CHROMIUM_PATH)) {
        if (why) *why = "Chromium is not installed";
        return false;
    }
    return true;
}

WatchCopy::WatchCopy(const fs::path& folder, std::vector<std::string> env, std::optional<ProgramLaunch> launch,
                     const PrepareConfig& prepare,
                     const std::function<void(const quill::test::NetNamespace&)>& before_start)
    : folder_(folder) {
    ns_.emplace();
    dead_end_.emplace();
    link_.emplace(&*ns_, std::string(LAN_ADDRESS) + "/24", &*dead_end_, "10.99.61.2/24");
    // Chromium gathers only on the default-route interface; the route ends in a namespace with no way on.
    (void)ns_->exec("ip route add default via 10.99.61.2");
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::create_directories(folder_);
    env.push_back("QUILLREST_TEST_PORT=" + std::to_string(PORT));
    const fs::path config = folder_ / "copy";
    std::string config_name = config.string();
    if (prepare) {
        fs::create_directories(config);
        config_name = prepare(config);
    }
    env.push_back("QUILLREST_CONFIG_DIR=" + config_name);
    if (before_start) before_start(*ns_);
    program_.emplace(folder_ / "program", std::move(env), ns_->prefix(), std::move(launch));
}

WatchCopy::~WatchCopy() {
    close_browser();
    program_.reset();
    link_.reset();
    dead_end_.reset();
    ns_.reset();
}

std::string WatchCopy::boot_token() const {
    std::istringstream lines(quill::test::read_all(folder_ / "copy" / "boot.once"));
    std::string first;
    std::getline(lines, first);
    return first;
}

std::string WatchCopy::url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(PORT) + path; }

base::Result<std::unique_ptr<quill::test::CdpBrowser>> WatchCopy::driven_browser() {
    quill::test::CdpBrowser::Options options;
    options.prefix = quill::test::words(ns_->prefix());
    options.extra_args = VIEWER_FLAGS;
    options.connect_in = [this](const std::function<void()>& connect) { ns_->run([&] { connect(); }); };
    return quill::test::CdpBrowser::start(std::move(options));
}

std::optional<std::string> WatchCopy::open(const std::string& path) {
    close_browser();
    const fs::path profile = folder_ / ("profile-" + std::to_string(++browsers_));
    fs::create_directories(profile);
    browser_log_ = (folder_ / ("chromium-" + std::to_string(browsers_) + ".log")).string();
    std::vector<std::string> args = quill::test::words(ns_->prefix());
    for (auto& a : quill::test::headless_chromium_args(profile)) args.push_back(a);
    args.insert(args.end(), VIEWER_FLAGS.begin(), VIEWER_FLAGS.end());
    args.push_back(url(path));
    auto started = quill::test::start_logged_child(std::move(args), browser_log_);
    if (!started) return started.error().message();
    browser_ = *started;
    return std::nullopt;
}

void WatchCopy::close_browser() {
    // The child is killed if it does not stop in time.
    if (browser_ > 0) {
        (void)quill::test::stop_child(browser_, 2000ms);
        quill::test::remove_chromium_singleton(folder_ / ("profile-" + std::to_string(browsers_)));
    }
    browser_ = -1;
}

std::string WatchCopy::browser_log() const {
    return browser_log_.empty() ? std::string() : quill::test::read_all(browser_log_);
}

std::optional<nlohmann::json> WatchCopy::report_of(const std::string& phase, std::chrono::seconds limit,
                                                   std::chrono::milliseconds poll) {
    const std::string token = quill::test::read_all(folder_ / "copy" / "watch.token");
    const std::string request = "GET /watch/report HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(PORT) +
                                "\r\nx-quillrest-watch: " + token + "\r\nConnection: close\r\n\r\n";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto answer = ns_->run([&] { return http_exchange(PORT, request); });
        if (answer) {
            auto report = nlohmann::json::parse(body_of(*answer), nullptr, false);
            if (report.is_object() && report.value("phase", "") == phase) return report;
        }
        std::this_thread::sleep_for(poll);
    }
    return std::nullopt;
}

}  // namespace quill::app::test
