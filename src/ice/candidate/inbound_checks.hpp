#pragma once
// The two checks of an inbound Binding message: its USERNAME, and its MESSAGE-INTEGRITY under the short-term key.

#include "ice/ice_error.hpp"
#include "ice/stun/stun_message.hpp"

#include <string_view>

namespace kestrune {

// USERNAME must read `expected` (the caller passes local ufrag + ":" + remote ufrag).
Result<void> check_inbound_username(const stun::Message& m, std::string_view expected);

// MESSAGE-INTEGRITY must verify under the key (the password's bytes).
Result<void> check_inbound_integrity(const stun::Message& m, stun::ByteView key);

}  // namespace kestrune
