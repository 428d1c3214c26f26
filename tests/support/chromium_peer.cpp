#include "chromium_peer.hpp"

#include "base/http/router.hpp"
#include "base/http/server.hpp"
#include "chromium_process.hpp"
#include "files.hpp"
#include "netns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#ifndef QUILL_SUPPORT_PAGES_DIR
#error "QUILL_SUPPORT_PAGES_DIR must name tests/support/pages"
#endif

namespace quill::test {

namespace asio = boost::asio;
namespace http = base::http;
using base::Error;
using base::Result;
using namespace std::chrono_literals;
using Clock = ChromiumPeer::Clock;

namespace {

constexpr const char* chromium_program = CHROMIUM_PATH;
// How long the page's poll for commands is held open before it is answered empty and asked again.
constexpr auto command_poll_hold = 10s;

// "a=candidate:..." as an SDP attribute, "candidate:..." as the page's API wants it.
std::string candidate_attribute(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.starts_with("a=")) line.erase(0, 2);
    return line;
}

PairEnd pair_end(const nlohmann::json& j) {
    PairEnd end;
    if (!j.is_object()) return end;
    end.address = j.value("address", "");
    end.port = j.value("port", 0);
    end.type = j.value("type", "");
    end.protocol = j.value("protocol", "");
    return end;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " > ") + item;
    return out.empty() ? "(none)" : out;
}

}  // namespace

struct ChromiumPeer::State {
    mutable std::mutex mutex;
    std::condition_variable changed;

    // What the page reported.
    std::vector<std::string> reports;  // every report as it came, for the log
    std::map<std::string, std::vector<std::string>> reports_by_type;
    std::optional<IceCredentials> credentials;
    std::vector<std::string> candidates;
    bool end_of_candidates = false;
    std::vector<std::string> ice_states;
    std::vector<std::string> connection_states;
    std::optional<SelectedPair> selected_pair;
    std::vector<std::string> errors;
    std::optional<Clock::time_point> first_candidate_at;

    // What the test asked the page to do, in order; the page fetches them by index.
    std::vector<std::string> commands;
    bool stopping = false;
    // The long polls waiting for a command (see wake_polls).
    std::vector<asio::steady_timer*> waiting_polls;
    struct WaitingPoll {
        std::vector<asio::steady_timer*>& list;
        asio::steady_timer* timer;
        ~WaitingPoll() { std::erase(list, timer); }
    };

    Clock::time_point launched_at;
    pid_t browser = -1;
    std::optional<int> browser_status;  // once it has ended

    std::filesystem::path folder;
    std::string log_path;

    asio::io_context io;
    std::unique_ptr<http::Server> server;
    std::future<void> served;
    std::thread io_thread;

    void take_report(const std::string& body) {
        auto j = nlohmann::json::parse(body, nullptr, false);
        std::lock_guard lock(mutex);
        reports.push_back(body);
        if (!j.is_object()) {
            errors.push_back("unreadable report: " + body);
            changed.notify_all();
            return;
        }
        const std::string type = j.value("type", "");
        reports_by_type[type].push_back(body);
        if (type == "credentials") {
            credentials = IceCredentials{j.value("ufrag", ""), j.value("pwd", "")};
        } else if (type == "candidate") {
            if (!first_candidate_at) first_candidate_at = Clock::now();
            candidates.push_back(j.value("candidate", ""));
        } else if (type == "end-of-candidates") {
            end_of_candidates = true;
        } else if (type == "ice-state") {
            ice_states.push_back(j.value("state", ""));
        } else if (type == "connection-state") {
            connection_states.push_back(j.value("state", ""));
        } else if (type == "selected-pair") {
            selected_pair = SelectedPair{pair_end(j.value("local", nlohmann::json())),
                                         pair_end(j.value("remote", nlohmann::json()))};
        } else if (type == "error") {
            errors.push_back(j.value("message", ""));
        }
        changed.notify_all();
    }

    // The commands from index `from` on as a JSON array; null while there are none.
    std::optional<std::string> commands_from(std::size_t from) const {
        std::lock_guard lock(mutex);
        if (from >= commands.size()) return std::nullopt;
        std::string out = "[";
        for (std::size_t i = from; i < commands.size(); ++i) out += (i == from ? "" : ",") + commands[i];
        return out + "]";
    }

