// The input lock's rules on the test's own clock, with waiting agents on real threads.

#include "input/input_lock.hpp"

#include "watched_desktop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace quill::input {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ActingFor;

class InputLockTest : public testing::Test {
protected:
    // Starts a take on its own thread and returns once it waits on the lock.
    std::future<LockOutcome> take_waiting(const std::string& agent, std::size_t already_waiting = 0) {
        auto taken = std::async(std::launch::async, [this, agent] { return desk.lock.take(agent, seconds(1)); });
        while (desk.clock.waiting() < already_waiting + 1) std::this_thread::yield();
        return taken;
    }
    // Whether one input record of the agent may go now.
    bool agent_input(const std::string& agent) {
        ActingFor acting(agent);
        return desk.lock.may_inject();
    }

    test::WatchedDesktop desk;
};

TEST_F(InputLockTest, TakingLendsTwoSecondsRenewedByInputAndCappedAtEight) {
    EXPECT_EQ(desk.lock.take("A", seconds(1)), LockOutcome::Granted);
    EXPECT_EQ(desk.lock.status().holder, std::optional<std::string>("A"));
    desk.advance(seconds(1));
    EXPECT_EQ(desk.lock.take("A", seconds(1)), LockOutcome::Granted);  // deadline now 3 s after the take
    desk.advance(milliseconds(1999));
    EXPECT_TRUE(desk.lock.owned_by("A"));
    desk.advance(milliseconds(1));
    EXPECT_FALSE(desk.lock.owned_by("A"));
    EXPECT_EQ(desk.lock.status().holder, std::nullopt);
    // Refused as lasted until another take.
    {
        ActingFor acting("A");
        EXPECT_FALSE(desk.lock.may_inject());
        EXPECT_TRUE(thread_refusals().lasted);
        EXPECT_FALSE(thread_refusals().person);
    }

    // Input every second renews the loan, but the eighth second ends it for good.
    EXPECT_EQ(desk.lock.take("A", seconds(1)), LockOutcome::Granted);
    for (int second = 1; second < 8; ++second) {
        desk.advance(seconds(1));
        EXPECT_TRUE(agent_input("A")) << second;
    }
    desk.advance(seconds(1));
    {
        ActingFor acting("A");
        EXPECT_FALSE(desk.lock.may_inject());
        EXPECT_TRUE(thread_refusals().lasted);
    }
    EXPECT_EQ(desk.lock.status().holder, std::nullopt);
    EXPECT_FALSE(agent_input("A"));
}

// B starts waiting some time before A's loan ends; only a wait that outlasts the loan gets the lock, and then
// either at the wait's end or as soon as another operation finds the loan over.
TEST_F(InputLockTest, AWaitingTakeGetsTheLockOnlyWhenTheHoldersLoanEndsWithinTheWait) {
    struct Case {
        milliseconds before_deadline;
        bool status_after_deadline;
        LockOutcome outcome;
    };
    const std::vector<Case> cases = {
        {milliseconds(500), false, LockOutcome::Granted},
        {milliseconds(500), true, LockOutcome::Granted},
        {milliseconds(1500), false, LockOutcome::Busy},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string a = "A" + std::to_string(round), b = "B" + std::to_string(round++);
        ASSERT_EQ(desk.lock.take(a, seconds(1)), LockOutcome::Granted);
        desk.advance(seconds(2) - c.before_deadline);
        auto taken = take_waiting(b);
        if (c.status_after_deadline) {
            desk.advance(c.before_deadline + milliseconds(100));
            desk.lock.status();  // finds A's loan over and wakes B before its wait ends
            EXPECT_EQ(taken.get(), c.outcome);
        } else {
            desk.advance(seconds(1));
            EXPECT_EQ(taken.get(), c.outcome);
        }
        EXPECT_EQ(desk.lock.status().waiting, 0u);
        desk.lock.release(a);
        desk.lock.release(b);
    }
}

