#include "base/named_lock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quill::base {
namespace {

struct Record {
    int visits = 0;
    std::string note;
};

TEST(NamedLock, GuardGivesTheValueAndReleases) {
    NamedLock<Record> saved("saved", Record{1, "first"});
    {
        auto guard = saved.lock();
        ASSERT_TRUE(guard);
        (*guard)->visits += 1;
        (**guard).note = "second";
    }
    auto again = saved.lock();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->visits, 2);
    EXPECT_EQ((*again)->note, "second");
    EXPECT_EQ(saved.name(), "saved");
}

// A lock on another record's mutex: its guard holds that very mutex, a change made while the owner holds it
// needs no second lock, and one that leaves by an exception poisons the lock as a guard's holder would.
TEST(NamedLock, ABorrowedMutexIsTheOwnersAndPoisonsAlike) {
    auto owner = std::make_shared<std::mutex>();
    NamedLock<int, BorrowedMutex> kept("input move", 0, owner);
    const auto free_elsewhere = [&] {
        bool taken = false;
        std::thread([&] {
            taken = owner->try_lock();
            if (taken) owner->unlock();
        }).join();
        return taken;
    };
    {
        auto guard = kept.lock();
        ASSERT_TRUE(guard);
        EXPECT_FALSE(free_elsewhere());
    }
    EXPECT_TRUE(free_elsewhere());

    {
        std::lock_guard<std::mutex> held(*owner);
        EXPECT_TRUE(kept.apply_held([](int& v) { v = 3; }));
        EXPECT_THROW((void)kept.apply_held([](int&) { throw std::runtime_error("the copy failed"); }),
                     std::runtime_error);
    }
    EXPECT_TRUE(kept.is_poisoned());
    auto refused = kept.lock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), poisoned_lock_error("input move"));
    owner->lock();
    EXPECT_FALSE(kept.apply_held([](int& v) { v = 4; }));
    owner->unlock();
    EXPECT_EQ(*kept.lock_even_if_poisoned(), 3);
}

// A holder that leaves by an exception poisons the lock for good; every later take fails with the lock's name
// first.
TEST(NamedLock, AFailedHolderPoisonsEveryLaterTake) {
    for (const char* name : {"saved", "waiters", "door", "map", "hello", "turn", "tray"}) {
        SCOPED_TRACE(name);
        NamedLock<int> lock(name, 0);
        EXPECT_THROW(
            {
                auto guard = lock.lock();
                **guard = 5;
                throw std::runtime_error("the save failed");
            },
            std::runtime_error);
        EXPECT_TRUE(lock.is_poisoned());
        for (int take = 0; take < 2; ++take) {
            auto refused = lock.lock();
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message().rfind(std::string(name) + ": ", 0), 0u) << refused.error().message();
            EXPECT_EQ(refused.error(), poisoned_lock_error(name));
        }
    }
}

// Only an exception that leaves the holder's scope counts: one caught inside it does not, nor does a take made
// by a destructor while another exception is already unwinding.
TEST(NamedLock, ExceptionsThatDoNotLeaveTheHolderDoNotPoison) {
    NamedLock<int> hello("hello", 0);
    {
        auto guard = hello.lock();
        try {
            throw std::runtime_error("handled here");
        } catch (const std::runtime_error&) {
            **guard = 1;
        }
    }
    EXPECT_FALSE(hello.is_poisoned());

    struct TakesOnTheWayOut {
        NamedLock<int>& lock;
        ~TakesOnTheWayOut() {
            auto guard = lock.lock();
            if (guard) **guard = 2;
        }
    };
    EXPECT_THROW(
        {
            TakesOnTheWayOut taker{hello};
            throw std::runtime_error("unrelated");
        },
        std::runtime_error);
    EXPECT_FALSE(hello.is_poisoned());
    EXPECT_EQ(**hello.lock(), 2);
}

TEST(NamedLock, AMovedGuardStillPoisonsOnce) {
    NamedLock<int> door("door", 0);
    EXPECT_THROW(
        {
            auto first = door.lock();
            auto moved = std::move(*first);
            *moved = 3;
            throw std::runtime_error("the door broke");
        },
        std::runtime_error);
    EXPECT_FALSE(door.lock());
}

// apply() changes the value under the lock as a guard's holder does: a change that throws poisons the lock, and a
// poisoned lock runs no change.
TEST(NamedLock, ApplyChangesAndPoisonsAsAGuardDoes) {
    NamedLock<std::string> turn("turn", "a");
    ASSERT_TRUE(turn.apply([](std::string& value) { value += "b"; }));
    EXPECT_EQ(**turn.lock(), "ab");
    // No result to keep: the change throws.
    EXPECT_THROW((void)turn.apply([](std::string& value) {
        value += "c";
        throw std::runtime_error("the change failed");
    }),
                 std::runtime_error);
    EXPECT_TRUE(turn.is_poisoned());
    bool ran = false;
    auto refused = turn.apply([&ran](std::string&) { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), poisoned_lock_error("turn"));
    EXPECT_FALSE(ran);
}

TEST(NamedLock, ExcludesOtherThreads) {
    NamedLock<long> map("map", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&map] {
            for (int i = 0; i < 10000; ++i) {
                auto guard = map.lock();
                long seen = **guard;
                **guard = seen + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(**map.lock(), 40000);
}

}  // namespace
}  // namespace quill::base
