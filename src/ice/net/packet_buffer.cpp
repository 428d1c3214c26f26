#include "ice/net/packet_buffer.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace kestrune {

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
    packets_.emplace_back(packet.begin(), packet.end());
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
    if (packet.size() > buf.size()) co_return io_error_other(std::string(BUFFER_SHORT_TEXT));
    std::copy(packet.begin(), packet.end(), buf.begin());
    co_return packet.size();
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

std::size_t PacketBuffer::size_bytes() const {
    std::lock_guard lock(mutex_);
    return count_bytes_;
}

}  // namespace kestrune
