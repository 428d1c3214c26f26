#include "base/async/first_event.hpp"

#include "base/async/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quill::base::async {
namespace {

namespace asio = boost::asio;

enum class Kind { red, green, blue };

// Three events, each a queue of marks that its look takes one from; a wait ends when its queue has a mark.
struct ThreeQueues {
    ThreeQueues() {
        for (int i = 0; i < 3; ++i) {
            auto [tx, rx] = make_channel<int>(64);
            senders.push_back(std::move(tx));
            receivers.push_back(std::move(rx));
        }
    }
    std::vector<Sender<int>> senders;
    std::vector<Receiver<int>> receivers;
    std::array<int, 3> looks{};
    std::array<int, 3> waits{};

    void put(Kind kind, int marks = 1) {
        for (int i = 0; i < marks; ++i) EXPECT_TRUE(senders[static_cast<std::size_t>(kind)].try_send(i));
    }
    auto source(Kind kind, Woken woken) {
        const auto at = static_cast<std::size_t>(kind);
        return event_source(
            kind,
            [this, at] {
                ++looks[at];
                return static_cast<bool>(receivers[at].try_receive());
            },
            [this, at] {
                ++waits[at];
                return receivers[at].wait_ready();
            },
            woken);
    }
    template <class Rule>
    asio::awaitable<Kind> first(Rule& rule, Woken woken = Woken::look_again) {
        auto waiting = first_event(rule, source(Kind::red, woken), source(Kind::green, woken),
                                   source(Kind::blue, woken));
        co_return co_await std::move(waiting);
    }
};

// Runs `body` on a one-threaded context to its end.
template <class Body>
void run_first_event_test(Body body) {
    asio::io_context context;
    test::spawn(context, std::move(body));
    context.run();
}

// With several ready, the earliest in the given order wins, every time; a ready event is taken by its look, and
// no wait is made while any is ready.
TEST(AsyncFirstEvent, PriorityTakesTheEarliestReadyEventWithoutWaiting) {
    struct Case {
        std::vector<Kind> ready;
        std::vector<Kind> expected;  // the results of as many calls as there are marks
    };
    const std::vector<Case> cases = {
        {{Kind::blue}, {Kind::blue}},
        {{Kind::blue, Kind::green}, {Kind::green, Kind::blue}},
        {{Kind::blue, Kind::red, Kind::green, Kind::red}, {Kind::red, Kind::red, Kind::green, Kind::blue}},
    };
    for (const auto& c : cases) {
        ThreeQueues events;
        for (Kind kind : c.ready) events.put(kind);
        std::vector<Kind> got;
        run_first_event_test([&]() -> asio::awaitable<void> {
            Priority rule;
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                const Kind kind = co_await events.first(rule);
                got.push_back(kind);
            }
        });
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(events.waits, (std::array<int, 3>{0, 0, 0}));
    }
}

// Nothing ready: the waits race. A winner that says "look again" goes back to the looks, where priority decides
// among what is ready by then; a winner whose wait took the event is the result as it is, with no look after it.
TEST(AsyncFirstEvent, AWaitsWinEitherGoesBackToTheLooksOrIsTheResult) {
    for (const Woken woken : {Woken::look_again, Woken::taken}) {
        ThreeQueues events;
        Kind got = Kind::red;
        run_first_event_test([&]() -> asio::awaitable<void> {
            // Once the race is under way, blue comes, and green with it.
            auto executor = co_await asio::this_coro::executor;
            asio::post(executor, [&events] {
                events.put(Kind::blue);
                events.put(Kind::green);
            });
            Priority rule;
            got = co_await events.first(rule, woken);
        });
        SCOPED_TRACE(woken == Woken::taken ? "taken" : "look again");
        EXPECT_EQ(events.waits, (std::array<int, 3>{1, 1, 1}));
        if (woken == Woken::look_again) {
            EXPECT_EQ(got, Kind::green);
            EXPECT_EQ(events.looks, (std::array<int, 3>{2, 2, 1}));
        } else {
            // On one thread the blue wait, started by the outermost race, is the first to find its mark.
            EXPECT_EQ(got, Kind::blue);
            EXPECT_EQ(events.looks, (std::array<int, 3>{1, 1, 1}));
        }
    }
}

// With every event always ready, each call's winner is where the rotation's random sequence starts it, and over
// many calls every event wins.
TEST(AsyncFirstEvent, RotationStartsEachRoundOfLooksAtARandomEvent) {
    constexpr std::uint_fast32_t seed = 12345;
    constexpr int calls = 60;
    ThreeQueues events;
    for (Kind kind : {Kind::red, Kind::green, Kind::blue}) events.put(kind, calls);
    std::vector<Kind> got;
    run_first_event_test([&]() -> asio::awaitable<void> {
        Rotation rule(seed);
        for (int i = 0; i < calls; ++i) {
            const Kind kind = co_await events.first(rule);
            got.push_back(kind);
        }
    });
    std::minstd_rand same(seed);
    std::map<Kind, int> wins;
    for (int i = 0; i < calls; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)], static_cast<Kind>(same() % 3)) << "call " << i;
        ++wins[got[static_cast<std::size_t>(i)]];
    }
    EXPECT_EQ(wins.size(), 3u);
}

}  // namespace
}  // namespace quill::base::async
