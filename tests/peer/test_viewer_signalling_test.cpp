// The /watch/signal bridge between a page's socket and its session, on a multi-threaded runtime: texts pass both
// ways unchanged, other messages are passed over, and whichever side ends first ends the other.

#include "peer/test_viewer_signalling.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "state/public_state.hpp"
#include "state/test_copy.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;

// The page's end of a socket: the test queues what the page sends and reads what the bridge sent.
class PageSocket final : public base::http::WebSocket {
public:
    PageSocket() {
        auto [in_tx, in_rx] = base::async::make_channel<base::http::WebSocketMessage>(64);
        from_page_.emplace(std::move(in_tx));
        from_page_rx_.emplace(std::move(in_rx));
        auto [out_tx, out_rx] = base::async::make_channel<std::string>(64);
        to_page_.emplace(std::move(out_tx));
        to_page_rx_.emplace(std::move(out_rx));
    }

    boost::asio::awaitable<base::Result<void>> send_text(std::string text) override {
        if (fail_sends) co_return base::Error("the connection broke");
        co_return to_page_->try_send(std::move(text));
    }
    boost::asio::awaitable<base::Result<std::string>> receive_text() override {
        auto got = co_await receive_message();
        if (!got) co_return got.error();
        co_return base::Result<std::string>(boost::system::in_place_value, std::move(got->data));
    }
    boost::asio::awaitable<base::Result<base::http::WebSocketMessage>> receive_message() override {
        co_return co_await from_page_rx_->receive();
    }
    boost::asio::awaitable<base::Result<void>> close() override {
        closed = true;
        from_page_->close();
        co_return base::Result<void>{};
    }

    // A dropped one shows as the test's wait failing.
    void page_sends(std::string data, bool binary = false) { (void)from_page_->try_send({std::move(data), binary}); }
    void page_leaves() { from_page_->close(); }
    std::optional<std::string> page_reads() {
        auto got = to_page_rx_->receive_for(5s);
        if (!got) return std::nullopt;
        return *got;
    }

    std::atomic<bool> closed{false};
    std::atomic<bool> fail_sends{false};

private:
    std::optional<base::async::Sender<base::http::WebSocketMessage>> from_page_;
    std::optional<base::async::Receiver<base::http::WebSocketMessage>> from_page_rx_;
    std::optional<base::async::Sender<std::string>> to_page_;
    std::optional<base::async::Receiver<std::string>> to_page_rx_;
};

// A session as the registered start makes it: its inbound queue, its outbox, and whether it was let go.
struct FakeSession {
    std::optional<state::TextReceiver> inbound;
    std::optional<state::TextSender> outbox;
    std::atomic<bool> dropped{false};
    std::atomic<int> starts{0};
};

class TestViewerBridge : public testing::Test {
protected:
    void SetUp() override {
        runtime_.start();
        state::TestCopy copy;
        copy.test_copy = true;
        state::TEST_COPY.set(copy);
        start_ = [this](boost::asio::any_io_executor, state::TextSender outbox) {
            auto [tx, rx] = state::make_text_queue();
            session_.inbound.emplace(std::move(rx));
            session_.outbox.emplace(std::move(outbox));
            ++session_.starts;
            auto* dropped = &session_.dropped;
            return TestViewerInbound(new state::TextSender(std::move(tx)), [dropped](state::TextSender* s) {
                dropped->store(true);
                delete s;
            });
        };
    }

    // Starts a bridge on the runtime; with sharing on, returns once its session has started.
    std::future<void> bridge(bool sharing = true) {
        state::Saved saved;
        saved.sharing = sharing;
        const int before = session_.starts;
        auto task = test_viewer_signalling(start_, socket_, state::make_public_state(saved));
        auto done = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
        for (int i = 0; sharing && session_.starts == before && i < 500; ++i) std::this_thread::sleep_for(10ms);
        return done;
    }

    std::optional<std::string> session_reads() {
        auto got = session_.inbound->receive_for(5s);
        if (!got) return std::nullopt;
        return *got;
    }

    StartTestViewerSession start_;
    base::async::Runtime runtime_{4};
    std::shared_ptr<PageSocket> socket_ = std::make_shared<PageSocket>();
    FakeSession session_;
};

TEST_F(TestViewerBridge, TextsPassUnchangedBothWaysAndThePageLeavingEndsTheSession) {
    quill::test::CapturedLines captured;
    auto done = bridge();
    const std::string offer = R"({"offer":{"sdp":"v=0","type":"offer"},"type":"webrtc_offer"})";
    socket_->page_sends(offer);
    EXPECT_EQ(session_reads(), offer);
    socket_->page_sends("\x01\x02 webrtc_offer", true);
    socket_->page_sends("not signalling at all");
    EXPECT_EQ(session_reads(), "not signalling at all") << "binary passed over, any text forwarded";

    const std::string answer = R"({"answer":{"sdp":"v=0","type":"answer"},"type":"webrtc_answer","viewer":"watch"})";
    ASSERT_TRUE(session_.outbox->try_send(answer));
    EXPECT_EQ(socket_->page_reads(), answer);

    socket_->page_leaves();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(session_.dropped);
    EXPECT_EQ(captured.err(),
              "Quillrest test viewer: offer\nQuillrest test viewer: answer " + std::to_string(answer.size()) +
                  " bytes\n");
}

TEST_F(TestViewerBridge, AnEndedSessionClosesTheSocketAndAFailedSendEndsTheBridge) {
    auto done = bridge();
    ASSERT_TRUE(session_.outbox->try_send(R"({"type":"webrtc_ice_candidate"})"));
    EXPECT_TRUE(socket_->page_reads());
    session_.outbox.reset();  // the session ended: its outbound queue closes
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(socket_->closed);
    EXPECT_TRUE(session_.dropped);

    socket_ = std::make_shared<PageSocket>();
    socket_->fail_sends = true;
    quill::test::CapturedLines captured;
    auto failed = bridge();
    ASSERT_TRUE(session_.outbox->try_send(R"({"type":"webrtc_answer"})"));
    ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
    EXPECT_NE(captured.err().find("Quillrest test viewer: the answer was not sent\n"),
              std::string::npos);
    EXPECT_TRUE(socket_->closed);
}

TEST_F(TestViewerBridge, WithSharingOffTheSocketClosesAndNoSessionStarts) {
    auto done = bridge(false);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(socket_->closed);
    EXPECT_EQ(session_.starts, 0);
}

}  // namespace
}  // namespace quill::peer
