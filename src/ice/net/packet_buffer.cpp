#include "ice/net/packet_buffer.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace kestrune {

namespace {

// How many read datagrams' storage is kept for reuse, and the largest kept: enough for a burst of media-sized
// datagrams, little when idle.
constexpr std::size_t SPARE_LIMIT = 64;
constexpr std::size_t SPARE_CAPACITY = 4096;

}  // namespace

using quill::base::async::WaitList;

PacketBuffer::PacketBuffer(std::size_t limit_bytes) : limit_bytes_(limit_bytes) {}

IoResult<void> PacketBuffer::append(std::span<const std::uint8_t> packet) {
    WaitList::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (closed_) return io_error_other(std::string(BUFFER_CLOSED_TEXT));
    if (packet.size() > PACKET_BUFFER_MAX_PACKET) return io_error_other(std::string(BUFFER_TOO_LARGE_TEXT));
    const std::size_t counted = packet.size() + PACKET_BUFFER_OVERHEAD;
    if (limit_bytes_ != 0 && count_bytes_ + counted > limit_bytes_) {
        return io_error_other(std::string(BUFFER_FULL_TEXT));
    }
    if (spare_.empty()) {
        packets_.emplace_back(packet.begin(), packet.end());
    } else {
        packets_.push_back(std::move(spare_.back()));
        spare_.pop_back();
        packets_.back().assign(packet.begin(), packet.end());
    }
    count_bytes_ += counted;
    readers_.notify_one(wakeups);
    return {};
}

boost::asio::awaitable<IoResult<std::size_t>> PacketBuffer::read(std::span<std::uint8_t> buf) {
    std::vector<std::uint8_t> packet;
    {
        WaitList::Wakeups wakeups;
        std::unique_lock lock(mutex_);
        while (packets_.empty() && !closed_) {
            // A waiter woken and then cancelled passes its turn on, so no datagram waits behind a reader that left.
            co_await readers_.wait(lock, WaitList::OnLateCancel::pass_on);
        }
        if (packets_.empty()) co_return io_error_other(std::string(BUFFER_CLOSED_TEXT));
        packet = std::move(packets_.front());
        packets_.pop_front();
        count_bytes_ -= packet.size() + PACKET_BUFFER_OVERHEAD;
        // More queued: the next reader need not wait for another append.
        if (!packets_.empty()) readers_.notify_one(wakeups);
    }
    const std::size_t length = packet.size();
    const bool fits = length <= buf.size();
    if (fits) std::copy(packet.begin(), packet.end(), buf.begin());
    {
        std::lock_guard lock(mutex_);
        if (spare_.size() < SPARE_LIMIT && packet.capacity() <= SPARE_CAPACITY) spare_.push_back(std::move(packet));
    }
    if (!fits) co_return io_error_other(std::string(BUFFER_SHORT_TEXT));
    co_return length;
}

void PacketBuffer::close() {
    WaitList::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    readers_.notify_all(wakeups);
}

bool PacketBuffer::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t PacketBuffer::packet_count() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
}

bool PacketBuffer::empty() const {
    std::lock_guard lock(mutex_);
    return packets_.empty();
}

std::size_t PacketBuffer::size_bytes() const {
    std::lock_guard lock(mutex_);
    return count_bytes_;
}

}  // namespace kestrune
