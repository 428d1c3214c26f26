// The Chromium peer harness on its own, with no ICE agent of ours: the page gathers and reports, takes an answer
// whose candidate is a plain UDP socket of the test, and Chromium's connectivity checks arrive there carrying the
// credentials the test gave. Inside a namespace with a veth default route Chromium gathers that address, or hides
// it behind an mDNS name when asked.

#include "support/capability.hpp"
#include "support/chromium_peer.hpp"
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* our_ufrag = "qtst";
constexpr const char* our_pwd = "quillrest-test-password-0123";


struct CandidateFields {
    std::string protocol;
    std::string address;
    int port = 0;
    std::string type;
};

// "candidate:<foundation> <component> <protocol> <priority> <address> <port> typ <type> ..."
std::optional<CandidateFields> parse_candidate(const std::string& line) {
    std::istringstream in(line);
    std::string foundation, component, priority, typ;
    CandidateFields c;
    if (!(in >> foundation >> component >> c.protocol >> priority >> c.address >> c.port >> typ >> c.type)) {
        return std::nullopt;
    }
    if (!foundation.starts_with("candidate:") || typ != "typ") return std::nullopt;
    return c;
}

// A UDP socket that hears what Chromium sends to a candidate but never answers it.
class SilentCandidate {
public:
    explicit SilentCandidate(const std::string& ip) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        timeval tv{10, 0};  // a check that never comes fails the test instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        line_ = "candidate:1 1 udp 2130706431 " + ip + " " + std::to_string(ntohs(a.sin_port)) + " typ host";
    }
    ~SilentCandidate() { ::close(fd_); }
    SilentCandidate(const SilentCandidate&) = delete;
    SilentCandidate& operator=(const SilentCandidate&) = delete;

    // Empty when the address could not be bound.
    const std::string& line() const { return line_; }

    // The USERNAME of the next STUN Binding request that arrives; empty on time-out or anything else.
    std::string next_check_username() const {
        unsigned char b[1500];
        auto n = ::recv(fd_, b, sizeof b, 0);
        if (n < 20) return {};
        auto u16 = [&b](std::size_t at) { return static_cast<std::size_t>(b[at] << 8 | b[at + 1]); };
        const bool binding_request = u16(0) == 0x0001 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42;
        if (!binding_request) return {};
        const std::size_t end = std::min<std::size_t>(20 + u16(2), static_cast<std::size_t>(n));
        for (std::size_t at = 20; at + 4 <= end;) {
            const std::size_t type = u16(at), length = u16(at + 2);
            if (at + 4 + length > end) break;
            if (type == 0x0006) return std::string(reinterpret_cast<char*>(b + at + 4), length);
            at += 4 + (length + 3) / 4 * 4;
        }
        return {};
    }

private:
    int fd_ = -1;
    std::string line_;
};

std::uint32_t crc32(const unsigned char* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// The least an answering ICE agent must do for Chromium to select a pair: answer every Binding request with a
// success that carries the sender's address, signed with our password. It never checks on its own, so any pair
// Chromium selects is one Chromium nominated.
class BindingResponder {
public:
    explicit BindingResponder(const std::string& ip) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        timeval tv{0, 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        line_ = "candidate:1 1 udp 2130706431 " + ip + " " + std::to_string(port_) + " typ host";
        thread_ = std::thread([this] { serve(); });
    }
    ~BindingResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    BindingResponder(const BindingResponder&) = delete;
    BindingResponder& operator=(const BindingResponder&) = delete;

    const std::string& line() const { return line_; }
    int port() const { return port_; }
    bool saw_use_candidate() const { return use_candidate_; }

private:
    void serve() {
        unsigned char in[1500];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            auto n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;
            for (std::size_t at = 20; at + 4 <= static_cast<std::size_t>(n);) {
                const std::size_t type = in[at] << 8 | in[at + 1], length = in[at + 2] << 8 | in[at + 3];
                if (type == 0x0025) use_candidate_ = true;
                at += 4 + (length + 3) / 4 * 4;
            }
            std::vector<unsigned char> out = {0x01, 0x01, 0, 0};
            out.insert(out.end(), in + 4, in + 20);  // cookie and transaction id
            // XOR-MAPPED-ADDRESS
            const std::uint16_t port = ntohs(from.sin_port) ^ 0x2112;
            std::uint32_t address = ntohl(from.sin_addr.s_addr) ^ 0x2112A442;
            out.insert(out.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<unsigned char>(port >> 8),
                                   static_cast<unsigned char>(port)});
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(address >> shift));
            auto set_length = [&out](std::size_t body) {
                out[2] = static_cast<unsigned char>(body >> 8);
                out[3] = static_cast<unsigned char>(body);
            };
            // MESSAGE-INTEGRITY over everything before it, the length already counting it.
            set_length(out.size() - 20 + 24);
            unsigned char mac[20];
            unsigned int mac_len = 0;
            ::HMAC(EVP_sha1(), our_pwd, static_cast<int>(std::strlen(our_pwd)), out.data(), out.size(), mac, &mac_len);
            out.insert(out.end(), {0x00, 0x08, 0x00, 0x14});
            out.insert(out.end(), mac, mac + 20);
            // FINGERPRINT likewise.
            set_length(out.size() - 20 + 8);
            const std::uint32_t fingerprint = crc32(out.data(), out.size()) ^ 0x5354554E;
            out.insert(out.end(), {0x80, 0x28, 0x00, 0x04});
            for (int shift = 24; shift >= 0; shift -= 8) {
                out.push_back(static_cast<unsigned char>(fingerprint >> shift));
            }
            ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::string line_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> use_candidate_{false};
    std::thread thread_;
};