TEST_F(InputLockTest, LineHoldsEightAndAPersonEmptiesItAndDropsTheHolder) {
    ASSERT_EQ(desk.lock.take("A", seconds(1)), LockOutcome::Granted);
    std::vector<std::future<LockOutcome>> waiting;
    for (int i = 0; i < 8; ++i) waiting.push_back(take_waiting("W" + std::to_string(i), waiting.size()));
    EXPECT_EQ(desk.lock.status().waiting, 8u);
    EXPECT_EQ(desk.lock.take("ninth", seconds(1)), LockOutcome::QueueFull);

    desk.person_moves();
    // Waiters hear of the person at once, or at their wait's end when the hook found the mutex busy.
    desk.clock.advance(seconds(1));
    for (auto& w : waiting) EXPECT_EQ(w.get(), LockOutcome::PersonActive);
    const auto status = desk.lock.status();
    EXPECT_EQ(status.holder, std::nullopt);
    EXPECT_EQ(status.waiting, 0u);
    // A's next input is refused for the person.
    ActingFor acting("A");
    EXPECT_FALSE(desk.lock.may_inject());
    EXPECT_TRUE(thread_refusals().person);
}

TEST_F(InputLockTest, WithTheWatchOffNothingIsTakenAndTheHolderIsDropped) {
    ASSERT_EQ(desk.lock.take("A", seconds(1)), LockOutcome::Granted);
    // The hook thread's loop stops turning: its heartbeat gets old while A keeps its loan with input.
    struct Stall {
        Stall() { platform::sim::input_world()->loop_stalled = true; }
        ~Stall() { platform::sim::input_world()->loop_stalled = false; }
    } stall;
    desk.clock.advance(seconds(1));
    EXPECT_TRUE(agent_input("A"));
    desk.clock.advance(milliseconds(1500));
    EXPECT_TRUE(agent_input("A"));
    desk.clock.advance(milliseconds(600));
    ASSERT_FALSE(desk.watch.watch_alive());
    EXPECT_EQ(desk.lock.status().holder, std::optional<std::string>("A"));
    EXPECT_EQ(desk.lock.take("B", seconds(1)), LockOutcome::WatchOff);
    {
        ActingFor acting("A");
        EXPECT_FALSE(desk.lock.may_inject());
        EXPECT_TRUE(thread_refusals().watch);
    }
    EXPECT_EQ(desk.lock.status().holder, std::nullopt);
}

TEST_F(InputLockTest, ReleaseOnlyByTheHolderAndViewersAndReleasesAlwaysPass) {
    ASSERT_EQ(desk.lock.take("A", seconds(1)), LockOutcome::Granted);
    EXPECT_FALSE(desk.lock.release("B"));
    EXPECT_EQ(desk.lock.status().holder, std::optional<std::string>("A"));
    EXPECT_TRUE(desk.lock.release("A"));
    EXPECT_FALSE(desk.lock.release("A"));

    EXPECT_FALSE(desk.lock.may_inject());  // a thread marked by nobody
    {
        InputSourceScope viewer(InputSource::viewer);
        EXPECT_TRUE(desk.lock.may_inject());
        InputSourceScope release(InputSource::release);
        EXPECT_TRUE(desk.lock.may_inject());
    }
    EXPECT_EQ(input_source(), InputSource::none);
}

TEST_F(InputLockTest, UiActionsWaitForAQuietPersonAndAMarkedThread) {
    desk.advance(seconds(1));
    desk.person_moves();
    desk.advance(milliseconds(300));
    ActingFor acting("A");
    EXPECT_EQ(desk.lock.check_ui_action_allowed(),
              std::optional<std::string>("A person is using the computer. Nothing was changed."));
    desk.advance(milliseconds(100));
    EXPECT_EQ(desk.lock.check_ui_action_allowed(), std::nullopt);
    {
        InputSourceScope viewer(InputSource::viewer);
        EXPECT_EQ(desk.lock.check_ui_action_allowed(),
                  std::optional<std::string>("Take the input lock before invoke or set."));
    }
    desk.stop();
    EXPECT_EQ(desk.lock.check_ui_action_allowed(),
              std::optional<std::string>("The user-input watch is not running. Nothing was changed."));
}

}  // namespace
}  // namespace quill::input