    void push_command(nlohmann::json command) {
        {
            std::lock_guard lock(mutex);
            commands.push_back(command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        wake_polls();
    }

    // The page's waiting polls look again at once: a poll that looked on a tick would add up to a tick to every
    // answer and offer the page is sent, on both sides of a side-by-side benchmark, and differently each time.
    void wake_polls() {
        asio::post(io, [this] {
            for (auto* timer : waiting_polls) timer->cancel();
        });
    }

    http::Router router(std::string page, std::string link_script) {
        http::Router r;
        r.add("GET", "/", [page = std::move(page)](http::Request&) {
            auto response = http::Response::with_body(200, "text/html; charset=utf-8", page);
            response.headers.set("Cache-Control", "no-store");
            return response;
        });
        r.add("GET", "/peer_link.js", [script = std::move(link_script)](http::Request&) {
            auto response = http::Response::with_body(200, "text/javascript; charset=utf-8", script);
            response.headers.set("Cache-Control", "no-store");
            return response;
        });
        r.add("POST", "/report", [this](http::Request& request) {
            take_report(request.body);
            return http::Response::empty(204);
        });
        // A long poll: answered as soon as there is a command past `from`, so the page acts without delay.
        r.add("GET", "/commands", [this](http::Request& request) -> asio::awaitable<http::Response> {
            std::size_t from = 0;
            if (request.query.starts_with("from=")) from = std::strtoull(request.query.c_str() + 5, nullptr, 10);
            asio::steady_timer timer(co_await asio::this_coro::executor);
            const auto until = Clock::now() + command_poll_hold;
            // Listed only while it waits; the list is touched on the server's one thread alone.
            waiting_polls.push_back(&timer);
            const WaitingPoll listed{waiting_polls, &timer};
            for (;;) {
                {
                    std::lock_guard lock(mutex);
                    if (stopping) co_return http::Response::empty(410);
                }
                if (auto batch = commands_from(from)) {
                    co_return http::Response::with_body(200, "application/json", *batch);
                }
                if (Clock::now() >= until) co_return http::Response::with_body(200, "application/json", "[]");
                timer.expires_at(until);
                boost::system::error_code woken;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
            }
        });
        return r;
    }

    // Notes the browser's end if it has come; with the lock held. Whatever it left of its group is killed while
    // the browser is still unreaped, since until then its process id cannot go to a stranger's group.
    void check_browser() {
        if (browser <= 0 || browser_status || !child_ended(browser)) return;
        browser_status = stop_child(browser, 0ms);
    }

    std::string history() const {
        return "ice states: " + joined(ice_states) + "; connection states: " + joined(connection_states) +
               "; page errors: " + joined(errors);
    }

    // Waits until `done` holds (checked with the lock held), the deadline passes or the browser ends.
    Result<void> wait(Clock::time_point deadline, const std::string& what, const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (done()) return {};
            check_browser();
            if (browser_status) {
                return Error("Chromium ended (status " + std::to_string(*browser_status) + ") before " + what +
                             "; " + history() + "; log: " + log_path);
            }
            auto now = Clock::now();
            if (now >= deadline) {
                return Error("timed out waiting for " + what + "; " + history() + "; log: " + log_path);
            }
            // Woken at least every 100 ms to notice a browser that died without a word.
            changed.wait_until(lock, std::min(deadline, now + 100ms));
        }
    }

    Result<void> launch(const ChromiumPeerOptions& options, std::uint16_t port) {
        const auto profile = folder / "profile";
        std::error_code ec;
        std::filesystem::create_directories(profile, ec);
        if (ec) return Error::from_os(ec).with_context("making " + profile.string());
        std::vector<std::string> args;
        if (options.netns != nullptr) {
            args = {"ip", "netns", "exec", options.netns->name()};
        }
        const auto browser_args = headless_chromium_args(profile);
        args.insert(args.end(), browser_args.begin(), browser_args.end());
        if (!options.mdns_host_names) args.push_back("--disable-features=WebRtcHideLocalIpsWithMdns");
        args.insert(args.end(), options.extra_flags.begin(), options.extra_flags.end());
        args.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
        {
            std::ofstream log(log_path);
            log << "$";
            for (const auto& a : args) log << " " << a;
            log << "\n";
        }
        launched_at = Clock::now();
        auto started = start_logged_child(std::move(args), log_path);
        if (!started) return started.error();
        const pid_t pid = *started;
        std::lock_guard lock(mutex);
        browser = pid;
        return {};
    }

    void kill_browser() {
        std::lock_guard lock(mutex);
        if (browser <= 0 || browser_status) return;
        browser_status = stop_child(browser, 0ms);
    }

    void stop_server() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake_polls();
        if (server) server->stop();
        if (served.valid()) served.wait_for(5s);
        io.stop();
        if (io_thread.joinable()) io_thread.join();
        server.reset();
    }
};

