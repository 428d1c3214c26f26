#include "page_fixture.hpp"

#include "page/page_server.hpp"
#include "state/sealed_file.hpp"
#include "state/sign_in_state.hpp"
#include "support/free_port.hpp"
#include "support/http_bytes.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quill::page::test {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Answer parse_answer(const std::string& raw) {
    Answer answer;
    const std::size_t head_end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, head_end);
    answer.body = head_end == std::string::npos ? std::string() : raw.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.size() >= 12) answer.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
    while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        answer.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    return answer;
}

}  // namespace

const state::TestCopy& page_test_copy() {
    [[maybe_unused]] static const bool once = [] {
        if (state::TEST_COPY.get() == nullptr) {
            state::TestCopy copy;
            copy.page_port = quill::test::free_port(SOCK_STREAM);
            copy.test_copy = true;
            copy.config_dir = std::filesystem::temp_directory_path() /
                              ("quill-page-" + std::to_string(::getpid()) + "-" + std::to_string(copy.page_port));
            copy.router_ports = false;
            copy.website_loop = false;
            copy.update_checks = false;
            copy.open_page = false;
            copy.tray = false;
            std::filesystem::create_directories(*copy.config_dir);
            state::TEST_COPY.set(copy);
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(*state::TEST_COPY.get()->config_dir, ignored);
            });
        }
        return true;
    }();
    return *state::TEST_COPY.get();
}

std::optional<std::string> Answer::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n == lower(name)) return v;
    }
    return std::nullopt;
}

std::size_t Answer::header_count(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& [n, v] : headers) count += n == lower(name) ? 1 : 0;
    return count;
}

std::optional<Answer> exchange(std::uint16_t port, const std::string& bytes) {
    auto raw = quill::test::exchange_http_bytes(port, bytes);
    if (!raw || raw->empty()) return std::nullopt;
    return parse_answer(*raw);
}

std::string request_text(const std::string& method, const std::string& path, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
    const std::string port = std::to_string(page_test_copy().page_port);
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "127.0.0.1:" + port}};
    if (method == "POST") {
        headers.emplace_back("Origin", "http://127.0.0.1:" + port);
        headers.emplace_back("Sec-Fetch-Site", "same-origin");
        headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    // An extra header replaces the one of that name; an empty value leaves it out.
    for (const auto& [name, value] : extra) {
        std::erase_if(headers, [&](const auto& h) { return lower(h.first) == lower(name); });
        if (!value.empty()) headers.emplace_back(name, value);
    }
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (method == "POST" || !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n" + body;
    return text;
}

std::string form(const state::PublicState& state, const std::string& rest) {
    return "k=" + state.page_key + (rest.empty() ? "" : "&" + rest);
}

state::Saved signed_in_saved(const std::string& site) {
    state::Saved saved;
    saved.site = site;
    saved.name = "Desk";
    saved.computer_id = "c-1";
    saved.token = "tok-current";
    saved.public_key = std::string(64, 'b');
    saved.api_token = std::string(64, 'a');
    saved.accounts = {{"me@example.com", "tok-current", std::string(64, 'a')}};
    return saved;
}

void ServedPage::SetUp() {
    services_.copy = page_test_copy();
    std::error_code ignored;
    std::filesystem::remove(state::sign_in_file_path(), ignored);
    state::PLAIN_FILE_LEFT.store(false);
    state::SEAL_FAILED.store(false);
    state_ = state::make_public_state(state::Saved{"http://127.0.0.1:9", "Desk"});
    runtime_ = std::make_unique<base::async::Runtime>(4);
    runtime_->start();
}

void ServedPage::TearDown() {
    stop_.close();
    runtime_->stop();
    runtime_->join();
    runtime_.reset();
}

void ServedPage::with_saved(state::Saved saved) { *state::lock_saved(*state_) = std::move(saved); }

void ServedPage::serve() {
    auto started = runtime_->block_on(start_local_page(state_, services_, stop_));
    ASSERT_TRUE(started) << started.error().message();
    served_ = true;
}

std::optional<Answer> ServedPage::get(const std::string& path) { return exchange(port(), request_text("GET", path)); }

std::optional<Answer> ServedPage::post(const std::string& path, const std::string& body,
                                       const std::vector<std::pair<std::string, std::string>>& extra) {
    return exchange(port(), request_text("POST", path, body, extra));
}

state::Saved ServedPage::saved_now() { return *state::lock_saved(*state_); }

std::optional<state::Saved> ServedPage::saved_on_disk() {
    std::ifstream in(state::sign_in_file_path(), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto plain = state::unseal_bytes(bytes);
    if (!plain) return std::nullopt;
    auto read = state::read_saved_json(*plain);
    if (!read) return std::nullopt;
    return *read;
}

}  // namespace quill::page::test
