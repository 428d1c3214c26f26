// Chromium with its default privacy setting: its host candidates carry random ".local" names, which it answers
// for itself by multicast. Our peer connection (query-only mDNS, as the host runs viewers) must resolve them; it
// does not tell Chromium its own candidates, so Chromium learns our address from our checks alone, which go only
// where the names resolved to. Every party lives in a network namespace made here, since mDNS is multicast.

#include "viewer_session.hpp"

#include "support/capability.hpp"

#include <gtest/gtest.h>

namespace quill::rtc {
namespace {

using namespace browser_test;
using test::NetNamespace;
using test::VethLink;

constexpr const char* VETH_IP = "10.99.58.1";

class PeerConnectionChromiumMdns : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        QUILL_REQUIRE_CAPABILITY(test::netns_available(&why), why);
        host_.emplace();
        dead_end_.emplace();
        link_.emplace(&*host_, std::string(VETH_IP) + "/24", &*dead_end_, "10.99.58.2/24");
        // Chromium gathers only on the default-route interface; the route ends in a namespace with no way on.
        ASSERT_EQ(host_->exec("ip route add default via 10.99.58.2"), 0);
    }

    std::optional<NetNamespace> host_, dead_end_;
    std::optional<VethLink> link_;
};

TEST_F(PeerConnectionChromiumMdns, HiddenHostNamesAreResolvedAndTheChannelWorks) {
    auto session = std::make_unique<Session>();
    SessionOptions options;
    options.netns = &*host_;
    options.mdns_host_names = true;
    options.send_our_candidates = false;
    options.our_address = VETH_IP;
    ASSERT_NO_FATAL_FAILURE(session->connect(options));
    Session& s = *session;
    for (const auto& r : s.peer().reports_of("candidate")) {
        std::istringstream fields(Json::parse(r).value("candidate", ""));
        std::string foundation, component, protocol, priority, address;
        fields >> foundation >> component >> protocol >> priority >> address;
        if (protocol == "udp") {
            EXPECT_TRUE(address.ends_with(".local")) << address << " is not hidden behind a name";
        }
    }

    s.peer().command(Json{{"type", "send-text"}, {"text", "through a name"}}.dump());
    auto text = s.next_message();
    EXPECT_EQ(text.text(), "through a name");
    ASSERT_TRUE(s.runtime().block_on(s.channel().send_text("and back")));
    auto back = s.peer().wait_for_report("message", 0, in(10s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(Json::parse(*back).value("text", ""), "and back");
    // The session (Chromium, our runtime) ends before the namespaces do.
    session.reset();
}

}  // namespace
}  // namespace quill::rtc
