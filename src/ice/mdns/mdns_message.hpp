#pragma once
// Multicast DNS messages (RFC 6762 on the DNS format of RFC 1035), as far as resolving a peer's ".local" name
// needs: a query for A and AAAA records, and the A and AAAA records of any message that comes back.

#include "base/bytes.hpp"
#include "ice/ice_error.hpp"
#include "ice/util/ip_address.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::mdns {

using quill::base::ByteView;

inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr std::string_view MDNS_GROUP_V4 = "224.0.0.251";

namespace rr_type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t AAAA = 28;
}  // namespace rr_type

inline constexpr std::uint16_t CLASS_IN = 1;
// In a question, the top bit of the class asks for a unicast answer; in a record it is the cache-flush bit.
inline constexpr std::uint16_t CLASS_TOP_BIT = 0x8000;

struct MdnsError {
    std::string text;
    friend bool operator==(const MdnsError&, const MdnsError&) = default;
};

[[noreturn]] void throw_exception_from_error(const MdnsError& e, const boost::source_location& loc);

template <class T>
using MdnsResult = boost::system::result<T, MdnsError>;

// The agent's form: the variant Mdns wrapping it.
IceError to_ice_error(const MdnsError& e);

// A query (id 0, no flags) with one question per type for the name, class IN. The agent takes its answers from
// multicast, so it leaves unicast_response false; the flag is for a querier that wants answers on its own port.
MdnsResult<std::vector<std::uint8_t>> build_query(std::string_view name, const std::vector<std::uint16_t>& types,
                                                  bool unicast_response = false);

// An authoritative response (id 0) with one A or AAAA record per address for the name, class IN with the
// cache-flush bit, as a responder sends it for a name it owns.
MdnsResult<std::vector<std::uint8_t>> build_response(std::string_view name, const std::vector<IpAddress>& addresses,
                                                     std::uint32_t ttl);

struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;  // with the unicast-response bit
};

// An A or AAAA record, from any section of a message.
struct AddressRecord {
    std::string name;
    IpAddress address;
    std::uint32_t ttl = 0;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    bool is_response() const { return (flags & 0x8000) != 0; }
    std::vector<Question> questions;
    std::vector<AddressRecord> addresses;
};

// Reads a whole message. Names may be compressed; records of other types are skipped. Anything malformed (a
// truncated section, a pointer that does not point backwards, a name past 255 bytes, an A record that is not 4
// bytes) is an error.
MdnsResult<Message> parse_message(ByteView bytes);

// DNS names compare without regard to ASCII case, and a trailing dot does not count.
bool names_equal(std::string_view a, std::string_view b);

}  // namespace kestrune::mdns
