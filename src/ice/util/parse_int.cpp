#include "ice/util/parse_int.hpp"

#include <string>

namespace kestrune {

std::string_view parse_int_error_text(ParseIntError e) {
    switch (e) {
        case ParseIntError::Empty: return "cannot parse integer from empty string";
        case ParseIntError::InvalidDigit: return "invalid digit found in string";
        case ParseIntError::PosOverflow: return "number too large to fit in target type";
    }
    return "invalid digit found in string";
}

IceError to_ice_error(ParseIntError e) {
    const char* kind = e == ParseIntError::Empty ? "Empty" : e == ParseIntError::InvalidDigit ? "InvalidDigit"
                                                                                                : "PosOverflow";
    return IceError(IceErrorKind::ParseInt,
                    WrappedError{std::string(parse_int_error_text(e)), std::string("ParseIntError { kind: ") + kind + " }"});
}

boost::system::result<std::uint64_t, ParseIntError> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return ParseIntError::Empty;
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return ParseIntError::InvalidDigit;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return ParseIntError::InvalidDigit;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return ParseIntError::PosOverflow;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace kestrune
