#include "support/fake_gateway.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace quill::test {

namespace {

constexpr auto POLL_MS = 20;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The value of a header (name in any case), or empty.
std::string header_value(const std::string& headers, const std::string& name) {
    const std::string low = lower(headers);
    const std::size_t at = low.find("\r\n" + lower(name) + ":");
    if (at == std::string::npos) return {};
    const std::size_t start = at + name.size() + 3;
    const std::size_t end = headers.find("\r\n", start);
    std::string value = headers.substr(start, end - start);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

}  // namespace

FakeReply xml_reply(const std::string& body) {
    return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        body.size(), body)};
}

std::string soap_envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
}

FakeReply soap_fault(int code, const std::string& description) {
    const std::string body = soap_envelope(fmt::format(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
        "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode><errorDescription>{}</errorDescription>"
        "</UPnPError></detail></s:Fault>",
        code, description));
    return {fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        body.size(), body)};
}

FakeGateway::FakeGateway(const NetNamespace* ns, std::string ip, bool ssdp) : ip_(std::move(ip)) {
    auto open = [&] {
        in_addr address{};
        if (::inet_pton(AF_INET, ip_.c_str(), &address) != 1) throw std::runtime_error("bad address " + ip_);
        http_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(http_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr = address;
        socklen_t len = sizeof addr;
        if (::bind(http_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(http_fd_, 16) != 0 ||
            ::getsockname(http_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("fake gateway: no HTTP listener on " + ip_);
        http_port_ = ntohs(addr.sin_port);
        if (!ssdp) return;
        ssdp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(1900);
        group.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq membership{};
        ::inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
        membership.imr_interface = address;
        if (::bind(ssdp_fd_, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 ||
            ::setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
            throw std::runtime_error("fake gateway: no SSDP listener");
    };
    if (ns != nullptr) {
        ns->run(open);
    } else {
        if (ssdp) throw std::runtime_error("fake gateway: SSDP only inside a test namespace");
        open();
    }
    handler_ = [](const FakeRequest&) { return FakeReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}; };
    thread_ = std::thread([this] { serve(); });
}

FakeGateway::~FakeGateway() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close_fd(http_fd_);
    close_fd(ssdp_fd_);
}

std::string FakeGateway::base_url() const { return fmt::format("http://{}:{}", ip_, http_port_); }

void FakeGateway::set_ssdp_replies(std::vector<std::string> datagrams) {
    std::lock_guard lock(mutex_);
    ssdp_replies_ = std::move(datagrams);
}

void FakeGateway::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeGateway::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeGateway::serve() {
    while (!stop_) {
        pollfd fds[2] = {{http_fd_, POLLIN, 0}, {ssdp_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, ssdp_fd_ >= 0 ? 2 : 1, POLL_MS);
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serve_connection(fd);
                ::close(fd);
            }
        }
        if (ssdp_fd_ >= 0 && (fds[1].revents & POLLIN)) answer_search();
    }
}

void FakeGateway::answer_search() {
    char datagram[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(ssdp_fd_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || std::string_view(datagram, n).rfind("M-SEARCH", 0) != 0) return;
    ++searches_;
    std::vector<std::string> replies;
    {
        std::lock_guard lock(mutex_);
        replies = ssdp_replies_;
    }
    for (const auto& reply : replies)
        ::sendto(ssdp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

void FakeGateway::serve_connection(int fd) {
    // The request: headers, then Content-Length bytes of body; given up after a while or when stopping.
    std::string arrived;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t header_end = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        if (header_end == std::string::npos) {
            header_end = arrived.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                const std::string length = header_value(arrived.substr(0, header_end + 2), "Content-Length");
                wanted = header_end + 4 + (length.empty() ? 0 : std::stoul(length));
            }
        }
        if (header_end != std::string::npos && arrived.size() >= wanted) break;
        if (stop_ || std::chrono::steady_clock::now() > give_up) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, POLL_MS) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        arrived.append(chunk, n);
    }
    FakeRequest request;
    const std::string head = arrived.substr(0, header_end + 2);
    const std::string request_line = head.substr(0, head.find("\r\n"));
    request.method = request_line.substr(0, request_line.find(' '));
    const std::size_t path_start = request_line.find(' ') + 1;
    request.path = request_line.substr(path_start, request_line.find(' ', path_start) - path_start);
    request.headers = head;
    request.body = arrived.substr(header_end + 4);
    std::string action = header_value(head, "SOAPAction");
    if (const auto hash = action.find('#'); hash != std::string::npos) action = action.substr(hash + 1);
    action.erase(std::remove(action.begin(), action.end(), '"'), action.end());
    request.action = action;

    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    const FakeReply reply = handler(request);

    auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            if (stop_) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, POLL_MS) <= 0) continue;
            if (p.revents & (POLLERR | POLLHUP)) return false;
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return false;
            }
            bytes_sent_ += static_cast<std::size_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    // Whether the client has gone (closed or reset its end).
    auto client_gone = [&] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    };
    if (!send_all(reply.bytes)) return;
    if (reply.mode == FakeReply::Mode::endless) {
        const std::string more(512, 'x');
        while (!stop_ && !client_gone() && send_all(more)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (reply.mode == FakeReply::Mode::silent) {
        while (!stop_ && !client_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace quill::test