std::vector<CandidateFields> host_candidates(const std::vector<std::string>& lines) {
    std::vector<CandidateFields> out;
    for (const auto& line : lines) {
        auto c = parse_candidate(line);
        EXPECT_TRUE(c.has_value()) << "unreadable candidate: " << line;
        if (c && c->type == "host") out.push_back(*c);
    }
    return out;
}

std::string first_ipv4_udp(const std::vector<CandidateFields>& candidates) {
    for (const auto& c : candidates) {
        if (c.protocol == "udp" && c.address.find(':') == std::string::npos) return c.address;
    }
    return {};
}

// Answers with the silent candidate, then checks that Chromium starts checking it with our credentials.
void expect_checks_towards(ChromiumPeer& peer, const IceCredentials& theirs, const SilentCandidate& candidate) {
    ASSERT_FALSE(candidate.line().empty());
    peer.answer(our_ufrag, our_pwd, {candidate.line()});
    peer.end_of_remote_candidates();
    auto checking = peer.wait_for_ice_state("checking", in(20s));
    ASSERT_TRUE(checking) << checking.error().message();
    // The remote ufrag comes first: the page really put ours into the answer.
    EXPECT_EQ(candidate.next_check_username(), std::string(our_ufrag) + ":" + theirs.ufrag);
    EXPECT_TRUE(peer.page_errors().empty()) << peer.page_errors().front();
    EXPECT_FALSE(peer.selected_pair().has_value());
}

TEST(ChromiumPeer, GathersPlainHostAddressesAndChecksTheAnswersCandidate) {
    auto started = ChromiumPeer::start();
    ASSERT_TRUE(started) << started.error().message();
    ChromiumPeer& peer = **started;

    auto credentials = peer.wait_for_credentials(in(30s));
    ASSERT_TRUE(credentials) << credentials.error().message();
    EXPECT_GE(credentials->ufrag.size(), 4u);
    EXPECT_GE(credentials->pwd.size(), 22u);

    auto lines = peer.wait_for_end_of_candidates(in(30s));
    ASSERT_TRUE(lines) << lines.error().message();
    auto hosts = host_candidates(*lines);
    ASSERT_FALSE(hosts.empty()) << "no host candidate";
    for (const auto& c : hosts) {
        EXPECT_FALSE(c.address.ends_with(".local")) << "mDNS names were to be off: " << c.address;
        EXPECT_NE(c.address, "127.0.0.1");
        EXPECT_NE(c.address, "::1");
    }
    ASSERT_TRUE(peer.time_to_first_candidate().has_value());
    std::cout << "Chromium start to first candidate: " << peer.time_to_first_candidate()->count() << " ms\n";
    testing::Test::RecordProperty("start_to_first_candidate_ms",
                                  static_cast<int>(peer.time_to_first_candidate()->count()));

    // Chromium's own address is one of ours, so the checks stay on this machine.
    const std::string address = first_ipv4_udp(hosts);
    ASSERT_FALSE(address.empty()) << "no IPv4 host candidate";
    SilentCandidate silent(address);
    expect_checks_towards(peer, *credentials, silent);
}

