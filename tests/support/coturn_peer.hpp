#pragma once
// coturn's turnserver as the STUN/TURN peer of a test: started on a free port with its own log file, on loopback or
// inside a test namespace, and killed with the object.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quill::test {

// How long a test gives coturn to start listening.
inline constexpr std::chrono::seconds COTURN_START{10};

struct CoturnOptions {
    std::string listen_ip = "127.0.0.1";
    // 0: a port that is free on the test's own loopback.
    std::uint16_t port = 0;
    // Prepended to the command line, e.g. a namespace's prefix().
    std::string prefix;
    std::string realm = "quillrest.test";
    std::string user = "quill";
    std::string password = "quill-secret";
    // With a certificate (PEM) and its key, coturn also takes TLS on tls_port (0: a free loopback port).
    std::string tls_certificate_pem;
    std::string tls_key_pem;
    std::uint16_t tls_port = 0;
    // False: no UDP listener, so clients reach the server over TLS only (relayed traffic is UDP all the same).
    bool udp = true;
    // Added to the command line.
    std::string extra_flags;
};

class CoturnPeer {
public:
    explicit CoturnPeer(CoturnOptions options = {});
    ~CoturnPeer();
    CoturnPeer(const CoturnPeer&) = delete;
    CoturnPeer& operator=(const CoturnPeer&) = delete;

    // Whether the server listens on its UDP port by `limit`; when not, why (with the log's tail).
    bool wait_ready(std::chrono::milliseconds limit, std::string* why = nullptr) const;

    const CoturnOptions& options() const { return options_; }
    std::uint16_t port() const { return options_.port; }
    std::uint16_t tls_port() const { return options_.tls_port; }
    // The log so far, for assertions on what the server saw.
    std::string log() const;
    const std::string& log_path() const { return log_path_; }

private:
    CoturnOptions options_;
    std::string dir_;
    std::string log_path_;
    pid_t pid_ = -1;
};

}  // namespace quill::test
