// The shared record as made, its named locks, the relink wake-up, sign-in waiters, the page address and the test
// copy's watch values.

#include "state/page_url.hpp"
#include "state/public_state.hpp"
#include "state/test_copy.hpp"
#include "state/watch_values.hpp"

#include "base/async/runtime.hpp"
#include "support/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quill::state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using ::quill::test::read_all;

TEST(PublicState, FreshRecordHoldsTheStartValues) {
    Saved loaded;
    loaded.site = "https://example.test";
    auto state = make_public_state(loaded);
    ASSERT_EQ(state->page_key.size(), 64u);
    EXPECT_EQ(state->page_key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(make_public_state(loaded)->page_key, state->page_key);
    EXPECT_EQ(lock_saved(*state)->site, "https://example.test");
    EXPECT_TRUE(take(state->waiters)->empty());
    EXPECT_EQ(*take(state->door), nullptr);
    EXPECT_FALSE(take(state->map)->has_value());
    EXPECT_EQ(state->active_sessions.load(), 0u);
    EXPECT_FALSE(state->api_token_unsaved.load());
    auto hello = lock_hello(*state);
    EXPECT_FALSE(hello->token_refused_since.has_value());
    EXPECT_EQ(hello->reconnect_backoff, 3s);
}

TEST(PublicState, HolderThatFailsPoisonsTheLockForEveryLaterTake) {
    auto state = make_public_state(Saved{});
    try {
        auto guard = lock_saved(*state);
        guard->name = "half changed";
        throw std::runtime_error("failure while holding");
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 2; ++i) {
        try {
            (void)lock_saved(*state);  // the test is about the exception
            ADD_FAILURE() << "the poisoned lock was taken";
        } catch (const PoisonedLock& e) {
            EXPECT_EQ(std::string(e.what()).rfind("saved: ", 0), 0u) << e.what();
        }
    }
    // The other locks are not touched.
    EXPECT_NO_THROW((void)lock_hello(*state));
}

TEST(PublicState, RelinkWakesOnlyThoseWaitingAtThatMoment) {
    auto state = make_public_state(Saved{});
    base::async::Runtime runtime(2);
    runtime.start();
    auto strand = asio::make_strand(runtime.executor());
    // Nobody waits: this wake-up is lost.
    state->relink.notify_waiters();
    // On one strand the order is fixed: the waiter has begun to wait before the second notify runs. Woken, it
    // reads how many notifies there have been: two, unless the first was kept and ended its wait at once.
    auto waiter = [](std::shared_ptr<PublicState> s) -> asio::awaitable<std::uint64_t> {
        co_await s->relink.notified();
        co_return s->relink.mark();
    };
    auto seen = asio::co_spawn(strand, waiter(state), asio::use_future);
    asio::post(strand, [state] { state->relink.notify_waiters(); });
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen.get(), 2u);
}

TEST(PublicState, SignInWaiterSignalsOrEndsTheWaitWhenDropped) {
    auto state = make_public_state(Saved{});
    base::async::Runtime runtime(2);
    auto [waiter, wait] = make_sign_in_wait();
    take(state->waiters)->push_back(std::move(waiter));
    auto [dropped_waiter, dropped_wait] = make_sign_in_wait();
    take(state->waiters)->push_back(std::move(dropped_waiter));

    // The page signals the first and drops the second.
    auto waiters = std::move(*take(state->waiters));
    ASSERT_TRUE(waiters.front().try_send(SignedIn{}));
    waiters.clear();

    auto signalled = runtime.block_on(wait.receive());
    EXPECT_TRUE(signalled);
    auto ended = runtime.block_on(dropped_wait.receive());
    EXPECT_FALSE(ended);
}

TEST(PageUrl, FollowsTheTestCopyPort) {
    if (!TEST_COPY.get()) {
        EXPECT_EQ(page_url(), "http://127.0.0.1:18740");
    }
    TestCopy copy;
    copy.page_port = 18755;
    copy.test_copy = true;
    TEST_COPY.set(copy);
    EXPECT_EQ(page_url(), "http://127.0.0.1:" + std::to_string(TEST_COPY.get()->page_port));
}

TEST(WatchValues, BootTokensAreUsedUpOnceAndTheFileFollows) {
    EXPECT_FALSE(take_boot_token(std::string(64, 'a')));  // nothing set yet
    auto folder = std::filesystem::temp_directory_path() / ("quill-watch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(write_watch_files(folder));

    ASSERT_NE(WATCH_TOKEN.get(), nullptr);
    EXPECT_EQ(read_all(folder / "watch.token"), *WATCH_TOKEN.get());
    EXPECT_EQ(WATCH_TOKEN.get()->size(), 64u);
    auto tokens = BOOT_TOKENS.get()->left();
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(read_all(folder / "boot.once"), tokens[0] + "\n" + tokens[1] + "\n" + tokens[2]);

    EXPECT_FALSE(take_boot_token(tokens[1].substr(0, 63)));
    EXPECT_FALSE(take_boot_token(tokens[1] + "0"));
    EXPECT_FALSE(take_boot_token(""));
    EXPECT_TRUE(take_boot_token(tokens[1]));
    EXPECT_FALSE(take_boot_token(tokens[1]));
    EXPECT_EQ(read_all(folder / "boot.once"), tokens[0] + "\n" + tokens[2]);
    EXPECT_TRUE(take_boot_token(tokens[0]));
    EXPECT_TRUE(take_boot_token(tokens[2]));
    EXPECT_EQ(read_all(folder / "boot.once"), "");

    // A folder that cannot be written is the error.
    EXPECT_FALSE(write_watch_files(folder / "missing" / "deeper"));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quill::state
