#pragma once
// The fake website of every test of the website link: the WebSocket /agent and the HTTP API (release manifest,
// download, enroll, kick, revoke, rotate, or any other path), over plain HTTP or TLS with a test CA of its own,
// on IPv4 and IPv6 loopback. A test scripts what it answers and how: whole replies framed by Content-Length, by
// chunks or by the close, exact bytes, a reset, a stall; the upgrade accepted or refused; and any frame, good or
// bad, sent to the program on the open socket. It runs on a thread of its own and records what it was sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::test {

struct FakeWebsiteOptions {
    // TLS with a certificate for localhost, 127.0.0.1 and ::1 from the site's own test CA.
    bool tls = false;
    bool ipv4 = true;   // listen on 127.0.0.1
    bool ipv6 = false;  // listen on ::1 (the same port when both)
};

// What happens to a new connection before anything is read.
enum class OnConnect {
    serve,  // the TLS handshake when there is TLS, then HTTP
    reset,  // closed with a reset
    close,  // closed normally
    stall,  // held open, never read or answered
};

// One scripted HTTP answer.
struct HttpAnswer {
    enum class Framing { content_length, chunked, close };

    unsigned status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Framing framing = Framing::content_length;
    std::size_t chunk_size = 0;  // chunked: bytes per chunk (0: one chunk)
    // Instead of all of the above: exactly these bytes, then the close.
    std::optional<std::string> raw;
    // Send this many bytes of the reply, then hold the connection without sending more.
    std::optional<std::size_t> stall_after;
    // Reset the connection once the request has been read, instead of answering.
    bool reset = false;

    static HttpAnswer json(unsigned status, std::string body);
    static HttpAnswer bytes(std::string raw);
};

// What the site does with an upgrade request on /agent.
struct UpgradeAnswer {
    unsigned status = 101;  // another status: that answer with `body`, then the close
    std::string body;
    bool stall = false;  // read the request and never answer
    bool reset = false;  // read the request and reset the connection
};

// A frame for the program on the open /agent socket.
struct AgentFrame {
    enum class Kind { text, binary, ping, close, raw, reset };
    Kind kind = Kind::text;
    std::string data;  // the message, the ping's payload, or the raw bytes written as they are

    static AgentFrame text(std::string t) { return {Kind::text, std::move(t)}; }
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;
    // The value of the first header of that name (ASCII case ignored), or none.
    std::optional<std::string> header(const std::string& name) const;
};

class FakeWebsite {
public:
    explicit FakeWebsite(FakeWebsiteOptions options = {});
    ~FakeWebsite();
    FakeWebsite(const FakeWebsite&) = delete;
    FakeWebsite& operator=(const FakeWebsite&) = delete;

    std::uint16_t port() const;
    // The site address to save: "https://localhost:<port>" with TLS, "http://127.0.0.1:<port>" without; with
    // IPv6 alone "[::1]" is the host.
    std::string site() const;
    // The PEM of the CA that signed the site's certificate (empty without TLS).
    const std::string& ca_pem() const;

    void set_on_connect(OnConnect what);
    // The answer to `method` on `path` (the request target before any "?"); unscripted requests get a 404.
    void answer(const std::string& method, const std::string& path, HttpAnswer answer);
    void answer_upgrade(UpgradeAnswer answer);

    // Every request read so far, upgrades included, in order.
    std::vector<RecordedRequest> requests() const;
    // Connections accepted so far.
    std::size_t connections() const;

    // Waits up to `limit` for an open /agent socket.
    bool wait_for_agent(std::chrono::milliseconds limit);
    // /agent sockets opened so far; waiting up to `limit` until `count` have opened.
    std::size_t agents() const;
    bool wait_for_agents(std::size_t count, std::chrono::milliseconds limit);
    // The next text the program sent on the newest /agent socket; none when nothing came within `limit` or the
    // socket ended.
    std::optional<std::string> next_agent_text(std::chrono::milliseconds limit);
    // Queues a frame for the newest /agent socket.
    void send_to_agent(AgentFrame frame);
    // Whether the newest /agent socket has ended (the program closed it or it broke), waiting up to `limit`.
    bool wait_agent_closed(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quill::test
