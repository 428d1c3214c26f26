#pragma once
// The datagram connection through which the agent, the TURN client and the WebRTC stack pass datagrams to each
// other. Implementations are shared (std::shared_ptr) and called from several tasks at once: one task may wait in
// recv while others send. One recv gives exactly one datagram; one send sends exactly one.

#include "ice/net/net_error.hpp"
#include "ice/util/ip_address.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <typeinfo>

namespace kestrune {

// One received datagram: its length and where it came from.
struct RecvFrom {
    std::size_t count = 0;
    SocketAddress source;
};

// The object behind a PacketConn as a type-erased reference, for a holder that wants its concrete type back.
class AnyRef {
public:
    AnyRef(void* object, const std::type_info& type) : object_(object), type_(&type) {}
    // The object when its exact type is T, else nullptr.
    template <class T>
    T* downcast() const {
        return *type_ == typeid(T) ? static_cast<T*>(object_) : nullptr;
    }
    const std::type_info& type() const { return *type_; }

private:
    void* object_;
    const std::type_info* type_;
};

class PacketConn {
public:
    PacketConn() = default;
    PacketConn(const PacketConn&) = delete;
    PacketConn& operator=(const PacketConn&) = delete;
    virtual ~PacketConn() = default;

    // 1. Ties the connection to one peer where the implementation supports it.
    virtual boost::asio::awaitable<IoResult<void>> connect(SocketAddress addr) = 0;
    // 2. Waits for the next datagram and copies it into `buf`; gives its length. What a datagram longer than the
    // buffer does is the implementation's to say.
    virtual boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buf) = 0;
    // 3. As recv, with the source address.
    virtual boost::asio::awaitable<IoResult<RecvFrom>> recv_from(std::span<std::uint8_t> buf) = 0;
    // 4. One datagram to the connected peer; gives the bytes handed to the transport.
    virtual boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> buf) = 0;
    // 5. One datagram to `target`.
    virtual boost::asio::awaitable<IoResult<std::size_t>> send_to(std::span<const std::uint8_t> buf,
                                                                 SocketAddress target) = 0;
    // 6.
    virtual IoResult<SocketAddress> local_addr() const = 0;
    // 7. The peer, when the connection has one.
    virtual std::optional<SocketAddress> remote_addr() const = 0;
    // 8. Ends the connection where the implementation owns a socket.
    virtual boost::asio::awaitable<IoResult<void>> close() = 0;
    // 9. The most derived object with its dynamic type.
    virtual AnyRef as_any() { return AnyRef(dynamic_cast<void*>(this), typeid(*this)); }
};

}  // namespace kestrune
