#pragma once
// A scripted UPnP gateway for the router client's edge cases: it answers SSDP searches with the datagrams the test
// gives and HTTP requests with whatever the test's handler returns, including replies that never end, never come
// or are far too long. Its sockets live in the namespace it is made for; SSDP only ever runs inside one.

#include "support/netns.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quill::test {

struct FakeRequest {
    std::string method;
    std::string path;
    std::string action;  // the SOAPAction's name after "#" ("AddPortMapping"), empty without one
    std::string headers;
    std::string body;
};

struct FakeReply {
    enum class Mode {
        whole,     // send `bytes`, then close
        endless,   // send `bytes`, then more text every 10 ms until the client goes
        silent,    // send nothing and keep the connection open until the client goes
    };
    std::string bytes;
    Mode mode = Mode::whole;
};

// An HTTP reply "200 OK" with a text/xml body.
FakeReply xml_reply(const std::string& body);
// A SOAP envelope around `inner`.
std::string soap_envelope(const std::string& inner);
// A SOAP Fault reply (status 500) with a UPnP error code.
FakeReply soap_fault(int code, const std::string& description);

class FakeGateway {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    // Listens for HTTP on `ip` (a free port) and, when `ssdp`, for SSDP searches on port 1900 with membership of
    // 239.255.255.250 on the interface of `ip`. `ns` null: the test's own namespace (loopback only, no SSDP).
    FakeGateway(const NetNamespace* ns, std::string ip, bool ssdp);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // "http://ip:port"
    std::string base_url() const;
    std::uint16_t http_port() const { return http_port_; }

    // The datagrams sent back, in order, to each search; none by default.
    void set_ssdp_replies(std::vector<std::string> datagrams);
    void set_handler(Handler handler);

    std::vector<FakeRequest> requests() const;
    int searches() const { return searches_.load(); }
    // Bytes sent to clients so far (long replies included).
    std::size_t bytes_sent() const { return bytes_sent_.load(); }

private:
    void serve();
    void serve_connection(int fd);
    void answer_search();

    std::string ip_;
    int http_fd_ = -1;
    int ssdp_fd_ = -1;
    std::uint16_t http_port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> ssdp_replies_;
    Handler handler_;
    std::vector<FakeRequest> requests_;
    std::atomic<int> searches_{0};
    std::atomic<std::size_t> bytes_sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quill::test
