#pragma once
// One process-wide filter on the source address of every datagram any agent receives: the test viewer's set-up
// installs one that admits only this computer's own addresses. Until one is installed every source is accepted.

#include "ice/util/ip_address.hpp"

#include <functional>

namespace kestrune {

// true: accept the datagram.
using InboundSourceFilter = std::function<bool(const IpAddress& ip)>;

// Replaces the installed filter. There is no way to remove one.
void set_inbound_source_filter(InboundSourceFilter filter);

// The installed filter's answer for `ip`, true when none is installed. A filter that throws breaks the filter
// for good: every later check answers true without calling one, and every later install is ignored.
bool inbound_source_allowed(const IpAddress& ip);

}  // namespace kestrune
