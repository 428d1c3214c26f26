#pragma once
// Whether a failure means that the website, or something in front of it, turned this computer away.

#include "base/error.hpp"

#include <string_view>
#include <boost/system/error_code.hpp>

namespace quill::webclient {

// True when the text, its letters A-Z lowered, holds "403", "reset", "forcibly closed", "connection aborted",
// "unexpected eof" or "broken pipe".
bool is_refusal_text(std::string_view text);
// is_refusal_text of the error's message.
bool is_refusal_error(const base::Error& error);

// A socket or TLS failure as this client reports it: the system's own text, except that the ways a peer can cut
// a connection short say so in the words of the refusal test on every system, in any language (Linux calls an
// abort "Software caused connection abort", Windows a broken pipe "The pipe has been ended" and a reset "An
// existing connection was forcibly closed" or the same in the user's language, Asio an early end "End of file",
// Beast "end of stream").
base::Error network_error(const boost::system::error_code& code);

}  // namespace quill::webclient
