// The namespace helpers themselves: two test hosts joined by a veth pair exchange a datagram, and a namespace's
// addresses are not reachable from outside it.

#include "netns.hpp"

#include "support/capability.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quill::test {
namespace {

int udp_socket(const char* ip, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_to(int fd, const char* ip, std::uint16_t port, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(text.size());
}

class NetnsTest : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        QUILL_REQUIRE_CAPABILITY(netns_available(&why), why);
    }
};

TEST_F(NetnsTest, HostsJoinedByVethExchangeDatagrams) {
    NetNamespace left, right;
    VethLink link(&left, "10.99.7.1/24", &right, "10.99.7.2/24");

    int receiver = right.run([] { return udp_socket("10.99.7.2", 40000); });
    ASSERT_GE(receiver, 0);
    int sender = left.run([] { return udp_socket("10.99.7.1", 0); });
    ASSERT_GE(sender, 0);
    // A socket keeps the namespace it was made in, whichever thread uses it later.
    ASSERT_TRUE(send_to(sender, "10.99.7.2", 40000, "hello across"));
    char buffer[64] = {};
    auto n = ::recv(receiver, buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "hello across");
    ::close(sender);
    ::close(receiver);
}

TEST_F(NetnsTest, NamespaceAddressesStayInside) {
    NetNamespace inside;
    EXPECT_EQ(inside.exec("ip addr add 10.99.8.1/32 dev lo"), 0);
    // Our own namespace has no such address to bind.
    EXPECT_LT(udp_socket("10.99.8.1", 0), 0);
    EXPECT_GE(inside.run([] {
        int fd = udp_socket("10.99.8.1", 0);
        if (fd >= 0) ::close(fd);
        return fd;
    }), 0);
}

TEST_F(NetnsTest, HostsFileIsSeenInside) {
    NetNamespace ns;
    ns.write_hosts("10.99.9.9 relay.test\n");
    EXPECT_NE(command_output(ns.prefix() + " getent hosts relay.test").find("10.99.9.9"), std::string::npos);
}

}  // namespace
}  // namespace quill::test
