#pragma once
// A loopback HTTPS server with a certificate of the test CA, answering each path with scripted raw bytes and
// ending each connection as scripted: with TLS's closing alert, abruptly, or not at all until it is destroyed.

#include "support/test_ca.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quill::video::testing_support {

struct Answer {
    enum class End { close_notify, abrupt, hold };
    std::string bytes;
    End end = End::close_notify;
};

class HttpsTestServer {
public:
    // Listens on 127.0.0.1 at the port (0: any free one), in the network namespace of the calling thread.
    explicit HttpsTestServer(const test::IssuedCertificate& certificate, std::uint16_t port = 0);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const;
    // The answer to a path; a path without one gets a 404.
    void answer(const std::string& path, Answer answer);
    // The request heads seen so far, in order.
    std::vector<std::string> requests() const;
    // Closes the connections held open, without TLS's closing alert.
    void drop_held();
    // Waits until at least n requests were seen.
    void wait_for_requests(std::size_t n) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A raw 200 reply with a length.
std::string ok_reply(const std::string& body);

}  // namespace quill::video::testing_support
