// The pacer's bucket on a clock the test moves by hand: bursts, waits, idle and late wake-ups.

#include "rtc/send_pacer.hpp"

#include <gtest/gtest.h>

namespace quill::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = SendPacer::Clock;

// Datagrams of `size` that go at `now` before the first that must wait.
int sent_at_once(SendPacer& pacer, std::size_t size, Clock::time_point now) {
    int n = 0;
    while (pacer.take(size, now) == Clock::duration::zero()) ++n;
    return n;
}

TEST(SendPacer, UnpacedNeverWaits) {
    SendPacer pacer(1000);
    const auto t = Clock::time_point{} + 1s;
    EXPECT_EQ(pacer.take(1000, t), Clock::duration::zero());
    pacer.set_rate(0.0, t);  // a rate of nothing is no pacing
    EXPECT_FALSE(pacer.rate());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(pacer.take(1000, t), Clock::duration::zero());
}

TEST(SendPacer, ABurstGoesThenDatagramsFollowTheRate) {
    SendPacer pacer(1000);
    const auto t = Clock::time_point{} + 1s;
    pacer.set_rate(1'000'000.0, t);  // a datagram a millisecond
    EXPECT_EQ(sent_at_once(pacer, 1000, t), static_cast<int>(PACE_BURST_DATAGRAMS));
    const auto wait = pacer.take(1000, t);
    EXPECT_GT(wait, 990us);
    EXPECT_LE(wait, 1000us);
    EXPECT_EQ(sent_at_once(pacer, 1000, t + 1ms), 1);
    EXPECT_EQ(sent_at_once(pacer, 1000, t + 4ms), 3);
}

TEST(SendPacer, IdleTimeEarnsOneBurstButALateWakeKeepsWhatItEarned) {
    SendPacer pacer(1000);
    auto t = Clock::time_point{} + 1s;
    pacer.set_rate(10'000'000.0, t);  // ten datagrams a millisecond
    (void)sent_at_once(pacer, 1000, t);  // spends the burst; the sends after it are checked
    // Nothing waited for a second: one burst, not ten thousand datagrams.
    pacer.idle();
    t += 1s;
    EXPECT_EQ(sent_at_once(pacer, 1000, t), static_cast<int>(PACE_BURST_DATAGRAMS));
    // A datagram was told to wait 100 us and woke 5 ms later, while wake-ups are usually on time: what 2 ms earn
    // goes, no more.
    t += 5ms;
    EXPECT_EQ(sent_at_once(pacer, 1000, t), 20);
    // Wake-ups that keep coming 15.6 ms late (Windows' timer tick) soon keep all they earned.
    int last_round = 0;
    for (int round = 0; round < 30; ++round) {
        t += 15600us;
        last_round = sent_at_once(pacer, 1000, t);
    }
    EXPECT_EQ(last_round, 156);
    // A wake-up far later still earns no more than PACE_LATE_CEILING of the rate.
    t += 1s;
    EXPECT_EQ(sent_at_once(pacer, 1000, t), static_cast<int>(PACE_LATE_CEILING.count() * 10 / 1000));
    // Once the queue emptied, the bucket holds a burst again.
    pacer.idle();
    t += 5ms;
    EXPECT_EQ(sent_at_once(pacer, 1000, t), static_cast<int>(PACE_BURST_DATAGRAMS));
}

TEST(SendPacer, ADatagramLargerThanTheBucketGoesOnceItIsFull) {
    SendPacer pacer(100);  // a bucket of 1,600 bytes
    auto t = Clock::time_point{} + 1s;
    pacer.set_rate(1'000'000.0, t);
    EXPECT_EQ(pacer.take(5000, t), Clock::duration::zero());
    EXPECT_GT(pacer.take(5000, t), Clock::duration::zero());
    EXPECT_EQ(pacer.take(5000, t + 10ms), Clock::duration::zero());
}

TEST(SendPacer, RateIsTwoWindowsPerRoundTrip) {
    struct Case {
        std::size_t cwnd;
        std::chrono::milliseconds srtt;
        std::optional<double> rate;
    };
    for (const auto& c : {Case{0, 10ms, std::nullopt}, Case{100'000, 0ms, 200'000'000.0},
                          Case{100'000, 1ms, 200'000'000.0}, Case{100'000, 4ms, 50'000'000.0},
                          Case{4'380, 200ms, 43'800.0}}) {
        const auto rate = pacing_rate(c.cwnd, c.srtt);
        ASSERT_EQ(rate.has_value(), c.rate.has_value()) << c.cwnd;
        if (rate) {
            EXPECT_DOUBLE_EQ(*rate, *c.rate) << c.cwnd << " over " << c.srtt.count() << " ms";
        }
    }
}

}  // namespace
}  // namespace quill::rtc
