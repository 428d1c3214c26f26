#pragma once
// A burst of binary messages numbered as the test pages' burst check expects ("expect-burst"): each message's
// first four bytes are its index, big-endian, and byte j after them is (index + j) mod 256. Every send waits for
// room in the association's buffer.

#include "rtc/peer_connection.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quill::test {

inline boost::asio::awaitable<base::Result<void>> send_numbered_burst(std::shared_ptr<rtc::DataChannel> channel,
                                                                     std::size_t count, std::size_t size) {
    std::vector<std::uint8_t> m(size);
    for (std::uint32_t i = 0; i < count; ++i) {
        m[0] = static_cast<std::uint8_t>(i >> 24);
        m[1] = static_cast<std::uint8_t>(i >> 16);
        m[2] = static_cast<std::uint8_t>(i >> 8);
        m[3] = static_cast<std::uint8_t>(i);
        for (std::size_t j = 4; j < m.size(); ++j) m[j] = static_cast<std::uint8_t>(i + j);
        auto sent = co_await channel->send_binary(m);
        if (!sent) co_return sent;
    }
    co_return base::Result<void>{};
}

}  // namespace quill::test
