#pragma once
// The completion token of the agent's awaited socket operations: the error comes back in a tuple, never thrown.
// Only sources that already use Asio include this.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune {

inline constexpr auto AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kestrune
