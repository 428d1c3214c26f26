#pragma once
// IP addresses and socket addresses as plain values, so that headers of the agent need no socket library. The
// socket code converts them to its own endpoints.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The text of the address parser's one error, shown after "parse addr: ".
inline constexpr std::string_view INVALID_IP_SYNTAX = "invalid IP address syntax";
// The same for a socket address.
inline constexpr std::string_view INVALID_SOCKET_ADDR_SYNTAX = "invalid socket address syntax";

class IpAddress {
public:
    // 0.0.0.0
    IpAddress() = default;
    static IpAddress v4(std::array<std::uint8_t, 4> bytes);
    static IpAddress v6(std::array<std::uint8_t, 16> bytes);

    // Standard text form only: dotted decimal for IPv4, RFC 4291 text (with an embedded IPv4 tail allowed) for IPv6;
    // no zone, no brackets, no surrounding blanks.
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const { return !v6_; }
    bool is_v6() const { return v6_; }
    // IPv4 addresses use the first 4 bytes.
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::array<std::uint8_t, 4> v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

    bool is_unspecified() const;
    bool is_loopback() const;

    // The canonical text: dotted decimal, or IPv6 with the longest run of zero groups compressed (RFC 5952).
    std::string to_string() const;

    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

private:
    bool v6_ = false;
    std::array<std::uint8_t, 16> bytes_{};
};

// An IP and a port. IPv6 addresses carry no flow information and no scope here.
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;

    // "192.0.2.1:3478", "[::1]:3478"
    std::string to_string() const;

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// "192.0.2.1:3478" or "[2001:db8::1]:3478": the IP in its standard text form and a decimal port of at most 65535.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace kestrune