TEST(ChromiumPeer, ReachesConnectedAndReportsTheNominatedPair) {
    auto started = ChromiumPeer::start();
    ASSERT_TRUE(started) << started.error().message();
    ChromiumPeer& peer = **started;

    auto lines = peer.wait_for_candidates(1, in(30s));
    ASSERT_TRUE(lines) << lines.error().message();
    // Wait for the IPv4 one; the order in which the families come is Chromium's.
    auto ended = peer.wait_for_end_of_candidates(in(30s));
    ASSERT_TRUE(ended) << ended.error().message();
    const std::string address = first_ipv4_udp(host_candidates(*ended));
    ASSERT_FALSE(address.empty());

    BindingResponder responder(address);
    ASSERT_FALSE(responder.line().empty());
    peer.answer(our_ufrag, our_pwd);
    // Trickled after the answer, as an agent that gathers late would.
    peer.add_remote_candidate("a=" + responder.line() + "\r\n");

    auto connected = peer.wait_for_ice_state("connected", in(20s));
    ASSERT_TRUE(connected) << connected.error().message();
    auto pair = peer.wait_for_selected_pair(in(20s));
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_EQ(pair->local.address, address);
    EXPECT_EQ(pair->local.type, "host");
    EXPECT_EQ(pair->remote.address, address);
    EXPECT_EQ(pair->remote.port, responder.port());
    EXPECT_EQ(pair->remote.protocol, "udp");
    EXPECT_TRUE(responder.saw_use_candidate()) << "Chromium did not nominate as the controlling agent";

    auto states = peer.ice_states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], "checking");
    EXPECT_EQ(states[1], "connected");
    EXPECT_TRUE(peer.page_errors().empty()) << peer.page_errors().front();
}

TEST(ChromiumPeer, ABrowserThatEndsEndsTheWaitWithItsLog) {
    ChromiumPeerOptions options;
    options.extra_flags = {"--version"};  // prints and exits without loading the page
    auto started = ChromiumPeer::start(options);
    ASSERT_TRUE(started) << started.error().message();
    const auto asked = std::chrono::steady_clock::now();
    auto credentials = (*started)->wait_for_credentials(asked + 60s);
    ASSERT_FALSE(credentials);
    EXPECT_NE(credentials.error().message().find("Chromium ended"), std::string::npos) << credentials.error().message();
    EXPECT_NE(credentials.error().message().find((*started)->log_path()), std::string::npos);
    EXPECT_NE((*started)->log().find("Chromium"), std::string::npos) << "its output did not reach the log";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "the wait ran on after the browser had ended";
}

class ChromiumPeerInNamespace : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        QUILL_REQUIRE_CAPABILITY(netns_available(&why), why);
        host_.emplace();
        dead_end_.emplace();
        link_.emplace(&*host_, "10.99.41.1/24", &*dead_end_, "10.99.41.2/24");
        // The default route is what makes Chromium gather the veth address; it ends in a namespace with no way on.
        ASSERT_EQ(host_->exec("ip route add default via 10.99.41.2"), 0);
    }

    std::optional<NetNamespace> host_, dead_end_;
    std::optional<VethLink> link_;
};

TEST_F(ChromiumPeerInNamespace, GathersTheVethAddressAndChecksThere) {
    ChromiumPeerOptions options;
    options.netns = &*host_;
    auto started = ChromiumPeer::start(options);
    ASSERT_TRUE(started) << started.error().message();
    ChromiumPeer& peer = **started;

    auto credentials = peer.wait_for_credentials(in(30s));
    ASSERT_TRUE(credentials) << credentials.error().message();
    auto lines = peer.wait_for_end_of_candidates(in(30s));
    ASSERT_TRUE(lines) << lines.error().message();
    auto hosts = host_candidates(*lines);
    ASSERT_EQ(first_ipv4_udp(hosts), "10.99.41.1");
    std::cout << "Chromium start to first candidate in a namespace: " << peer.time_to_first_candidate()->count()
              << " ms\n";

    auto silent = host_->run([] { return std::make_unique<SilentCandidate>("10.99.41.1"); });
    expect_checks_towards(peer, *credentials, *silent);
}

TEST_F(ChromiumPeerInNamespace, HidesHostAddressesBehindMdnsNamesWhenAsked) {
    ChromiumPeerOptions options;
    options.netns = &*host_;
    options.mdns_host_names = true;
    auto started = ChromiumPeer::start(options);
    ASSERT_TRUE(started) << started.error().message();

    auto lines = (*started)->wait_for_end_of_candidates(in(30s));
    ASSERT_TRUE(lines) << lines.error().message();
    auto hosts = host_candidates(*lines);
    ASSERT_FALSE(hosts.empty());
    for (const auto& c : hosts) EXPECT_TRUE(c.address.ends_with(".local")) << c.address;
}

}  // namespace
}  // namespace quill::test
