#pragma once
// The agent's mDNS connection (RFC 6762): a UDP socket on port 5353 shared with the computer's other mDNS
// programs, joined to 224.0.0.251 on each IPv4 interface. It resolves ".local" names by asking the group, and,
// when given local names, answers questions for them with this computer's IPv4 addresses.

#include "ice/ice_error.hpp"
#include "ice/mdns/mdns_message.hpp"
#include "ice/util/ip_address.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/session_clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

enum class MulticastDnsMode : std::uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

namespace mdns {

// How long a query waits for an answer before it asks again.
inline constexpr std::chrono::seconds QUERY_INTERVAL{1};

inline constexpr std::string_view CONN_CLOSED_TEXT = "mDNS: connection is closed";
inline constexpr std::string_view QUERY_CANCELED_TEXT = "mDNS: query canceled";

// The first answer to a query: the record, and the address it gives (port 0).
struct QueryAnswer {
    AddressRecord record;
    SocketAddress address;
};

class MdnsConn {
public:
    // Binds `bind_addr` with address reuse, joins the group on each IPv4 interface (at least one join must
    // succeed) and starts reading. `local_names` are the names this connection answers for; the queries ask
    // again on `clock`.
    static MdnsResult<std::shared_ptr<MdnsConn>> start(boost::asio::any_io_executor executor, SocketAddress bind_addr,
                                                       std::vector<std::string> local_names,
                                                       std::shared_ptr<quill::base::async::SessionClock> clock);
    // The last holder's release closes the connection.
    ~MdnsConn();
    MdnsConn(const MdnsConn&) = delete;
    MdnsConn& operator=(const MdnsConn&) = delete;

    // Asks for `name` (A and AAAA) and again every QUERY_INTERVAL until the first answer. Fails with
    // CONN_CLOSED_TEXT when the connection is or becomes closed, QUERY_CANCELED_TEXT when `cancel` fires.
    boost::asio::awaitable<MdnsResult<QueryAnswer>> query(std::string name, quill::base::async::CloseSignal cancel);

    // Ends every query and the reading; later calls do nothing.
    void close();
    bool is_closed() const;
    // The bound address (port 5353 unless told otherwise).
    SocketAddress local_addr() const;

    struct Impl;

private:
    explicit MdnsConn(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace mdns

// No connection for mode Disabled. Otherwise the address text ("0.0.0.0:5353" when empty) must parse as a
// socket address (else ParseIp), and the connection answers for `host_name` in mode QueryAndGather only; a
// failure to start is Mdns. The queries time their asking again on `clock` (the agent's).
Result<std::shared_ptr<mdns::MdnsConn>> ice_mdns_conn_new(boost::asio::any_io_executor executor, MulticastDnsMode mode,
                                                          const std::string& host_name,
                                                          const std::string& address_text,
                                                          std::shared_ptr<quill::base::async::SessionClock> clock);

// A version-4 UUID in lower-case hyphenated form followed by ".local" (42 characters).
std::string ice_mdns_name_new();

}  // namespace kestrune
