#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace quill::test {
namespace {

// The lowest port of the kernel's ephemeral range (32768 when it cannot be read).
unsigned ephemeral_low() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    if (range >> low >> high && low > 12000) return low;
    return 32768;
}

bool binds(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::uint16_t free_port(int type) {
    // 18740 to 18759 are the product's own ports (its page, a test copy's default): kept clear.
    const unsigned low = 10000, high = ephemeral_low() - 1;
    std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<unsigned> pick(low, high);
    for (int tries = 0; tries < 200; ++tries) {
        const auto port = static_cast<std::uint16_t>(pick(draw));
        if (port >= 18740 && port < 18760) continue;
        if (binds(type, port)) return port;
    }
    throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace quill::test
