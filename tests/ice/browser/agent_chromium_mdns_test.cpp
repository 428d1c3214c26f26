// Headless Chromium with its default privacy setting: its host candidates carry random ".local" names and it
// answers mDNS questions for them itself. Our controlled agent, in query-only mode as this system runs viewers,
// must resolve those names to reach it. Every party lives in a network namespace made here, since the queries
// and answers are multicast.

#include "chromium_flow.hpp"

#include "ice/mdns/mdns_message.hpp"

#include "support/candidate_collector.hpp"
#include "support/capability.hpp"
#include "support/chromium_peer.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune {
namespace {

using namespace browser_test;
using quill::test::NetNamespace;
using quill::test::VethLink;
using namespace std::chrono_literals;

constexpr const char* VETH_IP = "10.99.57.1";

// The address fields of Chromium's UDP host candidates.
std::vector<std::string> udp_host_addresses(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& host : host_lines(lines)) {
        if (host.udp) out.push_back(host.address);
    }
    return out;
}

// A snapshot of the agent's remote candidates, taken under their lock.
asio::awaitable<std::vector<std::shared_ptr<Candidate>>> remote_candidates(std::shared_ptr<AgentInternal> agent) {
    std::vector<std::shared_ptr<Candidate>> all;
    auto guard = co_await agent->remote_candidates.mutex.lock();
    for (const auto& [type, list] : agent->remote_candidates.value.map) all.insert(all.end(), list.begin(), list.end());
    co_return all;
}

bool resolved_to(const Candidate& c, const IpAddress& ip) {
    return c.candidate_type() == CandidateType::Host && c.address().ends_with(".local") && c.addr().ip == ip;
}

// Hears the mDNS group beside Chromium. Chromium announces each new name twice, a second apart; an agent asking
// before the second one could take its address from it without Chromium ever answering a question, so the test
// tells the agent the names only after both have gone by.
class AnnouncementWatch {
public:
    explicit AnnouncementWatch(const NetNamespace& ns) {
        fd_ = ns.run([] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(mdns::MDNS_PORT);
            ip_mreq join{};
            ::inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
            ::inet_pton(AF_INET, VETH_IP, &join.imr_interface);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        });
    }
    ~AnnouncementWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    AnnouncementWatch(const AnnouncementWatch&) = delete;
    AnnouncementWatch& operator=(const AnnouncementWatch&) = delete;

    bool open() const { return fd_ >= 0; }

    // Whether every name was announced twice before the deadline.
    bool wait_for_two_announcements(const std::vector<std::string>& names, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        const auto done = [&] {
            return std::all_of(names.begin(), names.end(), [&](const auto& name) { return heard_[name] >= 2; });
        };
        std::vector<std::uint8_t> buf(9000);
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            auto message = mdns::parse_message(quill::base::ByteView(buf.data(), static_cast<std::size_t>(n)));
            if (!message || !message->is_response()) continue;
            for (const auto& name : names) {
                const bool about = std::any_of(message->addresses.begin(), message->addresses.end(),
                                               [&](const auto& r) { return mdns::names_equal(r.name, name); });
                if (about) ++heard_[name];
            }
        }
        return true;
    }

private:
    int fd_ = -1;
    std::map<std::string, int> heard_;
};

// Closes the agent when a failed assertion leaves the test early, so that its tasks let go of it.
struct CloseOnExit {
    async::Runtime& runtime;
    std::shared_ptr<IceAgent> agent;
    ~CloseOnExit() {
        if (agent) (void)runtime.block_on(agent->close());  // it goes with the test either way
    }
};

class AgentChromiumMdns : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
        host_.emplace();
        dead_end_.emplace();
        link_.emplace(&*host_, std::string(VETH_IP) + "/24", &*dead_end_, "10.99.57.2/24");
        // Chromium gathers only on the default-route interface; the route ends in a namespace with no way on.
        ASSERT_EQ(host_->exec("ip route add default via 10.99.57.2"), 0);
    }

    std::optional<NetNamespace> host_, dead_end_;
    std::optional<VethLink> link_;
};

