#pragma once
// The website link's timers run on the session clock of base/async, which tests replace.

#include "base/async/session_clock.hpp"

namespace quill::site {

using base::async::next_tick_after;
using base::async::SessionClock;
using base::async::steady_session_clock;

}  // namespace quill::site
