// Main picture subscriptions: one capture thread for all subscribers, started by the first and stopped by the
// last; a refused thread start; and releases that wait for a slow capture thread without holding the runtime.

#include "base/async/runtime.hpp"
#include "video/main_picture.hpp"

#include "loop_fixture.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace quill::video {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class MonitorPictureThreadTest : public testing_loop::LoopTest {
protected:
    // A wake-up from the stream, within a bound that only a failure reaches.
    static std::future_status wait_for_frame(WakeHandle& wake) {
        for (int i = 0; i < 3000; ++i) {
            if (wake.try_take()) return std::future_status::ready;
            std::this_thread::sleep_for(10ms);
        }
        return std::future_status::timeout;
    }
};

class MainPictureTest : public ::testing::Test {
protected:
    void TearDown() override { set_capture_thread_start(start_main_picture_thread); }

    static MainPictureView view() {
        auto v = main_picture_view();
        EXPECT_TRUE(v);
        return v ? *v : MainPictureView{};
    }
};

TEST_F(MainPictureTest, OneCaptureThreadServesEverySubscriberUntilTheLastLeaves) {
    std::atomic<int> starts{0};
    set_capture_thread_start([&](PictureThreadRecords records) {
        ++starts;
        return start_main_picture_thread(std::move(records));
    });
    auto first = subscribe_capture();
    ASSERT_TRUE(first);
    const SharedFlag first_stop = view().stop;
    view().force_key_frame->store(false);  // as if the loop had sent the first key frame
    std::optional<CaptureSubscription> second;
    second.emplace(*subscribe_capture());
    EXPECT_EQ(starts.load(), 1);
    EXPECT_TRUE(view().force_key_frame->load());  // the second viewer starts with a key frame
    EXPECT_EQ(view().users, 2u);
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(first->screen_state, second->screen_state);

    FrameSlot own;
    WakeHandle own_wake;
    hand_off_main(EncodedFrame{{0, 0, 0, 1, 0x65}, 16ms, Clock::now(), true}, own, own_wake);
    EXPECT_TRUE(first->slot->take());
    EXPECT_TRUE(second->slot->take());
    EXPECT_TRUE(first->wake->try_take());

    second.reset();  // on this plain thread, in place
    EXPECT_TRUE(view().thread_running);
    EXPECT_EQ((*SUBSCRIBERS.lock())->size(), 1u);
    { [[maybe_unused]] CaptureSubscription last = std::move(*first); }
    EXPECT_FALSE(view().thread_running);  // joined before the drop returned
    EXPECT_EQ(view().users, 0u);
    EXPECT_TRUE(first_stop->load());
    EXPECT_TRUE((*SUBSCRIBERS.lock())->empty());

    // The next viewer gets a new thread with a clear flag, and a key frame first.
    auto again = subscribe_capture();
    ASSERT_TRUE(again);
    EXPECT_EQ(starts.load(), 2);
    EXPECT_NE(view().stop, first_stop);
    EXPECT_FALSE(view().stop->load());
    EXPECT_TRUE(again->force_key_frame->load());
}

TEST_F(MainPictureTest, ARefusedCaptureThreadIsAnErrorAndNothingIsListed) {
    set_capture_thread_start([](PictureThreadRecords) {
        return base::Result<std::thread>(boost::system::in_place_error, base::Error("Resource temporarily unavailable"));
    });
    quill::test::CapturedLines captured;
    auto refused = subscribe_capture();
    const std::string log = captured.err();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Resource temporarily unavailable");
    EXPECT_EQ(log, "Quillrest: the screen capture could not start: Resource temporarily unavailable\n");
    EXPECT_EQ(view().users, 0u);
    EXPECT_FALSE(view().thread_running);
    EXPECT_TRUE((*SUBSCRIBERS.lock())->empty());

    // A starter that throws is refused the same way, and the record stays usable.
    set_capture_thread_start([](PictureThreadRecords) -> base::Result<std::thread> { throw std::runtime_error("no"); });
    EXPECT_FALSE(subscribe_capture());
    set_capture_thread_start(start_main_picture_thread);
    auto fine = subscribe_capture();
    ASSERT_TRUE(fine);
    EXPECT_EQ(view().users, 1u);
}

TEST_F(MonitorPictureThreadTest, RunsThePictureLoopUntilItsStopFlagIsSet) {
    PictureThreadRecords records = testing_loop::fresh_records(0);
    std::thread stream(monitor_picture_thread, records);
    // The stream's own slot gets a frame (the first one a key frame); that is the loop running.
    EXPECT_EQ(wait_for_frame(*records.wake), std::future_status::ready);
    set_stop(*records.stop);
    stream.join();
    EXPECT_TRUE(records.stop->load());
    EXPECT_FALSE((**records.screen_state->published().lock()).off);
}

// The last subscription goes while the capture thread takes its time to stop (an encoder build, a hardware
// wait). A task on the runtime's only thread must still run meanwhile.
TEST_F(MainPictureTest, ReleasingWhileTheCaptureThreadIsSlowToStopLeavesTheRuntimeFree) {
    enum class Release { awaited, dropped_in_task };
    for (const Release how : {Release::awaited, Release::dropped_in_task}) {
        SCOPED_TRACE(how == Release::awaited ? "awaited release" : "dropped in a task");
        auto gate = std::make_shared<std::latch>(1);
        auto at_gate = std::make_shared<std::promise<void>>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        set_capture_thread_start([=](PictureThreadRecords records) {
            return base::Result<std::thread>(std::thread([=] {
                while (!records.stop->load()) records.stop->wait(false);
                at_gate->set_value();
                gate->wait();
                ended->store(true);
            }));
        });

        base::async::Runtime runtime(1);
        runtime.start();
        std::promise<void> timer_fired, task_done;
        auto task = [&]() -> asio::awaitable<void> {
            auto subscribed = co_await subscribe_capture_async();
            EXPECT_TRUE(subscribed);
            if (!subscribed) co_return;
            asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
            timer.async_wait([&](boost::system::error_code) { timer_fired.set_value(); });
            if (how == Release::awaited) {
                co_await release_capture(std::move(*subscribed));
                EXPECT_TRUE(ended->load());  // the release waited for the thread
            } else {
                auto dropped = std::move(*subscribed);
            }
            task_done.set_value();
        };
        asio::co_spawn(runtime.executor(), task(), asio::detached);

        auto fired = timer_fired.get_future();
        EXPECT_EQ(fired.wait_for(30s), std::future_status::ready);  // the bound of a failure, not a wait
        EXPECT_EQ(at_gate->get_future().wait_for(30s), std::future_status::ready);
        gate->count_down();
        EXPECT_EQ(task_done.get_future().wait_for(30s), std::future_status::ready);
        // Taking the record waits for a release still joining on the pool.
        EXPECT_EQ(view().users, 0u);
        EXPECT_FALSE(view().thread_running);
        EXPECT_TRUE(ended->load());
        runtime.stop();
        runtime.join();
    }
}

}  // namespace
}  // namespace quill::video
