#pragma once
// A first-in first-out queue of whole datagrams with a bound on the bytes it holds: writers append without
// waiting (and fail when it is full or closed), one or more readers wait for the next datagram. Thread-safe.
// The storage of read datagrams is reused by later appends.

#include "ice/net/net_error.hpp"

#include "base/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune {

inline constexpr std::string_view BUFFER_FULL_TEXT = "buffer: full";
inline constexpr std::string_view BUFFER_CLOSED_TEXT = "buffer: closed";
inline constexpr std::string_view BUFFER_SHORT_TEXT = "buffer: short";
inline constexpr std::string_view BUFFER_TOO_LARGE_TEXT = "buffer: packet too big";

// Each queued datagram counts with this many bytes more than its length.
inline constexpr std::size_t PACKET_BUFFER_OVERHEAD = 2;
// The longest datagram the buffer takes.
inline constexpr std::size_t PACKET_BUFFER_MAX_PACKET = 65535;

class PacketBuffer {
public:
    // `limit_bytes`: the most the queued datagrams may count together (0: no limit).
    explicit PacketBuffer(std::size_t limit_bytes);
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    // Queues a copy of `packet`. Fails (kind Other) with BUFFER_CLOSED_TEXT once closed, BUFFER_TOO_LARGE_TEXT for
    // a datagram over PACKET_BUFFER_MAX_PACKET and BUFFER_FULL_TEXT when the bound would be passed; a failed append
    // leaves the queue as it was.
    IoResult<void> append(std::span<const std::uint8_t> packet);

    // Waits for the oldest datagram and takes it out; gives its length. A buffer shorter than the datagram gets
    // BUFFER_SHORT_TEXT and the datagram is lost. Once closed and empty: BUFFER_CLOSED_TEXT. A read cancelled
    // while it waits takes nothing.
    boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf);

    // Wakes every waiting reader; what is queued can still be read.
    void close();
    bool is_closed() const;

    std::size_t packet_count() const;
    bool empty() const;
    // What the queued datagrams count, overhead included.
    std::size_t size_bytes() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> packets_;
    // Storage of datagrams already read, kept for the next appends: a steady stream allocates nothing.
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t count_bytes_ = 0;
    const std::size_t limit_bytes_;
    bool closed_ = false;
    quill::base::async::WaitList readers_{mutex_};
};

}  // namespace kestrune