TEST_F(AgentChromiumMdns, OurQueryOnlyAgentResolvesChromiumsLocalNamesAndConnects) {
    quill::test::ChromiumPeerOptions options;
    options.netns = &*host_;
    options.mdns_host_names = true;
    AnnouncementWatch announcements(*host_);
    ASSERT_TRUE(announcements.open()) << "cannot listen to the mDNS group";
    auto started = quill::test::ChromiumPeer::start(options);
    ASSERT_TRUE(started) << started.error().message();
    auto& peer = **started;
    auto credentials = peer.wait_for_credentials(in(30s));
    ASSERT_TRUE(credentials) << credentials.error().message();
    auto lines = peer.wait_for_end_of_candidates(in(30s));
    ASSERT_TRUE(lines) << lines.error().message();
    const auto names = udp_host_addresses(*lines);
    ASSERT_FALSE(names.empty()) << "Chromium gathered no UDP host candidate";
    for (const auto& name : names) ASSERT_TRUE(name.ends_with(".local")) << name << " is not hidden behind a name";
    ASSERT_TRUE(announcements.wait_for_two_announcements(names, 20s)) << "Chromium did not announce its names twice";

    // The runtime's threads are started from inside the namespace, so the agent's sockets (the mDNS one and the
    // candidates') are made there too.
    async::Runtime runtime;
    host_->run([&runtime] { runtime.start(); });

    const IpAddress veth = *IpAddress::parse(VETH_IP);
    IceAgentConfig config;
    config.mdns_mode = MulticastDnsMode::QueryOnly;
    config.candidate_types = {CandidateType::Host};
    config.network_types = {NetworkType::Udp4};
    config.ip_filter = [veth](const IpAddress& ip) { return ip == veth; };
    auto made = runtime.block_on(ice_agent_new(std::move(config)));
    ASSERT_TRUE(made && *made);
    auto agent = **made;
    CloseOnExit close_on_exit{runtime, agent};
    ASSERT_TRUE(IceAgentParts::mdns_conn(*agent)) << "the agent opened no mDNS connection";

    quill::test::CandidateCollector collected(*agent);
    ASSERT_TRUE(ice_agent_gather_candidates(*agent));
    const auto gathered = runtime.block_on(collected.wait_gathered(10s));
    ASSERT_TRUE(gathered && *gathered) << "gathering did not end";
    const auto ours = collected.candidates();
    ASSERT_EQ(ours.size(), 1u) << "the filter should leave one UDP host candidate";

    add_chromium_candidates(*agent, *lines);

    // Chromium is told none of our candidates: it can only learn our address from our checks, which our agent
    // sends only to what the names resolved to. Its checks to us would connect through a peer-reflexive candidate
    // whether or not anything resolved.
    auto local = runtime.block_on(ice_local_credentials(*agent));
    ASSERT_TRUE(local);
    peer.answer(local->first, local->second);
    peer.end_of_remote_candidates();

    ControlledConnect ours_connect(runtime, agent, credentials->ufrag, credentials->pwd);

    auto connected = peer.wait_for_ice_state("connected", in(20s));
    EXPECT_TRUE(connected) << connected.error().message();
    auto ours_done = ours_connect.wait(runtime, 10s);
    ASSERT_TRUE(ours_done) << "our agent selected no pair";
    EXPECT_TRUE(*ours_done) << ours_done->error().text();
    auto pair = peer.wait_for_selected_pair(in(10s));
    ASSERT_TRUE(pair) << pair.error().message();
    // Chromium reports a peer-reflexive address as empty; its port is enough to tell it is ours.
    EXPECT_EQ(pair->remote.type, "prflx") << "Chromium knew our address without our checks";
    EXPECT_EQ(pair->remote.port, ours.front()->port());

    // The name that Chromium checks from resolved to the veth address and the port its line gave.
    auto held = runtime.block_on(remote_candidates(IceAgentParts::internal(*agent)));
    ASSERT_TRUE(held);
    const auto resolved = std::find_if(held->begin(), held->end(), [&](const auto& c) {
        return resolved_to(*c, veth) && c->port() == pair->local.port;
    });
    EXPECT_NE(resolved, held->end()) << "no .local name of Chromium's resolved to " << VETH_IP;

    EXPECT_TRUE(runtime.block_on(agent->close()));  // waits for the agent's tasks too
    close_on_exit.agent.reset();
}

}  // namespace
}  // namespace kestrune
