#include "ice/candidate/inbound_checks.hpp"

#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_integrity.hpp"

#include <fmt/format.h>

namespace kestrune {

Result<void> check_inbound_username(const stun::Message& m, std::string_view expected) {
    auto username = stun::get_username(m);
    if (!username) return stun::to_ice_error(username.error());
    if (*username != expected)
        return IceError::other(fmt::format("ErrMismatchUsername expected({}) actual({})", expected, *username));
    return {};
}

Result<void> check_inbound_integrity(const stun::Message& m, stun::ByteView key) {
    auto checked = stun::check_message_integrity(m, key);
    if (!checked) return stun::to_ice_error(checked.error());
    return {};
}

}  // namespace kestrune
