#pragma once
// Two packet connections joined in memory, for tests of the layers above the ICE agent: what one sends, the
// other receives, unless a filter given by the test drops it.

#include "ice/net/packet_buffer.hpp"
#include "ice/net/packet_conn.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace quill::rtc::test {

class MemoryConn final : public kestrune::PacketConn {
public:
    // Gives true to let a datagram through.
    using Filter = std::function<bool(std::span<const std::uint8_t>)>;

    static std::pair<std::shared_ptr<MemoryConn>, std::shared_ptr<MemoryConn>> pair() {
        auto a = std::make_shared<MemoryConn>();
        auto b = std::make_shared<MemoryConn>();
        a->peer_ = b;
        b->peer_ = a;
        return {a, b};
    }

    void set_filter(Filter f) {
        std::lock_guard lock(mutex_);
        filter_ = std::move(f);
    }
    // Puts a datagram into this end's queue as if the peer had sent it.
    void inject(std::span<const std::uint8_t> d) { (void)inbound_.append(d); }
    std::size_t sent() const { return sent_.load(); }

    boost::asio::awaitable<kestrune::IoResult<void>> connect(kestrune::SocketAddress) override {
        co_return kestrune::IoResult<void>{};
    }
    boost::asio::awaitable<kestrune::IoResult<std::size_t>> recv(std::span<std::uint8_t> buf) override {
        co_return co_await inbound_.read(buf);
    }
    boost::asio::awaitable<kestrune::IoResult<kestrune::RecvFrom>> recv_from(std::span<std::uint8_t> buf) override {
        auto n = co_await inbound_.read(buf);
        if (!n) co_return n.error();
        co_return kestrune::RecvFrom{*n, {}};
    }
    boost::asio::awaitable<kestrune::IoResult<std::size_t>> send(std::span<const std::uint8_t> buf) override {
        ++sent_;
        {
            std::lock_guard lock(mutex_);
            if (filter_ && !filter_(buf)) co_return buf.size();
        }
        if (auto p = peer_.lock()) (void)p->inbound_.append(buf);  // a full queue drops the datagram, as a socket would
        co_return buf.size();
    }
    boost::asio::awaitable<kestrune::IoResult<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                                   kestrune::SocketAddress) override {
        co_return co_await send(buf);
    }
    kestrune::IoResult<kestrune::SocketAddress> local_addr() const override { return kestrune::SocketAddress{}; }
    std::optional<kestrune::SocketAddress> remote_addr() const override { return std::nullopt; }
    boost::asio::awaitable<kestrune::IoResult<void>> close() override {
        inbound_.close();
        co_return kestrune::IoResult<void>{};
    }

private:
    kestrune::PacketBuffer inbound_{8 * 1024 * 1024};
    std::weak_ptr<MemoryConn> peer_;
    std::mutex mutex_;
    Filter filter_;
    std::atomic<std::size_t> sent_{0};
};

}  // namespace quill::rtc::test
