// The router client against a scripted gateway in the test's namespaces: the paths of a mapping's life and what
// a hostile or odd gateway may send.

#include "router/lan_topology.hpp"

#include "base/async/close_signal.hpp"

#include "platform/console_events.hpp"
#include "router/mapping_calls.hpp"
#include "router/process_mapping.hpp"
#include "router/router_port.hpp"
#include "router/soap_message.hpp"
#include "router/upnp_net.hpp"
#include "state/public_state.hpp"
#include "support/capability.hpp"
#include "support/fake_gateway.hpp"
#include "support/manual_clock.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace quill::router::test {
namespace {

using quill::test::FakeGateway;
using quill::test::FakeReply;
using quill::test::FakeRequest;
using quill::test::soap_envelope;
using quill::test::soap_fault;
using quill::test::xml_reply;

std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><serviceId>urn:upnp-org:"
           "serviceId:x</serviceId><controlURL>" + control + "</controlURL><eventSubURL>/evt</eventSubURL></service>";
}

std::string description_of(const std::string& services) {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
           "urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device><deviceType>"
           "urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
           "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
           services + "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

std::string ssdp_reply(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1"
           "\r\nUSN: uuid:0::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nExt:\r\nLoCaTiOn:  " +
           location + "  \r\n\r\n";
}

FakeReply ok(const std::string& action, const std::string& inner = "") {
    return xml_reply(soap_envelope("<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" +
                                   inner + "</u:" + action + "Response>"));
}

std::string entry(const std::string& description, const std::string& protocol, const std::string& port) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + port + "</NewExternalPort><NewProtocol>" + protocol +
           "</NewProtocol><NewInternalPort>" + port + "</NewInternalPort><NewInternalClient>10.61.0.9"
           "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + description +
           "</NewPortMappingDescription><NewLeaseDuration>3000</NewLeaseDuration>";
}

// What the scripted router answers; tests change it before they call.
struct Script {
    std::string description = description_of(service("WANIPConnection:1", "/ctl/IPConn"));
    FakeReply add = ok("AddPortMapping");
    std::string external_ip = GATEWAY_WAN_IP;
    FakeReply del = ok("DeletePortMapping");
    std::function<FakeReply(int index)> entry = [](int) { return soap_fault(713, "ArrayIndexInvalid"); };
};

std::vector<std::string> actions(const std::vector<FakeRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.action.empty() ? r.method + " " + r.path : r.action);
    return out;
}

// A gateway that answers as the script says.
FakeGateway::Handler answer_by(std::shared_ptr<Script> script) {
    return [script = std::move(script)](const FakeRequest& r) -> FakeReply {
        if (r.method == "GET") return xml_reply(script->description);
        if (r.action == "AddPortMapping") return script->add;
        if (r.action == "GetExternalIPAddress")
            return ok(r.action, "<NewExternalIPAddress>" + script->external_ip + "</NewExternalIPAddress>");
        if (r.action == "DeletePortMapping") return script->del;
        if (r.action == "GetGenericPortMappingEntry") {
            const std::string open = "<NewPortMappingIndex>";
            const auto at = r.body.find(open) + open.size();
            return script->entry(std::stoi(r.body.substr(at)));
        }
        return soap_fault(401, "Invalid Action");
    };
}

// The renewal loop until `stop` fires.
boost::asio::awaitable<void> renew_until_stopped(std::shared_ptr<state::PublicState> state,
                                                 std::shared_ptr<base::async::SessionClock> clock,
                                                 base::async::CloseSignal stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto loop = renew_mapping_loop(std::move(state), std::move(clock), RENEWAL_PERIOD);
    auto stopped = stop.wait();
    co_await (std::move(loop) || std::move(stopped));
}

class FakeGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
        take_process_mapping();
        make_gateway();
    }

    // A fresh gateway with a fresh script.
    void make_gateway() {
        gateway.reset();
        script = std::make_shared<Script>();
        gateway = std::make_unique<FakeGateway>(&topology().gateway, GATEWAY_LAN_IP, true);
        location = gateway->base_url() + "/igd/desc.xml";
        gateway->set_ssdp_replies({ssdp_reply(location)});
        gateway->set_handler(answer_by(script));
    }

    template <class F>
    auto in_lan(F fn) {
        return topology().lan.run(std::move(fn));
    }

    // Runs `task` on a runtime in the LAN namespace, with the blocking pool checked to be there too; gives what
    // it printed on standard output.
    std::string run_in_lan(std::function<boost::asio::awaitable<void>()> task) {
        return in_lan([&] {
            base::async::Runtime runtime(4);
            if (!blocking_pool_in_lan(runtime)) {
                ADD_FAILURE() << "the blocking pool runs outside the LAN namespace; nothing was sent";
                return std::string();
            }
            quill::test::CapturedLines captured;
            auto ended = runtime.block_on(task());
            EXPECT_TRUE(ended) << ended.error().message();
            return captured.out();
        });
    }

    state::PortMapping expected_mapping(const std::string& control_path) const {
        return {GATEWAY_WAN_IP, gateway->base_url() + control_path, HOST_LAN_IP, MAPPED_PORT};
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<FakeGateway> gateway;
    std::string location;
};

