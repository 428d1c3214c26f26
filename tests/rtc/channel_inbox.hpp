#pragma once
// Test helper: every message a data channel receives, in order, and its close.

#include "rtc/sctp_transport.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace quill::rtc::test {

// Every message a channel receives, in order, and its close. The handlers hold the state, so a test that ends
// early leaves them nothing dangling.
struct Inbox {
    struct State {
        std::optional<base::async::Sender<DataChannelMessage>> tx;
        base::async::CloseSignal closed;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::optional<base::async::Receiver<DataChannelMessage>> rx;

    explicit Inbox(DataChannel& c) {
        auto [t, r] = base::async::make_channel<DataChannelMessage>(100000);
        state->tx.emplace(std::move(t));
        rx.emplace(std::move(r));
        // A dropped one shows as the test's wait failing.
        c.on_message([s = state](DataChannelMessage m) { (void)s->tx->try_send(std::move(m)); });
        c.on_close([s = state] { s->closed.close(); });
    }
    DataChannelMessage next(base::async::Runtime& runtime) {
        auto got = runtime.block_on(base::async::with_timeout(rx->receive(), std::chrono::seconds(10)));
        EXPECT_TRUE(got);
        return got ? std::move(*got) : DataChannelMessage{};
    }
    bool wait_closed(base::async::Runtime& runtime) {
        return bool(runtime.block_on(base::async::with_timeout(state->closed.wait(), std::chrono::seconds(10))));
    }
};

}  // namespace quill::rtc::test
