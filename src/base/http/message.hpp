#pragma once
// Plain HTTP request and response records shared by the server, its route table and the handlers. No Beast here:
// the wire format stays inside the server's sources.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::base::http {

// An IP address as text (the canonical form the socket layer prints) and a port.
struct SocketAddress {
    std::string ip;
    std::uint16_t port = 0;
    bool v6 = false;
};

// An IPv4 address whose first byte is 127, or exactly ::1. Mapped IPv4 addresses (::ffff:127.x) do not count:
// the servers listen on IPv4 loopback, so their peers never look like that.
bool is_loopback_address(const SocketAddress& address);

// Header "text": every byte is a tab or lies from space to "~". The guards treat any other value as absent.
bool is_header_text(std::string_view value);

// Whether a value may be written on the wire at all (no CR, LF or NUL, no other control byte but tab).
bool is_valid_header_value(std::string_view value);

// Header fields in the order they came or were added. Names compare without regard to ASCII case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of that name, or nullptr.
    const std::string* find(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // Appends a field, keeping any earlier ones of that name.
    void add(std::string name, std::string value);
    // Removes every field of that name, then appends this one.
    void set(std::string name, std::string value);
    void erase(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// A request as a guard or handler sees it. Guards run before the body is read, so `body` is empty until the
// request has been let through.
struct Request {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the whole request target
    std::string path;    // the target before the first "?", not decoded
    std::string query;   // the target after the first "?", not decoded (empty when there is none)
    Headers headers;
    std::string body;
    // The connection's two ends, attached by the server.
    std::optional<SocketAddress> source;
    std::optional<SocketAddress> local;
    // A well-formed WebSocket upgrade (GET with the upgrade headers, a key and version 13).
    bool websocket_upgrade = false;
};

// Handed over by a WebSocket route; opaque to everyone but the route table and the server.
struct WebSocketUpgrade;

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // Set on the 101 answer of a WebSocket route. A guard that answers with a response of its own drops it, and
    // the connection is then not upgraded.
    std::shared_ptr<WebSocketUpgrade> upgrade;

    // A response with a content type and a body.
    static Response with_body(unsigned status, std::string content_type, std::string body);
    // A response with no body and no headers.
    static Response empty(unsigned status);
};

}  // namespace quill::base::http