TEST_F(FakeGatewayTest, AddMapsThroughTheIpServiceAndReadsTheExternalAddress) {
    const auto mapping = in_lan([] { return add_port_mapping(HOST_LAN_IP, MAPPED_PORT); });
    EXPECT_EQ(mapping, expected_mapping("/ctl/IPConn"));
    const auto requests = gateway->requests();
    EXPECT_EQ(actions(requests),
              (std::vector<std::string>{"GET /igd/desc.xml", "AddPortMapping", "GetExternalIPAddress"}));
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].headers.find("Host: " + std::string(GATEWAY_LAN_IP) + ":"), std::string::npos);
    EXPECT_NE(requests[1].body.find("<NewInternalClient>10.61.0.2</NewInternalClient>"), std::string::npos);
    EXPECT_NE(requests[1].body.find("<NewExternalPort>18741</NewExternalPort>"), std::string::npos);
    EXPECT_EQ(gateway->searches(), 1);
}

TEST_F(FakeGatewayTest, AddFallsBackToThePppServiceRelativeToTheDescription) {
    script->description = description_of(service("WANPPPConnection:1", "ctl/PPPConn"));
    EXPECT_EQ(in_lan([] { return add_port_mapping(HOST_LAN_IP, MAPPED_PORT); }), expected_mapping("/igd/ctl/PPPConn"));
}

