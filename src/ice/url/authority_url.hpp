#pragma once
// The part of WHATWG URL parsing that server URLs need: a scheme, "//", an authority (user information, host,
// port), a path that is skipped, a query and a fragment. Hosts follow the rules for schemes the standard does not
// know: an opaque host (case kept, forbidden code points refused) or a bracketed IPv6 literal.

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

struct UrlError {
    UrlError() = default;
    explicit UrlError(std::string t) : text(std::move(t)) {}
    std::string text;  // e.g. "invalid port number"
    friend bool operator==(const UrlError&, const UrlError&) = default;
};

[[noreturn]] void throw_exception_from_error(const UrlError& e, const boost::source_location& loc);

struct AuthorityUrl {
    std::string scheme;               // lower-cased
    std::optional<std::string> host;  // IPv6 literals in brackets, in canonical form
    std::optional<std::uint16_t> port;
    std::optional<std::string> query;  // raw, without '?'
};

boost::system::result<AuthorityUrl, UrlError> parse_authority_url(std::string_view text);

// application/x-www-form-urlencoded: pairs split at '&', name and value at the first '=', '+' and percent escapes
// decoded; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace kestrune
