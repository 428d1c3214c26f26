#include "peer/test_viewer.hpp"

#include "ice/agent/inbound_source_filter.hpp"
#include "ice/net/network.hpp"

#include "base/output.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quill::peer {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

bool is_loopback(const address& a) { return a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a == asio::ip::address_v6::loopback(); }

bool is_private_v4(const asio::ip::address_v4::bytes_type& b) {
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

address to_asio(const kestrune::IpAddress& ip) {
    if (ip.is_v4()) return asio::ip::address_v4(ip.v4_bytes());
    return asio::ip::address_v6(ip.bytes());
}

}  // namespace

bool is_private_address(const address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return b[0] == 127 || is_private_v4(b);
    }
    const auto b = a.to_v6().to_bytes();
    return a == asio::ip::address_v6::loopback() || b[0] == 0xfc || b[0] == 0xfd;
}

bool is_private_address(const kestrune::IpAddress& ip) { return is_private_address(to_asio(ip)); }

// The UDP socket report_lan_bind keeps open on the LAN address. It lives on a context of its own that never runs:
// nothing is ever read from it.
struct TestViewerAddresses::LanProbe {
    asio::io_context io;
    std::optional<asio::ip::udp::socket> socket;
};

TestViewerAddresses::TestViewerAddresses() = default;
TestViewerAddresses::~TestViewerAddresses() = default;

std::shared_ptr<const LocalAddressSet> TestViewerAddresses::local_address_set() const {
    std::lock_guard guard(lock_);
    return set_;
}

void TestViewerAddresses::store_local_addresses(LocalAddressSet addresses) {
    addresses.insert(asio::ip::address_v4::loopback());
    addresses.insert(asio::ip::address_v6::loopback());
    auto stored = std::make_shared<const LocalAddressSet>(std::move(addresses));
    {
        std::lock_guard guard(lock_);
        set_ = std::move(stored);
    }
    kestrune::set_inbound_source_filter([held = weak_from_this()](const kestrune::IpAddress& source) {
        const auto owner = held.lock();
        return !owner || owner->test_viewer_packet_hook(source);
    });
}

bool is_local_address(bool check, const address& a, const LocalAddressSet* set) {
    if (!check) return true;
    if (is_loopback(a)) return true;
    if (set == nullptr || set->empty()) return false;
    return set->contains(a);
}

SourceVerdict filter_packet_source(const address& source, const LocalAddressSet* set, SourceDropLog& log,
                                   SteadyTime now) {
    if (is_loopback(source)) return {true, std::nullopt};
    if (set != nullptr && set->contains(source)) return {true, std::nullopt};
    if (log.last && log.last->first == source && now - log.last->second < std::chrono::seconds(1)) {
        return {false, std::nullopt};
    }
    log.last = std::make_pair(source, now);
    return {false, "Quillrest test viewer: dropped a packet from " + source.to_string()};
}

namespace {

// Both callers: the stored set's verdict, its line printed under the lock so lines keep the decisions' order.
bool filter_with_stored_set(const address& source, const LocalAddressSet& set) {
    std::lock_guard guard(SOURCE_DROP_LOG.lock);
    auto verdict = filter_packet_source(source, &set, SOURCE_DROP_LOG.value, std::chrono::steady_clock::now());
    if (verdict.line) base::err_line(*verdict.line);
    return verdict.pass;
}

}  // namespace

bool TestViewerAddresses::allow_source_address(const std::optional<address>& source) const {
    const auto set = local_address_set();
    if (!set) return true;
    if (!source) return false;
    return filter_with_stored_set(*source, *set);
}

bool TestViewerAddresses::test_viewer_packet_hook(const kestrune::IpAddress& source) const {
    const auto set = local_address_set();
    if (!set) return true;
    return filter_with_stored_set(to_asio(source), *set);
}

asio::awaitable<LocalAddressSet> local_interface_addresses() {
    auto network = kestrune::make_os_network(co_await asio::this_coro::executor);
    const std::vector<kestrune::NetworkType> types{kestrune::NetworkType::Udp4, kestrune::NetworkType::Udp6};
    const auto found = co_await kestrune::ice_local_interfaces(*network, {}, {}, types);
    LocalAddressSet out;
    for (const auto& ip : found) {
        if (!ip.is_unspecified()) out.insert(to_asio(ip));
    }
    out.insert(asio::ip::address_v4::loopback());
    out.insert(asio::ip::address_v6::loopback());
    co_return out;
}

void TestViewerAddresses::report_lan_bind(const std::vector<address>& addresses) {
    std::optional<asio::ip::address_v4> lan;
    for (const auto& a : addresses) {
        if (a.is_v4() && is_private_v4(a.to_v4().to_bytes())) {
            lan = a.to_v4();
            break;
        }
    }
    if (!lan) {
        base::err_line("Quillrest test viewer: this computer has no private LAN address");
        return;
    }
    std::lock_guard guard(probe_lock_);
    if (!lan_probe_) lan_probe_ = std::make_unique<LanProbe>();
    auto& probe = *lan_probe_;
    asio::ip::udp::socket socket(probe.io);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(*lan, 0), ec);
    if (ec) {
        base::err_line("Quillrest test viewer: could not bind " + lan->to_string() + " (" + ec.message() + ")");
        return;
    }
    std::string bound = lan->to_string();
    if (auto local = socket.local_endpoint(ec); !ec) bound += ":" + std::to_string(local.port());
    base::err_line("Quillrest test viewer: ICE UDP sockets bind on this computer (" + bound + ")");
    probe.socket.reset();
    probe.socket.emplace(std::move(socket));
}

asio::awaitable<void> address_watch_loop(std::shared_ptr<TestViewerAddresses> addresses) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::seconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        auto listed = co_await local_interface_addresses();
        addresses->store_local_addresses(std::move(listed));
    }
}

}  // namespace quill::peer
