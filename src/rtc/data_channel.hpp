#pragma once
// A data channel (RFC 8831) on an SCTP association: its parameters, its state, its handlers and its sends. The
// association (sctp_transport.hpp) makes the channels and carries their messages; the rules of delivery, holding
// and closing are its, stated there.

#include "rtc/dcep.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::rtc {

struct DataChannelMessage {
    bool is_text = false;
    std::vector<std::uint8_t> data;

    std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

enum class DataChannelState : std::uint8_t { Connecting, Open, Closing, Closed };
std::string_view data_channel_state_name(DataChannelState state);

class SctpTransport;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
public:
    using MessageHandler = std::function<void(DataChannelMessage)>;
    using CloseHandler = std::function<void()>;

    std::uint16_t id() const { return id_; }
    const std::string& label() const { return open_.label; }
    const std::string& protocol() const { return open_.protocol; }
    bool ordered() const { return open_.ordered(); }
    const DataChannelOpen& parameters() const { return open_; }
    DataChannelState state() const { return state_.load(); }

    // Handlers run on the association's strand, one call at a time. Messages that came before the message
    // handler was set are kept (within the association's budget) and delivered to it first, in order; a close
    // before the close handler was set is reported to it at once.
    void on_message(MessageHandler handler);
    void on_close(CloseHandler handler);

    // While a returned hold lives, the association takes nothing more from the peer: its messages wait in SCTP's
    // receive buffer and its window closes, so a receiver that falls behind holds the peer back and drops
    // nothing; messages kept from before the handler was set wait too. The association reads on once its last
    // hold is gone. Holds may be taken and let go on any thread.
    std::shared_ptr<void> hold_receiving();

    // Sends one message, waiting while the send buffer is full; fails once the channel is closing or closed, or
    // when the message is longer than the peer's max-message-size. Empty messages go as RFC 8831 asks (one zero
    // byte under the empty PPID).
    boost::asio::awaitable<base::Result<void>> send_text(std::string_view text);
    boost::asio::awaitable<base::Result<void>> send_binary(std::span<const std::uint8_t> data);
    // Waits until at most `bytes` of this channel's messages wait in the association to go out (what is on the
    // wire unacknowledged does not count), or the channel is closing or closed. A sender of many messages that
    // waits here before each keeps the queue short, so the messages sent meanwhile on the association do not wait
    // behind a whole send buffer. A channel that may give messages up (partial reliability) does not wait.
    boost::asio::awaitable<void> wait_unsent_at_most(std::size_t bytes);
    // Resets the channel's outgoing stream; the channel is closed when the peer has reset its own.
    boost::asio::awaitable<void> close();

    // Use SctpTransport; public for std::make_shared.
    DataChannel(std::shared_ptr<SctpTransport> transport, std::uint16_t id, DataChannelOpen open);

private:
    friend class SctpTransport;
    boost::asio::awaitable<base::Result<void>> send(std::uint32_t ppid, std::span<const std::uint8_t> data);

    std::weak_ptr<SctpTransport> transport_;
    const std::uint16_t id_;
    const DataChannelOpen open_;
    std::atomic<DataChannelState> state_{DataChannelState::Open};
    // On the strand.
    MessageHandler message_handler_;
    CloseHandler close_handler_;
    std::vector<DataChannelMessage> early_;
    std::size_t early_cost_ = 0;  // what early_ counts against the association's budget
    bool close_reported_ = false;
};

}  // namespace quill::rtc