ChromiumPeer::ChromiumPeer() : state_(std::make_unique<State>()) {}

Result<std::unique_ptr<ChromiumPeer>> ChromiumPeer::start(ChromiumPeerOptions options) {
    if (::access(chromium_program, X_OK) != 0) {
        return Error(std::string(chromium_program) + " is missing: run scripts/setup-deps");
    }
    const std::string page = read_all(std::filesystem::path(QUILL_SUPPORT_PAGES_DIR) / options.page);
    const std::string link_script = read_all(std::filesystem::path(QUILL_SUPPORT_PAGES_DIR) / "peer_link.js");
    if (page.empty() || link_script.empty()) return Error("the test page is missing from " QUILL_SUPPORT_PAGES_DIR);

    std::unique_ptr<ChromiumPeer> peer(new ChromiumPeer());
    State& s = *peer->state_;
    std::string folder_template = (std::filesystem::temp_directory_path() / "quill-chromium-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr) return Error::from_errno(errno).with_context("temp folder");
    s.folder = folder_template;
    s.log_path = (s.folder / "chromium.log").string();

    // A socket stays in the namespace it was made in, so binding there is enough to serve the page inside it.
    http::ServerOptions server_options;
    server_options.stop_wait = 200ms;
    auto bind = [&s, &server_options] { return http::Server::bind(s.io, "127.0.0.1", 0, server_options); };
    auto bound = options.netns != nullptr ? options.netns->run(bind) : bind();
    if (!bound) return std::move(bound).error().with_context("the page's server");
    s.server = std::move(*bound);
    const auto port = s.server->local_address().port;
    s.served = asio::co_spawn(s.io, s.server->run(s.router(page, link_script)), asio::use_future);
    s.io_thread = std::thread([&s] {
        try {
            s.io.run();
        } catch (const std::exception& e) {
            std::cerr << "chromium peer server: " << e.what() << "\n";
        }
    });

    if (auto launched = s.launch(options, port); !launched) return std::move(launched).error();
    return peer;
}

ChromiumPeer::~ChromiumPeer() {
    State& s = *state_;
    s.kill_browser();
    s.stop_server();
    if (testing::Test::HasFailure()) {
        std::string text = log();
        constexpr std::size_t tail = 12000;
        if (text.size() > tail) text = "...\n" + text.substr(text.size() - tail);
        std::cerr << "---- Chromium peer (" << s.log_path << ") ----\n" << text << "---- end of Chromium peer ----\n";
    }
    remove_chromium_singleton(s.folder / "profile");
    std::error_code ec;
    std::filesystem::remove_all(s.folder, ec);
}

Result<IceCredentials> ChromiumPeer::wait_for_credentials(Clock::time_point deadline) {
    State& s = *state_;
    if (auto r = s.wait(deadline, "the page's credentials", [&s] { return s.credentials.has_value(); }); !r) {
        return std::move(r).error();
    }
    std::lock_guard lock(s.mutex);
    return *s.credentials;
}

Result<std::vector<std::string>> ChromiumPeer::wait_for_candidates(std::size_t count, Clock::time_point deadline) {
    State& s = *state_;
    auto r = s.wait(deadline, std::to_string(count) + " candidate(s)",
                    [&s, count] { return s.candidates.size() >= count; });
    if (!r) return std::move(r).error();
    std::lock_guard lock(s.mutex);
    return s.candidates;
}

Result<std::vector<std::string>> ChromiumPeer::wait_for_end_of_candidates(Clock::time_point deadline) {
    State& s = *state_;
    if (auto r = s.wait(deadline, "the end of candidates", [&s] { return s.end_of_candidates; }); !r) {
        return std::move(r).error();
    }
    std::lock_guard lock(s.mutex);
    return s.candidates;
}

void ChromiumPeer::answer(const std::string& remote_ufrag, const std::string& remote_pwd,
                          const std::vector<std::string>& remote_candidates) {
    state_->push_command({{"type", "answer"}, {"ufrag", remote_ufrag}, {"pwd", remote_pwd}});
    for (const auto& line : remote_candidates) add_remote_candidate(line);
}

void ChromiumPeer::add_remote_candidate(const std::string& line) {
    state_->push_command({{"type", "candidate"}, {"candidate", candidate_attribute(line)}});
}

void ChromiumPeer::end_of_remote_candidates() { state_->push_command({{"type", "end-of-candidates"}}); }

Result<void> ChromiumPeer::wait_for_ice_state(const std::string& state, Clock::time_point deadline) {
    State& s = *state_;
    return s.wait(deadline, "ICE state " + state, [&s, &state] {
        return std::find(s.ice_states.begin(), s.ice_states.end(), state) != s.ice_states.end();
    });
}

Result<void> ChromiumPeer::wait_for_connection_state(const std::string& state, Clock::time_point deadline) {
    State& s = *state_;
    return s.wait(deadline, "connection state " + state, [&s, &state] {
        return std::find(s.connection_states.begin(), s.connection_states.end(), state) != s.connection_states.end();
    });
}

Result<SelectedPair> ChromiumPeer::wait_for_selected_pair(Clock::time_point deadline) {
    State& s = *state_;
    if (auto r = s.wait(deadline, "a selected pair", [&s] { return s.selected_pair.has_value(); }); !r) {
        return std::move(r).error();
    }
    std::lock_guard lock(s.mutex);
    return *s.selected_pair;
}

std::vector<std::string> ChromiumPeer::ice_states() const {
    std::lock_guard lock(state_->mutex);
    return state_->ice_states;
}

std::vector<std::string> ChromiumPeer::connection_states() const {
    std::lock_guard lock(state_->mutex);
    return state_->connection_states;
}

std::optional<SelectedPair> ChromiumPeer::selected_pair() const {
    std::lock_guard lock(state_->mutex);
    return state_->selected_pair;
}

std::vector<std::string> ChromiumPeer::page_errors() const {
    std::lock_guard lock(state_->mutex);
    return state_->errors;
}

void ChromiumPeer::command(const std::string& json_object) {
    auto j = nlohmann::json::parse(json_object, nullptr, false);
    if (!j.is_object()) {
        std::lock_guard lock(state_->mutex);
        state_->errors.push_back("the test gave an unreadable command: " + json_object);
        return;
    }
    state_->push_command(std::move(j));
}

Result<std::string> ChromiumPeer::wait_for_report(const std::string& type, std::size_t n, Clock::time_point deadline) {
    State& s = *state_;
    auto r = s.wait(deadline, "report " + type + " #" + std::to_string(n + 1), [&s, &type, n] {
        auto it = s.reports_by_type.find(type);
        return it != s.reports_by_type.end() && it->second.size() > n;
    });
    if (!r) return std::move(r).error();
    std::lock_guard lock(s.mutex);
    return base::ok(s.reports_by_type[type][n]);
}

std::vector<std::string> ChromiumPeer::reports_of(const std::string& type) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->reports_by_type.find(type);
    return it == state_->reports_by_type.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::chrono::milliseconds> ChromiumPeer::time_to_first_candidate() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->first_candidate_at) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*state_->first_candidate_at - state_->launched_at);
}

const std::string& ChromiumPeer::log_path() const { return state_->log_path; }

std::string ChromiumPeer::log() const {
    std::string out = read_all(state_->log_path);
    std::lock_guard lock(state_->mutex);
    out += "-- page reports --\n";
    for (const auto& report : state_->reports) out += report + "\n";
    return out;
}

}  // namespace quill::test