TEST_F(FakeGatewayTest, AddGivesNothingOnOddOrRefusingGateways) {
    struct Case {
        const char* name;
        std::function<void(Script&, FakeGateway&, const std::string& base)> arrange;
        std::vector<std::string> expected_actions;
    };
    const std::vector<std::string> whole = {"GET /igd/desc.xml", "AddPortMapping", "GetExternalIPAddress"};
    const Case cases[] = {
        {"refused add", [](Script& s, FakeGateway&, auto&) { s.add = soap_fault(718, "ConflictInMappingEntry"); },
         {"GET /igd/desc.xml", "AddPortMapping"}},
        {"empty external address", [](Script& s, FakeGateway&, auto&) { s.external_ip = ""; }, whole},
        {"IPv6 external address", [](Script& s, FakeGateway&, auto&) { s.external_ip = "2001:db8::1"; }, whole},
        {"not an address", [](Script& s, FakeGateway&, auto&) { s.external_ip = "45.67.89.1x"; }, whole},
        {"no WAN connection service",
         [](Script& s, FakeGateway&, auto&) { s.description = description_of(service("Layer3Forwarding:1", "/l3f")); },
         {"GET /igd/desc.xml"}},
        {"https location", [](Script&, FakeGateway& g, auto&) { g.set_ssdp_replies({ssdp_reply("https://10.61.0.1/d.xml")}); },
         {}},
        {"port out of range",
         [](Script&, FakeGateway& g, auto&) { g.set_ssdp_replies({ssdp_reply("http://10.61.0.1:99999/d.xml")}); }, {}},
        {"nobody listening",
         [](Script&, FakeGateway& g, auto&) { g.set_ssdp_replies({ssdp_reply("http://10.61.0.1:1/d.xml")}); }, {}},
        {"no reply to the search", [](Script&, FakeGateway& g, auto&) { g.set_ssdp_replies({}); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_gateway();
        c.arrange(*script, *gateway, gateway->base_url());
        EXPECT_EQ(in_lan([] { return add_port_mapping(HOST_LAN_IP, MAPPED_PORT); }), std::nullopt);
        EXPECT_EQ(actions(gateway->requests()), c.expected_actions);
    }
}

// Any host on the LAN may answer the search first. Here one points the client at its own loopback, where a
// program that plays a gateway listens: only a LOCATION on the replying host is taken, and the search goes on to
// the honest reply.
TEST_F(FakeGatewayTest, DiscoveryTakesOnlyALocationOnTheReplyingHost) {
    FakeGateway decoy(&topology().lan, "127.0.0.1", false);
    decoy.set_handler(answer_by(std::make_shared<Script>()));
    const std::string decoy_port = std::to_string(decoy.http_port());
    struct Case {
        const char* name;
        std::string first_reply;
        std::string logged;
    };
    const Case cases[] = {
        {"another host's address", ssdp_reply(decoy.base_url() + "/igd/desc.xml"),
         "its LOCATION names another host, 127.0.0.1"},
        {"a host name", ssdp_reply("http://localhost:" + decoy_port + "/igd/desc.xml"),
         "its LOCATION names a host, not an address"},
        {"no location", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", "no LOCATION"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_gateway();
        gateway->set_ssdp_replies({c.first_reply, ssdp_reply(location)});
        quill::test::CapturedLines captured;
        const auto mapping = in_lan([] { return add_port_mapping(HOST_LAN_IP, MAPPED_PORT); });
        const std::string logged = captured.err();
        EXPECT_EQ(mapping, expected_mapping("/ctl/IPConn"));
        EXPECT_NE(logged.find(std::string("Quillrest: ignored a router reply from ") + GATEWAY_LAN_IP + ": " + c.logged),
                  std::string::npos)
            << logged;
    }
    EXPECT_TRUE(decoy.requests().empty());
}

TEST_F(FakeGatewayTest, LocationWithoutPathTakesRelativeControlUrlsFromTheHostRoot) {
    gateway->set_ssdp_replies({ssdp_reply(gateway->base_url())});
    script->description = description_of(service("WANIPConnection:1", "ctl/IPConn"));
    EXPECT_EQ(in_lan([] { return add_port_mapping(HOST_LAN_IP, MAPPED_PORT); }), expected_mapping("/ctl/IPConn"));
}

TEST_F(FakeGatewayTest, HostileRepliesStayBoundedAndEndByTheDeadline) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";
    struct Case {
        const char* name;
        FakeReply reply;
        bool body_expected;
    };
    const Case cases[] = {
        {"a megabyte at once", {head + std::string(1 << 20, 'a')}, true},
        {"a reply that never ends", {head + "<s:Envelope>", FakeReply::Mode::endless}, true},
        {"endless headers", {"HTTP/1.1 200 OK\r\nX: ", FakeReply::Mode::endless}, false},
        {"no reply at all", {"", FakeReply::Mode::silent}, false},
        {"no blank line", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway->set_handler([reply = c.reply](const FakeRequest&) { return reply; });
        const std::string url = gateway->base_url() + "/ctl";
        const auto body = in_lan([&] {
            return soap_post(url, "POST", soap_action("AddPortMapping"), std::string("<x/>"), Clock::now() + REQUEST_DEADLINE);
        });
        EXPECT_EQ(body.has_value(), c.body_expected);
        if (body) {
            EXPECT_LE(body->size(), MAX_REPLY_BYTES + REPLY_CHUNK_BYTES);
        }
    }
}

}  // namespace
}  // namespace quill::router::test

namespace quill::router::test {
namespace {

TEST_F(FakeGatewayTest, StaleWalkDeletesOnlyOurUdpEntryAmongTheFirst32) {
    struct Case {
        const char* name;
        std::function<FakeReply(int)> entries;
        std::size_t lookups;
        bool deleted;
    };
    auto ours_at = [](int at, std::string protocol) {
        return [at, protocol](int index) {
            if (index == at) return ok("GetGenericPortMappingEntry", entry("Quillrest", protocol, "18741"));
            return ok("GetGenericPortMappingEntry", entry("Other program", "UDP", std::to_string(20000 + index)));
        };
    };
    const Case cases[] = {
        {"ours second", ours_at(1, "UDP"), 2, true},
        {"protocol in any case", ours_at(0, "uDp"), 1, true},
        {"ours at index 32 is out of reach", ours_at(32, "UDP"), 32, false},
        {"a TCP mapping of ours is left",
         [](int index) {
             if (index < 2) return ok("GetGenericPortMappingEntry", entry("Quillrest", "TCP", "18741"));
             return soap_fault(713, "ArrayIndexInvalid");
         },
         3, false},
        {"another port or description is left",
         [](int index) {
             if (index == 0) return ok("GetGenericPortMappingEntry", entry("Quillrest", "UDP", "18742"));
             if (index == 1) return ok("GetGenericPortMappingEntry", entry("Quillrest2", "UDP", "18741"));
             return soap_fault(713, "ArrayIndexInvalid");
         },
         3, false},
        {"a fault ends the walk", [](int) { return soap_fault(713, "ArrayIndexInvalid"); }, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_gateway();
        script->entry = c.entries;
        in_lan([] { remove_stale_mapping(MAPPED_PORT); });
        const auto requests = gateway->requests();
        const auto seen = actions(requests);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "GetGenericPortMappingEntry"), static_cast<long>(c.lookups));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "DeletePortMapping"), c.deleted ? 1 : 0);
        if (c.deleted) {
            EXPECT_NE(requests.back().body.find("<NewExternalPort>18741</NewExternalPort>"), std::string::npos);
        }
    }
}

