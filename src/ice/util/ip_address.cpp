#include "ice/util/ip_address.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace kestrune {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
    IpAddress a;
    std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
    return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
    IpAddress a;
    a.v6_ = true;
    a.bytes_ = bytes;
    return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // The platform parsers accept a zone after '%' and, on some systems, shorthand IPv4 forms; neither is an
    // address in standard text form.
    if (text.empty() || text.size() > 45) return std::nullopt;
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                        c == ':';
        if (!ok) return std::nullopt;
    }
    boost::system::error_code ec;
    const std::string owned(text);
    if (owned.find(':') == std::string::npos) {
        if (std::count(owned.begin(), owned.end(), '.') != 3) return std::nullopt;
        const auto v4 = boost::asio::ip::make_address_v4(owned, ec);
        if (ec) return std::nullopt;
        return IpAddress::v4(v4.to_bytes());
    }
    const auto v6 = boost::asio::ip::make_address_v6(owned, ec);
    if (ec) return std::nullopt;
    return IpAddress::v6(v6.to_bytes());
}

bool IpAddress::is_unspecified() const {
    const std::size_t n = v6_ ? 16 : 4;
    return std::all_of(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; });
}

bool IpAddress::is_loopback() const {
    if (!v6_) return bytes_[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (bytes_[i] != 0) return false;
    return bytes_[15] == 1;
}

std::string IpAddress::to_string() const {
    if (!v6_) return boost::asio::ip::address_v4(v4_bytes()).to_string();
    return boost::asio::ip::address_v6(bytes_).to_string();
}

std::string SocketAddress::to_string() const {
    std::string out;
    if (ip.is_v6()) out += '[';
    out += ip.to_string();
    if (ip.is_v6()) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    auto ip = IpAddress::parse(host);
    // IPv6 needs its brackets, IPv4 must not have them.
    if (!ip || ip->is_v6() != bracketed) return std::nullopt;
    return SocketAddress{*ip, static_cast<std::uint16_t>(port)};
}

}  // namespace kestrune
