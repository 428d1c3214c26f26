#include "program_run.hpp"

#include "platform/folders.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace quill::app::test {

namespace fs = std::filesystem;

namespace {

ProgramLaunch this_builds_program() {
#ifdef QUILLREST_PROGRAM
    return {QUILLREST_PROGRAM, "quillrest", {}};
#else
    return {};
#endif
}

}  // namespace

ProgramRun::ProgramRun(const fs::path& folder, std::vector<std::string> env, const std::string& prefix,
                       std::optional<ProgramLaunch> launch)
    : folder_(folder), env_(std::move(env)), prefix_(prefix), launch_(launch ? *launch : this_builds_program()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    fs::copy_file(launch_.program, folder / launch_.name);
    start();
}

void ProgramRun::start() {
    status_.reset();
    std::vector<std::string> args;
    std::istringstream words(prefix_);
    for (std::string word; words >> word;) args.push_back(word);
    args.insert(args.end(), launch_.runner.begin(), launch_.runner.end());
    args.push_back((folder_ / launch_.name).string());
    std::vector<std::string> env = env_;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execvpe(args[0].c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

void ProgramRun::kill() {
    if (running() && !launch_.runner.empty()) {
        // A runner's helpers (a virtual display, say) clean up after themselves when asked first.
        ::kill(-pid_, SIGTERM);
        (void)exit_code(std::chrono::seconds(5));  // the child is killed if it does not stop in time
    }
    if (running()) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = -1;
    }
}

void ProgramRun::restart(const std::function<void()>& between) {
    kill();
    if (between) between();
    start();
}

ProgramRun::~ProgramRun() {
    kill();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

std::string ProgramRun::log() const {
    return ::quill::test::read_all(folder_ / "quillrest.log");
}

bool ProgramRun::running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

bool ProgramRun::wait_for_log(const std::string& text, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log().find(text) != std::string::npos;
}

std::optional<int> ProgramRun::exit_code(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return status_;
}

std::optional<std::string> http_exchange(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

std::string get_request(std::uint16_t port, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

std::string post_request(std::uint16_t port, const std::string& path, const std::string& body) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
           "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string page_key(const std::string& page) {
    std::smatch found;
    static const std::regex key(R"re(name="k" value="([0-9a-f]{64})")re");
    return std::regex_search(page, found, key) ? found[1].str() : std::string();
}

std::uint16_t free_port() { return quill::test::free_port(SOCK_STREAM); }

std::optional<std::string> submit_page_form(const quill::test::NetNamespace& ns, std::uint16_t page_port,
                                            const std::string& path, const std::string& fields) {
    auto page = ns.run([&] { return http_exchange(page_port, get_request(page_port, "/")); });
    if (!page) return "the page did not answer";
    const std::string key = page_key(*page);
    if (key.empty()) return "no page key in: " + page->substr(0, 400);
    const std::string body = fields.empty() ? "k=" + key : "k=" + key + "&" + fields;
    auto answer = ns.run([&] { return http_exchange(page_port, post_request(page_port, path, body)); });
    if (!answer) return "the form to " + path + " was not answered";
    return std::nullopt;
}

std::optional<std::string> sign_in_through_page(const quill::test::NetNamespace& ns, std::uint16_t page_port) {
    return submit_page_form(ns, page_port, "/enroll", "email=ann%40example.com&password=0123456789ab");
}

void sign_in_fresh_copy(const quill::test::NetNamespace& ns, const ProgramRun& program,
                        quill::test::FakeWebsite& site) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(program.wait_for_log("Sign this computer in at http://127.0.0.1:18740\n")) << program.log();
    const auto sign_in_failed = sign_in_through_page(ns, 18740);
    ASSERT_FALSE(sign_in_failed) << *sign_in_failed;
    ASSERT_TRUE(site.wait_for_agent(30s)) << program.log();
}

void let_viewers_in(const quill::test::NetNamespace& ns, const ProgramRun& program, quill::test::FakeWebsite& site) {
    const auto ask_failed = submit_page_form(ns, 18740, "/ask", "");
    ASSERT_FALSE(ask_failed) << *ask_failed;
    ASSERT_TRUE(program.wait_for_log("Ask before a viewer connects is off.\n")) << program.log();
    site.send_to_agent(quill::test::AgentFrame::text(R"({"type":"ready"})"));
}

fs::path scratch(const std::string& name) { return platform::temp_folder() / name; }

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace quill::app::test
