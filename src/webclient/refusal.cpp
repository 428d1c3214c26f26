#include "webclient/refusal.hpp"

#include "base/text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/errc.hpp>

#include <array>
#include <string>

namespace quill::webclient {

bool is_refusal_text(std::string_view text) {
    const std::string lowered = base::ascii_lowered(text);
    static constexpr std::array<std::string_view, 6> pieces{"403",           "reset",          "forcibly closed",
                                                           "connection aborted", "unexpected eof", "broken pipe"};
    for (std::string_view piece : pieces) {
        if (lowered.find(piece) != std::string::npos) return true;
    }
    return false;
}

bool is_refusal_error(const base::Error& error) { return is_refusal_text(error.message()); }

base::Error network_error(const boost::system::error_code& code) {
    namespace asio_error = boost::asio::error;
    std::string text = code.message();
    using boost::beast::http::error;
    if (code == asio_error::eof || code == boost::asio::ssl::error::stream_truncated ||
        code == error::end_of_stream || code == error::partial_message) {
        return base::Error("unexpected eof: the website closed the connection");
    }
    // Windows words its socket errors in the user's language: a reset is known by its code, not its text.
    if (code == asio_error::connection_reset || code == boost::system::errc::connection_reset) {
        return base::Error("connection reset: " + text);
    }
    if (code == asio_error::connection_aborted) return base::Error("connection aborted: " + text);
    if (code == asio_error::broken_pipe) return base::Error("broken pipe: " + text);
    return base::Error(std::move(text));
}

}  // namespace quill::webclient
