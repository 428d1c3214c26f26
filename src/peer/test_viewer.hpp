#pragma once
// The test viewer's confinement to this computer. A test copy serves a viewer page in a browser on this computer;
// its sessions may only take traffic from this computer's own addresses: the address set below, the source filter
// that the ICE agent's packet hook and the local page's guard share (with one drop log, so a flood of one address
// prints one line a second), and the interface filter of the session's ICE sockets.
//
// Outside a test copy nothing here is ever filled: every source passes.

#include "peer/candidate_policy.hpp"

#include "ice/util/ip_address.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::peer {

using SteadyTime = std::chrono::steady_clock::time_point;

// IPv4 127/8, 10/8, 172.16/12, 192.168/16; IPv6 ::1 and fc00::/7.
bool is_private_address(const boost::asio::ip::address& address);
bool is_private_address(const kestrune::IpAddress& address);

// With `check` false: true. Loopback (127/8, ::1): true. Otherwise whether the (non-null, non-empty) set holds it.
bool is_local_address(bool check, const boost::asio::ip::address& address, const LocalAddressSet* set);

// The last dropped source that was logged, and when.
struct SourceDropLog {
    std::optional<std::pair<boost::asio::ip::address, SteadyTime>> last;
};
struct SourceDropSlot {
    std::mutex lock;
    SourceDropLog value;
};
inline SourceDropSlot SOURCE_DROP_LOG;

struct SourceVerdict {
    bool pass = false;
    std::optional<std::string> line;  // to print, at most one
};
// Loopback and members of the set pass; a drop gives its line unless the same address was logged less than a
// second before. Called with SOURCE_DROP_LOG's lock held.
SourceVerdict filter_packet_source(const boost::asio::ip::address& source, const LocalAddressSet* set,
                                   SourceDropLog& log, SteadyTime now);

// This computer's addresses as the test viewer keeps them, and the socket it holds open on the LAN address. The
// program makes one and hands it to the page's guard, the peer sessions and the address watch; tests make their
// own. Made by std::make_shared: the ICE agent's packet hook holds it weakly, and passes every source once it is
// gone.
class TestViewerAddresses : public std::enable_shared_from_this<TestViewerAddresses> {
public:
    TestViewerAddresses();
    ~TestViewerAddresses();
    TestViewerAddresses(const TestViewerAddresses&) = delete;
    TestViewerAddresses& operator=(const TestViewerAddresses&) = delete;

    // The stored set (with 127.0.0.1 and ::1 in it), or null while none is stored. A stored set never changes; a
    // refresh stores a new one and readers keep the one they took.
    std::shared_ptr<const LocalAddressSet> local_address_set() const;
    // Adds the two loopback addresses, stores the set and installs the packet hook into the ICE agent.
    void store_local_addresses(LocalAddressSet addresses);

    // The local page's check of a connection's source: true while no set is stored; false with no address;
    // otherwise the filter's verdict, its line printed under the drop log's lock.
    bool allow_source_address(const std::optional<boost::asio::ip::address>& source) const;
    // The ICE agent's check of every received datagram, the same way.
    bool test_viewer_packet_hook(const kestrune::IpAddress& source) const;

    // Takes the first private LAN IPv4 address (127 not taken) of `addresses`, in their order, binds a UDP socket
    // on it and keeps it open; prints what it found or why it could not.
    void report_lan_bind(const std::vector<boost::asio::ip::address>& addresses);

private:
    struct LanProbe;

    mutable std::mutex lock_;
    std::shared_ptr<const LocalAddressSet> set_;
    std::mutex probe_lock_;
    std::unique_ptr<LanProbe> lan_probe_;  // made by the first report
};

// The agent's usable local addresses (loopback left out by the listing), without unspecified ones, with 127.0.0.1
// and ::1 added.
boost::asio::awaitable<LocalAddressSet> local_interface_addresses();

// Every 5 s: the local interface addresses become the stored set of `addresses`. Never ends.
boost::asio::awaitable<void> address_watch_loop(std::shared_ptr<TestViewerAddresses> addresses);

}  // namespace quill::peer
