#pragma once
// How an attempt to reach the website failed: no address of the family asked for, a refusal (the website or
// something in front of it turned this computer away), or any other failure with its error.

#include "base/error.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <utility>

namespace quill::webclient {

// The address family of one attempt.
enum class Family : std::uint8_t { ipv4 = 0, ipv6 = 1 };

struct WebsiteConnectError {
    enum class Kind { no_address, refused, other };

    static WebsiteConnectError no_address() { return {Kind::no_address, {}}; }
    static WebsiteConnectError refused() { return {Kind::refused, {}}; }
    static WebsiteConnectError other(base::Error error) { return {Kind::other, std::move(error)}; }

    Kind kind;
    // Set for `other` only; its message is what the caller prints.
    base::Error error;
};

// Found by boost::system::result when value() is called on an error; the program never does that on purpose.
[[noreturn]] void throw_exception_from_error(const WebsiteConnectError& e, const boost::source_location& loc);

template <class T>
using ConnectResult = boost::system::result<T, WebsiteConnectError>;

}  // namespace quill::webclient
