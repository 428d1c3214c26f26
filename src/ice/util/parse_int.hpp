#pragma once
// Unsigned decimal numbers of the candidate line: digits with an optional leading '+', read left to right, so the
// first fault found decides the error.

#include "ice/ice_error.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <limits>
#include <string_view>

namespace kestrune {

enum class ParseIntError : std::uint8_t { Empty, InvalidDigit, PosOverflow };

// "cannot parse integer from empty string", "invalid digit found in string", "number too large to fit in target
// type".
std::string_view parse_int_error_text(ParseIntError e);

// The variant ParseInt wrapping the error.
IceError to_ice_error(ParseIntError e);

boost::system::result<std::uint64_t, ParseIntError> parse_unsigned(std::string_view text, std::uint64_t max);

template <class T>
Result<T> parse_decimal(std::string_view text) {
    auto r = parse_unsigned(text, std::uint64_t{std::numeric_limits<T>::max()});
    if (!r) return to_ice_error(r.error());
    return static_cast<T>(*r);
}

}  // namespace kestrune
