#include "cdp_browser.hpp"

#include "chromium_process.hpp"
#include "files.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace quill::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr const char* chromium_path = CHROMIUM_PATH;

}  // namespace

struct CdpBrowser::State {
    std::filesystem::path folder;
    std::string log_path;
    pid_t browser = -1;

    asio::io_context io;
    std::unique_ptr<beast::websocket::stream<beast::tcp_stream>> socket;
    std::string session;  // of the tab, with flattened sessions
    int next_id = 1;

    Result<void> launch(const Options& options) {
        const auto profile = folder / "profile";
        std::filesystem::create_directories(profile);
        std::vector<std::string> args = options.prefix;
        for (auto& a : headless_chromium_args(profile)) args.push_back(std::move(a));
        args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
        args.insert(args.end(), {"--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1", "about:blank"});
        std::ofstream(log_path, std::ios::trunc).close();  // the DevTools line is looked for in this run's log only
        auto started = start_logged_child(std::move(args), log_path);
        if (!started) return started.error();
        const pid_t pid = *started;
        browser = pid;
        return {};
    }

    // "DevTools listening on ws://127.0.0.1:PORT/devtools/browser/ID" in the log.
    Result<std::pair<std::string, std::string>> devtools_address() {
        const std::regex line(R"(DevTools listening on ws://127\.0\.0\.1:(\d+)(/devtools/browser/[^\s]+))");
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until) {
            std::smatch m;
            const std::string text = read_all(log_path);
            if (std::regex_search(text, m, line)) return std::make_pair(m[1].str(), m[2].str());
            std::this_thread::sleep_for(50ms);
        }
        return Error("Chromium did not open its DevTools port; log: " + log_path);
    }

    // Reads messages until the answer to `id`; events are dropped.
    Result<nlohmann::json> send(const std::string& method, nlohmann::json params, bool on_tab) {
        const int id = next_id++;
        nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (on_tab) message["sessionId"] = session;
        try {
            socket->next_layer().expires_after(20s);
            socket->write(asio::buffer(message.dump()));
            for (;;) {
                beast::flat_buffer buffer;
                socket->next_layer().expires_after(20s);
                socket->read(buffer);
                auto reply = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
                if (!reply.is_object() || reply.value("id", -1) != id) continue;
                if (reply.contains("error")) return Error(method + ": " + reply["error"].dump());
                return Result<nlohmann::json>(boost::system::in_place_value,
                                              reply.value("result", nlohmann::json::object()));
            }
        } catch (const std::exception& e) {
            return Error(method + ": " + e.what());
        }
    }

    void kill_browser() {
        if (browser <= 0) return;
        (void)stop_child(browser, 0ms);  // the child is killed if it does not stop in time
        browser = -1;
    }
};

CdpBrowser::CdpBrowser() : state_(std::make_unique<State>()) {}

Result<std::unique_ptr<CdpBrowser>> CdpBrowser::start() { return start(Options{}); }

Result<std::unique_ptr<CdpBrowser>> CdpBrowser::start(Options options) {
    if (::access(chromium_path, X_OK) != 0)
        return Error(std::string(chromium_path) + " is missing: run scripts/setup-deps");
    std::unique_ptr<CdpBrowser> browser(new CdpBrowser());
    State& s = *browser->state_;
    std::string folder_template = (std::filesystem::temp_directory_path() / "quill-cdp-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr) return Error::from_errno(errno).with_context("temp folder");
    s.folder = folder_template;
    s.log_path = (s.folder / "chromium.log").string();
    if (auto launched = s.launch(options); !launched) return std::move(launched).error();
    auto address = s.devtools_address();
    if (!address) return std::move(address).error();

    // The socket is made where the browser's loopback is; it stays there whichever thread then uses it.
    std::string connect_error;
    const std::function<void()> connect = [&] {
        try {
            s.socket = std::make_unique<beast::websocket::stream<beast::tcp_stream>>(s.io);
            asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                             static_cast<unsigned short>(std::stoi(address->first)));
            s.socket->next_layer().expires_after(10s);
            s.socket->next_layer().connect(endpoint);
            s.socket->read_message_max(64 * 1024 * 1024);
            s.socket->handshake("127.0.0.1:" + address->first, address->second);
        } catch (const std::exception& e) {
            connect_error = std::string("DevTools connection: ") + e.what();
        }
    };
    if (options.connect_in) {
        options.connect_in(connect);
    } else {
        connect();
    }
    if (!connect_error.empty()) return Error(connect_error);
    auto target = s.send("Target.createTarget", {{"url", "about:blank"}}, false);
    if (!target) return std::move(target).error();
    auto attached = s.send("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
    if (!attached) return std::move(attached).error();
    s.session = (*attached)["sessionId"].get<std::string>();
    if (auto enabled = s.send("Page.enable", nlohmann::json::object(), true); !enabled)
        return std::move(enabled).error();
    return browser;
}

CdpBrowser::~CdpBrowser() {
    State& s = *state_;
    try {
        if (s.socket) s.socket->next_layer().close();
    } catch (...) {
    }
    s.kill_browser();
    if (testing::Test::HasFailure()) {
        std::cerr << "---- Chromium (" << s.log_path << ") ----\n" << log() << "---- end of Chromium ----\n";
    }
    remove_chromium_singleton(s.folder / "profile");
    std::error_code ec;
    std::filesystem::remove_all(s.folder, ec);
}

Result<nlohmann::json> CdpBrowser::command(const std::string& method, nlohmann::json params) {
    return state_->send(method, std::move(params), true);
}

Result<nlohmann::json> CdpBrowser::evaluate(const std::string& expression) {
    auto result =
        command("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (!result) return std::move(result).error();
    if (result->contains("exceptionDetails")) return Error("script failed: " + (*result)["exceptionDetails"].dump());
    return Result<nlohmann::json>(boost::system::in_place_value, (*result)["result"].value("value", nlohmann::json()));
}

Result<void> CdpBrowser::wait_until(const std::string& expression, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    std::string last;
    while (Clock::now() < until) {
        auto value = evaluate("(() => { try { return !!(" + expression + "); } catch (e) { return false; } })()");
        if (value && value->is_boolean() && value->get<bool>()) return {};
        if (!value) last = value.error().message();
        std::this_thread::sleep_for(50ms);
    }
    return Error("timed out waiting for " + expression + (last.empty() ? "" : " (" + last + ")"));
}

Result<void> CdpBrowser::navigate(const std::string& url, Clock::duration limit) {
    auto started = command("Page.navigate", {{"url", url}});
    if (!started) return std::move(started).error();
    if (started->contains("errorText")) return Error("navigation failed: " + (*started)["errorText"].dump());
    return wait_until(
        "document.readyState === 'complete' && location.href.startsWith(" + nlohmann::json(url).dump() + ")", limit);
}

std::string CdpBrowser::log() const { return read_all(state_->log_path); }

}  // namespace quill::test
