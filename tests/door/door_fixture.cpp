#include "door_fixture.hpp"

#include "base/async/run_blocking.hpp"
#include "platform/sim/input_world.hpp"
#include "support/http_bytes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quill::door::test {

namespace asio = boost::asio;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<Answer> parse(const std::string& raw) {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) return std::nullopt;
    Answer a;
    a.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < head_end) {
        const auto end = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, end - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        a.headers[lower(line.substr(0, colon))] = value;
        pos = end + 2;
    }
    a.body = raw.substr(head_end + 4);
    return a;
}

}  // namespace

std::optional<std::string> Answer::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<Answer> http_exchange(std::uint16_t port, const std::string& bytes) {
    auto raw = quill::test::exchange_http_bytes(port, bytes);
    if (!raw) return std::nullopt;
    return parse(*raw);
}

void ServedDoor::SetUp() {
    registry_ = std::make_unique<AgentRegistry>(clock_, [this](std::span<std::uint8_t> out) -> base::Result<void> {
        if (random_fails_) return base::Error("the random source failed");
        std::uint64_t n = random_counter_++;
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(n & 0xFF);
            n >>= 8;
        }
        return {};
    });
    limiter_ = std::make_unique<RateLimiter>(clock_);
    actions_ = std::make_unique<input::LockedActions>(desk_.lock, [this] {
        if (screens_fail_) throw std::runtime_error("the screen list failed");
        return std::optional(state::AreaRect{0, 0, 1920, 1080});
    });
    context_ = std::make_shared<DoorContext>();
    context_->token = TOKEN;
    context_->injector = input::share_injector(input::new_injector(state::new_input_area(), desk_.lock));
    context_->registry = registry_.get();
    context_->limiter = limiter_.get();
    context_->actions = actions_.get();
    context_->lock = &desk_.lock;

    auto bound = base::http::Server::bind(io_, "127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().message();
    server_ = std::move(*bound);
    port_ = server_->local_address().port;
    served_ = asio::co_spawn(io_, server_->run(build_door_router(context_)), asio::use_future);
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
}

void ServedDoor::TearDown() {
    if (server_) server_->stop();
    if (served_.valid()) served_.wait_for(std::chrono::seconds(10));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
    context_.reset();  // the door's injector goes, releasing what it held, before the world is reset
    platform::sim::reset_input_world();
}

std::optional<Answer> ServedDoor::send(const std::string& method, const std::string& path, const std::string& body,
                                       const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + std::to_string(port_)},
        {"Authorization", "Bearer " + TOKEN},
        {"Connection", "close"},
    };
    if (method == "POST") headers.emplace_back("Content-Type", "application/json");
    for (const auto& [name, value] : extra) {
        std::erase_if(headers, [&](const auto& h) { return lower(h.first) == lower(name); });
        if (!value.empty()) headers.emplace_back(name, value);
    }
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (method == "POST" || !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    return http_exchange(port_, text);
}

ServedDoor::Agent ServedDoor::join(const std::string& label) {
    auto answer = post("/agents", nlohmann::json{{"label", label}}.dump());
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    if (!answer || answer->status != 200) return {};
    auto j = nlohmann::json::parse(answer->body);
    return {j["agent"].get<std::string>(), j["secret"].get<std::string>()};
}

std::string ServedDoor::creds(const Agent& a) const {
    return "\"agent\":\"" + a.id + "\",\"secret\":\"" + a.secret + "\"";
}

}  // namespace quill::door::test
