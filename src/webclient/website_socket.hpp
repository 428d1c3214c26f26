#pragma once
// The open WebSocket to the website. Ping frames are answered by the WebSocket layer itself, pong frames are
// dropped, and a close frame from the website ends the stream.

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace quill::webclient {

struct WebsiteMessage {
    bool binary = false;
    std::string data;
};

class WebsiteSocket {
public:
    virtual ~WebsiteSocket() = default;

    // Sends one text frame. Sends from several tasks wait for each other.
    virtual boost::asio::awaitable<base::Result<void>> send_text(std::string text) = 0;
    // The next whole message; none once the website has closed the link. One receiver at a time.
    virtual boost::asio::awaitable<base::Result<std::optional<WebsiteMessage>>> receive() = 0;
    // Sends a normal close frame and waits for the website's.
    virtual boost::asio::awaitable<base::Result<void>> close() = 0;
};

}  // namespace quill::webclient
