#pragma once
// The main run: reads how this copy runs, loads the sign-in state, starts every service in a fixed order, waits
// for sign-in when needed and becomes the website connect loop. It ends only with an error.

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace quill::app {

boost::asio::awaitable<base::Result<void>> run_public_mode();

}  // namespace quill::app
