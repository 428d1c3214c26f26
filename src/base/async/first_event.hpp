#pragma once
// Waiting for the first of several events. Each event is named by a value of the caller's enum and comes with a
// look (takes the event if it is ready, without waiting) and a wait (ends when the event is, or may be, ready).
// The events are looked at first; only when none is ready are all their waits raced. The caller states the rule
// for which event wins when more than one is ready:
//   Priority: the events are looked at in the order given, every time, so an earlier one always wins;
//   Rotation: each round of looks starts at a random event and goes round, so a busy event starves none.
// The waits are raced in the order given.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>

namespace quill::base::async {

// What a wait's end means when it wins the race.
enum class Woken {
    taken,       // the wait took the event itself (a wake-up that is consumed): it is the result
    look_again,  // the event may now be ready: the looks decide, in the rule's order
};

// `look`: bool(), true when the event was ready and is now taken. `wait`: awaitable<void>(), made afresh for each
// race; one that must take no part in a race should never end (and throw when cancelled).
template <class Event, class Look, class Wait>
struct EventSource {
    Event event;
    Look look;
    Wait wait;
    Woken woken;
};

template <class Event, class Look, class Wait>
EventSource<Event, Look, Wait> event_source(Event event, Look look, Wait wait, Woken woken) {
    return {event, std::move(look), std::move(wait), woken};
}

// The events in the order given, every time.
struct Priority {
    std::size_t first(std::size_t) { return 0; }
};

// A random starting event for each round of looks.
class Rotation {
public:
    Rotation() : pick_(std::random_device{}()) {}
    explicit Rotation(std::uint_fast32_t seed) : pick_(seed) {}
    std::size_t first(std::size_t count) { return static_cast<std::size_t>(pick_() % count); }

private:
    std::minstd_rand pick_;
};

namespace detail {

// Looks at the source at `index` of the pack.
template <class... Sources>
bool look_at(std::size_t index, Sources&... sources) {
    std::size_t at = 0;
    bool ready = false;
    ((at++ == index ? (ready = sources.look(), true) : false) || ...);
    return ready;
}

}  // namespace detail

// The first of the events by `rule`, which is kept by the caller across calls (a rotation's random sequence runs
// on from one call to the next).
template <class Rule, class Event, class... Looks, class... Waits>
boost::asio::awaitable<Event> first_event(Rule& rule, EventSource<Event, Looks, Waits>... sources) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr std::size_t count = sizeof...(Looks);
    static_assert(count >= 2, "a wait for the first of one event is a plain wait");
    const std::array<Event, count> events{sources.event...};
    const std::array<Woken, count> woken{sources.woken...};
    for (;;) {
        const std::size_t first = rule.first(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t index = (first + i) % count;
            if (detail::look_at(index, sources...)) co_return events[index];
        }
        // GCC 12: the race is named in a local before it is awaited, not built inside the co_await.
        auto race = (... || sources.wait());
        const auto won = co_await std::move(race);
        if (woken[won.index()] == Woken::taken) co_return events[won.index()];
    }
}

}  // namespace quill::base::async