TEST_F(FakeGatewayTest, OpenAndCloseKeepTheSlotAndTheProcessCopyInStep) {
    auto state = state::make_public_state(state::Saved{});
    const std::string opened = run_in_lan([&]() -> boost::asio::awaitable<void> { co_await open_router_port(state); });
    EXPECT_EQ(opened, "The router opened UDP 18741 to 45.67.89.1.\n");
    EXPECT_EQ(*state::take(state->map), expected_mapping("/ctl/IPConn"));

    // A mapping is held: no second one is asked for.
    const auto asked = gateway->requests().size();
    EXPECT_EQ(run_in_lan([&]() -> boost::asio::awaitable<void> { co_await open_router_port(state); }), "");
    EXPECT_EQ(gateway->requests().size(), asked);

    EXPECT_EQ(run_in_lan([&]() -> boost::asio::awaitable<void> { co_await close_router_port(state); }),
              "The router port was closed.\n");
    EXPECT_EQ(actions(gateway->requests()).back(), "DeletePortMapping");
    EXPECT_EQ(*state::take(state->map), std::nullopt);
    EXPECT_EQ(take_process_mapping(), std::nullopt);

    // Nothing held: nothing to say, nothing sent.
    const auto after = gateway->requests().size();
    EXPECT_EQ(run_in_lan([&]() -> boost::asio::awaitable<void> { co_await close_router_port(state); }), "");
    EXPECT_EQ(gateway->requests().size(), after);
}

TEST_F(FakeGatewayTest, CloseForgetsTheMappingWhenTheRouterRefuses) {
    auto state = state::make_public_state(state::Saved{});
    run_in_lan([&]() -> boost::asio::awaitable<void> { co_await open_router_port(state); });
    script->del = soap_fault(714, "NoSuchEntryInArray");
    EXPECT_EQ(run_in_lan([&]() -> boost::asio::awaitable<void> { co_await close_router_port(state); }), "");
    EXPECT_EQ(*state::take(state->map), std::nullopt);
    EXPECT_EQ(take_process_mapping(), std::nullopt);
}

TEST_F(FakeGatewayTest, CloseUsesTheProcessCopyWhenTheSlotIsEmpty) {
    auto state = state::make_public_state(state::Saved{});
    store_process_mapping(expected_mapping("/ctl/IPConn"));
    EXPECT_EQ(run_in_lan([&]() -> boost::asio::awaitable<void> { co_await close_router_port(state); }),
              "The router port was closed.\n");
    EXPECT_EQ(actions(gateway->requests()), std::vector<std::string>{"DeletePortMapping"});
}

TEST_F(FakeGatewayTest, OpenWithoutAGatewaySaysADirectConnectionWillStillBeTried) {
    gateway->set_ssdp_replies({});
    auto state = state::make_public_state(state::Saved{});
    EXPECT_EQ(run_in_lan([&]() -> boost::asio::awaitable<void> { co_await open_router_port(state); }),
              "The router did not open a port. A direct connection will still be tried.\n");
    EXPECT_EQ(*state::take(state->map), std::nullopt);
    EXPECT_EQ(take_process_mapping(), std::nullopt);
}

