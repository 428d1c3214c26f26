#pragma once
// The one shared record of the running program. The main run makes it once, right after the sign-in state is
// loaded, and every task that needs it holds a counted reference. Only small or forward-declared types live here,
// so any module can take it without pulling the others in.

#include "base/async/channel.hpp"
#include "base/named_lock.hpp"
#include "state/notification.hpp"
#include "state/port_mapping.hpp"
#include "state/saved.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quill::door {
class RunningDoor;
}

namespace quill::state {

// The program's build number: the first status line, the website's "hello", the update comparison.
inline constexpr unsigned PROGRAM_BUILD = 72;

// What a sign-in waiter is told: nothing but that it happened.
struct SignedIn {};
// The sending end of one sign-in wait. Dropping it without a send ends that wait with an error.
using SignInWaiter = base::async::Sender<SignedIn>;
using SignInWait = base::async::Receiver<SignedIn>;

// The program door that is listening now, or null. The door module defines it; dropping it stops that door.
using DoorSlot = std::shared_ptr<door::RunningDoor>;

// The reconnect state of the connect loop.
struct HelloState {
    // Time since the connect loop began at the website's first "token" refusal.
    std::optional<std::chrono::steady_clock::duration> token_refused_since;
    std::chrono::steady_clock::duration reconnect_backoff = std::chrono::seconds(3);
};

struct PublicState {
    PublicState(std::string key, Saved loaded);
    PublicState(const PublicState&) = delete;
    PublicState& operator=(const PublicState&) = delete;

    const std::string page_key;
    base::NamedLock<Saved> saved;
    base::NamedLock<std::vector<SignInWaiter>> waiters{"waiters", {}};
    base::NamedLock<DoorSlot> door{"door", nullptr};
    base::NamedLock<std::optional<PortMapping>> map{"map", std::nullopt};
    std::atomic<std::size_t> active_sessions{0};
    Notification relink;
    base::NamedLock<HelloState> hello{"hello", {}};
    // A new website API token could not be saved; the local page shows a notice while it is set.
    std::atomic<bool> api_token_unsaved{false};
};

// The record with a freshly drawn page key and `loaded` moved in; every other field as made. The system random
// source failing stops the process (a "system rng" line).
std::shared_ptr<PublicState> make_public_state(Saved loaded);

// A new sign-in wait: its waiter goes into `waiters`, the caller keeps the wait.
std::pair<SignInWaiter, SignInWait> make_sign_in_wait();

// Thrown by a take of a poisoned named lock: the fatal error of the taking task or thread. Its message begins
// with the lock's name, a colon and a blank.
class PoisonedLock : public std::runtime_error {
public:
    explicit PoisonedLock(const base::Error& error) : std::runtime_error(error.message()) {}
};

// The guard of a named lock, or PoisonedLock when an earlier holder failed while holding it.
template <class T>
typename base::NamedLock<T>::Guard take(base::NamedLock<T>& lock) {
    auto taken = lock.lock();
    if (!taken) throw PoisonedLock(taken.error());
    return std::move(*taken);
}

inline base::NamedLock<Saved>::Guard lock_saved(PublicState& state) { return take(state.saved); }
inline base::NamedLock<HelloState>::Guard lock_hello(PublicState& state) { return take(state.hello); }

}  // namespace quill::state
