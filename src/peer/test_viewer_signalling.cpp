#include "peer/test_viewer_signalling.hpp"

#include "state/public_state.hpp"
#include "state/test_copy.hpp"

#include "base/async/close_signal.hpp"
#include "base/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace quill::peer {

namespace asio = boost::asio;

namespace {

bool in_test_copy() { return state::current_test_copy().test_copy; }

// The page's texts, unchanged, into the session's inbound queue; other messages are passed over. Once the session
// has ended its queue refuses them and they are dropped. Fires `ended` when the socket's stream ends or fails.
asio::awaitable<void> read_page(std::shared_ptr<base::http::WebSocket> socket, state::TextSender inbound,
                                base::async::CloseSignal ended) {
    for (;;) {
        auto got = co_await socket->receive_message();
        if (!got) break;
        if (got->binary) continue;
        if (in_test_copy() && got->data.find("webrtc_offer") != std::string::npos) {
            base::err_line("Quillrest test viewer: offer");
        }
        (void)inbound.try_send(std::move(got->data));  // a closed queue: the session has ended
    }
    ended.close();
}

enum class Turn { text, socket_ended };

// The next turn of the bridge; runs on the connection's strand.
asio::awaitable<Turn> next_turn(state::TextReceiver& outbound, const base::async::CloseSignal& ended) {
    using namespace asio::experimental::awaitable_operators;
    if (ended.is_closed()) co_return Turn::socket_ended;
    auto ready = outbound.wait_ready();
    auto closed = ended.wait();
    // GCC 12: named before the co_await, not built inside it
    auto race = std::move(ready) || std::move(closed);
    auto won = co_await std::move(race);
    co_return won.index() == 0 ? Turn::text : Turn::socket_ended;
}

}  // namespace

asio::awaitable<void> test_viewer_signalling(StartTestViewerSession start,
                                             std::shared_ptr<base::http::WebSocket> socket,
                                             std::shared_ptr<state::PublicState> state) {
    const bool sharing = state::lock_saved(*state)->sharing;
    if (!sharing || !start) {
        (void)co_await socket->close();  // the socket is given up either way
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    TestViewerInbound session;
    base::async::CloseSignal socket_ended;
    {
        auto [outbox, outbound] = state::make_text_queue();
        session = start(executor, std::move(outbox));
        asio::co_spawn(executor, read_page(socket, *session, socket_ended), asio::detached);

        for (;;) {
            // GCC 12: named before the co_await, not built inside it
            auto turning = next_turn(outbound, socket_ended);
            const Turn turn = co_await std::move(turning);
            if (turn == Turn::socket_ended) break;
            auto text = outbound.try_receive();
            if (!text) {
                if (outbound.is_finished()) break;  // the session has ended
                continue;
            }
            if (in_test_copy() && text->find("webrtc_answer") != std::string::npos) {
                base::err_line("Quillrest test viewer: answer " + std::to_string(text->size()) + " bytes");
            }
            // GCC 12: named before the co_await, not built inside it
            auto sending = socket->send_text(std::move(*text));
            auto sent = co_await std::move(sending);
            if (!sent) {
                base::err_line("Quillrest test viewer: the answer was not sent");
                break;
            }
        }
    }
    // The session goes first, then the socket; the page reader ends with it.
    session.reset();
    if (!socket_ended.is_closed()) (void)co_await socket->close();  // the socket is given up either way
    co_await socket_ended.wait();
}

}  // namespace quill::peer