TEST_F(FakeGatewayTest, RenewalAsksAgainOnlyWhileViewersAreEngaged) {
    auto state = state::make_public_state(state::Saved{});
    *state::take(state->map) = expected_mapping("/ctl/IPConn");
    auto add_calls = [&] {
        const auto seen = actions(gateway->requests());
        return std::count(seen.begin(), seen.end(), "AddPortMapping");
    };
    auto clock = std::make_shared<quill::test::ManualClock>();
    // The loop has gone round `periods` times once it waits again: a renewal is over before the next wait.
    auto went_round = [&](std::size_t periods) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (clock->sleeps_begun() < periods + 1 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return clock->sleeps_begun() == periods + 1;
    };
    in_lan([&] {
        base::async::Runtime runtime(4);
        ASSERT_TRUE(blocking_pool_in_lan(runtime));
        base::async::CloseSignal stop;
        auto ended = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                           renew_until_stopped(state, clock, stop), boost::asio::use_future);
        ASSERT_TRUE(went_round(0));
        // Several periods pass with nobody engaged.
        for (std::size_t period = 1; period <= 3; ++period) {
            clock->advance(RENEWAL_PERIOD);
            ASSERT_TRUE(went_round(period));
        }
        EXPECT_EQ(add_calls(), 0);
        // Engaged: one renewal a period.
        state->active_sessions = 1;
        clock->advance(RENEWAL_PERIOD);
        ASSERT_TRUE(went_round(4));
        EXPECT_EQ(add_calls(), 1);
        clock->advance(RENEWAL_PERIOD);
        ASSERT_TRUE(went_round(5));
        EXPECT_EQ(add_calls(), 2);
        // Engaged but nothing held: nothing to renew.
        state::take(state->map)->reset();
        clock->advance(RENEWAL_PERIOD);
        ASSERT_TRUE(went_round(6));
        EXPECT_EQ(add_calls(), 2);
        // Parked in the clock's wait, the loop ends with the stop, before the runtime goes.
        stop.close();
        EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        runtime.stop();
        runtime.join();
    });
    const auto requests = gateway->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.front().body.find("<NewInternalClient>10.61.0.2</NewInternalClient>"), std::string::npos);
    EXPECT_NE(requests.front().body.find("<NewLeaseDuration>3600</NewLeaseDuration>"), std::string::npos);
}

TEST_F(FakeGatewayTest, ConsoleEndsAndTheSessionEndDeleteTheProcessCopy) {
    const auto mapping = expected_mapping("/ctl/IPConn");
    store_process_mapping(mapping);
    // Ctrl-Break is handled but deletes nothing.
    EXPECT_TRUE(in_lan([] { return router_close_handler(platform::CONSOLE_CTRL_BREAK); }));
    EXPECT_TRUE(gateway->requests().empty());
    for (std::uint32_t event : {platform::CONSOLE_CTRL_C, platform::CONSOLE_CLOSE, platform::CONSOLE_LOGOFF,
                                platform::CONSOLE_SHUTDOWN}) {
        store_process_mapping(mapping);
        EXPECT_TRUE(in_lan([event] { return router_close_handler(event); }));
        EXPECT_EQ(take_process_mapping(), std::nullopt);
    }
    // What the tray calls on WM_ENDSESSION.
    store_process_mapping(mapping);
    in_lan([] { delete_mapping_at_exit(); });
    EXPECT_EQ(take_process_mapping(), std::nullopt);
    in_lan([] { delete_mapping_at_exit(); });  // nothing left: nothing sent
    EXPECT_EQ(actions(gateway->requests()), std::vector<std::string>(5, "DeletePortMapping"));
}

TEST_F(FakeGatewayTest, ATestCopyWithoutRouterPortsNeverAsksTheRouter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process: TEST_COPY is set once for the whole process.
    EXPECT_EXIT(
        {
            state::TestCopy copy;
            copy.router_ports = false;
            state::TEST_COPY.set(copy);
            auto state = state::make_public_state(state::Saved{});
            *state::take(state->map) = expected_mapping("/ctl/IPConn");
            store_process_mapping(expected_mapping("/ctl/IPConn"));
            const std::string closed =
                run_in_lan([&]() -> boost::asio::awaitable<void> { co_await close_router_port(state); });
            const bool close_ok = closed.empty() && !state::take(state->map)->has_value() &&
                                  PROCESS_MAPPING.lock().value()->has_value();
            const std::string opened =
                run_in_lan([&]() -> boost::asio::awaitable<void> { co_await open_router_port(state); });
            const bool open_ok = opened == "The router did not open a port. A direct connection will still be tried.\n" &&
                                 !state::take(state->map)->has_value();
            const bool silent = gateway->requests().empty() && gateway->searches() == 0;
            std::fprintf(stderr, "close %d open %d silent %d\n", close_ok, open_ok, silent);
            // exit, not _Exit: the child's own namespaces are removed with its statics.
            std::exit(close_ok && open_ok && silent && !::testing::Test::HasFailure() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "close 1 open 1 silent 1");
}

}  // namespace
}  // namespace quill::router::test
