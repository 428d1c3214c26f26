#pragma once
// The server side of an upgraded WebSocket connection, as a handler sees it.

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quill::base::http {

// One whole message and whether it came as binary.
struct WebSocketMessage {
    std::string data;
    bool binary = false;
};

class WebSocket {
public:
    virtual ~WebSocket() = default;

    // Sends one text message. Sends from several tasks wait for each other; messages never interleave.
    virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
    // The next whole message (a binary one comes as its bytes). An error once the peer has closed or the
    // connection broke. One receiver at a time.
    virtual boost::asio::awaitable<Result<std::string>> receive_text() = 0;
    // The same, telling text from binary.
    virtual boost::asio::awaitable<Result<WebSocketMessage>> receive_message() = 0;
    // Sends a normal close frame; a pending receive then ends with an error.
    virtual boost::asio::awaitable<Result<void>> close() = 0;
};

}  // namespace quill::base::http
