#pragma once
// Two packet connections joined in memory, for tests of the layers above the ICE agent: what one sends, the
// other receives, unless a filter given by the test drops it.

#include "ice/net/packet_buffer.hpp"
#include "ice/net/packet_conn.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

    // While held, a send waits before it delivers, as on a socket whose buffer is full; cancelling the sender does
    // not end the wait, as it does not take back a datagram that a connection has already begun to send.
    void hold_sends() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release_sends() {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            waiting.swap(waiting_);
        }
        for (auto& resume : waiting) resume();
    }
    std::size_t waiting_sends() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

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
        bool hold = false;
        {
            std::lock_guard lock(mutex_);
            hold = holding_;
        }
        if (hold) {
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
                [this](auto handler) {
                    // Resumed on the sender's own executor, never inside release_sends().
                    auto held = std::make_shared<decltype(handler)>(std::move(handler));
                    auto resume = [held] {
                        auto ex = boost::asio::get_associated_executor(*held);
                        boost::asio::post(ex, std::move(*held));
                    };
                    std::unique_lock lock(mutex_);
                    if (holding_) {
                        waiting_.push_back(std::move(resume));
                        return;
                    }
                    lock.unlock();  // released in between
                    resume();
                },
                boost::asio::use_awaitable);
        }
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
    mutable std::mutex mutex_;
    Filter filter_;
    bool holding_ = false;
    std::vector<std::function<void()>> waiting_;
    std::atomic<std::size_t> sent_{0};
};

}  // namespace quill::rtc::test
