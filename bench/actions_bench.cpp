// The website's desktop actions: a click through a website session on the fake website, from the request's text
// to its reply, beside a status request on the same session in the same run (the simulated desktop takes the
// input under a live input lock); and the check of a 24-step batch.

#include "actions/batch.hpp"
#include "actions/website_actions.hpp"

#include "site/session_harness.hpp"
#include "watched_desktop.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

namespace {

using namespace quill;
using namespace std::chrono_literals;

struct WebsiteLink {
    WebsiteLink() {
        runtime.start();
        state::Saved saved;
        saved.site = site.site();
        saved.token = "website-token";
        saved.upnp = false;
        saved.sharing = true;
        saved.website_api = true;
        state = state::make_public_state(std::move(saved));

        auto services = std::make_shared<actions::ActionServices>();
        services->locked = [this]() -> input::LockedActions& { return locked; };
        services->hold_banner = [] {};  // the banner's window thread is not what is measured
        services->cursor = [] { return video::FirstScreenCursor{1920, 1080, 0, 0}; };
        site::SessionOptions options{.clock = clock};
        options.action_request_handler = [services](std::chrono::steady_clock::time_point arrival,
                                                    nlohmann::json request, state::TextSender outbox,
                                                    std::shared_ptr<state::PublicState> s) {
            return actions::handle_action_request(services, arrival, std::move(request), std::move(outbox),
                                                  std::move(s));
        };
        ended = boost::asio::co_spawn(runtime.executor(),
                                      site::test::connect_and_run(state, *state::lock_saved(*state), site.port(),
                                                                  std::move(options)),
                                      boost::asio::use_future);
        site.wait_for_agents(1, 10s);
        (void)site.next_agent_text(10s);  // hello
    }
    ~WebsiteLink() {
        state->relink.notify_waiters();
        ended.wait_for(10s);
    }

    // Sends the request and waits for its reply; false when none came.
    bool exchange(const std::string& request) {
        site.send_to_agent(test::AgentFrame::text(request));
        auto reply = site.next_agent_text(10s);
        return reply && reply->find(R"("type":"quill")") != std::string::npos;
    }

    input::test::WatchedDesktop desk;
    input::LockedActions locked{desk.lock, [] { return std::optional(state::AreaRect{0, 0, 1920, 1080}); }};
    test::FakeWebsite site;
    base::async::Runtime runtime;
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<state::PublicState> state;
    std::future<base::Result<void>> ended;
};

void BM_WebsiteClickAndStatus(benchmark::State& bench) {
    WebsiteLink link;
    const bool click = bench.range(0) == 1;
    const std::string request = click ? R"({"type":"click","id":"c","x":0.5,"y":0.5})" : R"({"type":"status","id":"s"})";
    for (auto _ : bench) {
        if (!link.exchange(request)) bench.SkipWithError("no reply");
        // The sim keeps every record sent; a long run must not grow it without end.
        if (click) platform::sim::input_world()->sent.clear();
    }
    bench.SetLabel(click ? "click" : "status");
}
BENCHMARK(BM_WebsiteClickAndStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParseActionList24(benchmark::State& bench) {
    nlohmann::json a = nlohmann::json::array();
    const std::vector<nlohmann::json> kinds = {
        {{"op", "click"}, {"x", 0.5}, {"y", 0.25}, {"b", "right"}},
        {{"op", "type"}, {"text", std::string(80, 'x')}, {"enter", true}},
        {{"op", "drag"}, {"x", 0.1}, {"y", 0.1}, {"x2", 0.9}, {"y2", 0.9}},
        {{"op", "key"}, {"key", " ctrl+shift+t "}},
        {{"op", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"dy", -2}},
        {{"op", "wait"}, {"ms", 100}},
    };
    for (int i = 0; i < 24; ++i) a.push_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);
    const nlohmann::json body = {{"type", "batch"}, {"a", a}, {"snap", {{"w", 480}}}};
    for (auto _ : bench) {
        auto parsed = actions::parse_action_list(body);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseActionList24);

}  // namespace
