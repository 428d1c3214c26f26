#pragma once
// A viewer session's input: the intake on the data channel's side and the session's input thread. The intake
// knows input texts by their first bytes (it never parses), counts them as a person at the computer, keeps the
// newest move aside and queues every text for the thread (32 at most). The thread wakes at least every 50 ms,
// injects what is queued in order, a run of moves as its last one, then the move kept aside. Moves never wait and
// never pile up; clicks, keys and text are never dropped while the thread lives.

#include "base/async/channel.hpp"
#include "base/error.hpp"
#include "base/named_lock.hpp"
#include "input/injector.hpp"
#include "base/async/clock.hpp"
#include "input/move_slot.hpp"
#include "state/input_area.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quill::input {

inline constexpr std::size_t INPUT_QUEUE_ROOM = 32;

// {"t":"move at the very start, no blanks.
bool has_move_prefix(std::string_view text);
// {"t":" at the start, then up, key, move, down, text or wheel, then a double quote.
bool has_input_prefix(std::string_view text);

class InputThread {
public:
    InputThread() = default;
    InputThread(const InputThread&) = delete;
    InputThread& operator=(const InputThread&) = delete;
    // Drops the sending side, so the thread ends once it has injected what is queued; the thread is not waited for.
    ~InputThread();

    // Sets the stop flag and waits for the thread to end (within one 50 ms wake and one batch).
    void stop_and_join();

    std::optional<base::async::Sender<std::string>> queue;
    std::shared_ptr<MoveSlot> pending_move;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread handle;
    InputWatch* watch = nullptr;
    // Non-move texts waiting for room; a later one waits behind them.
    std::shared_ptr<std::atomic<std::size_t>> waiting_sends;
};

// Starts the thread on the session's injector; an error that begins "quill input thread" when the system will
// not make it.
base::Result<std::unique_ptr<InputThread>> start_input_thread(SharedInjector injector,
                                                              base::async::Clock& clock = base::async::steady_clock());

// Takes one viewer text. Moves and texts that find room are taken at once, with no coroutine, and nothing comes
// back. Any other text comes back as its wait for room, its turn already taken: awaiting it sends the text without
// holding the caller's thread (await it before the next text). Once the thread has ended, texts are dropped.
std::optional<boost::asio::awaitable<void>> queue_input_text(InputThread& input, state::LastInputStamp& stamp,
                                                             std::string text);
// The same for a text that had arrived by `arrived_by`, a reading of input_arrival_now() taken after the text came
// in and no later than this call: texts that arrived together share one reading instead of one each.
std::optional<boost::asio::awaitable<void>> queue_input_text(InputThread& input, state::LastInputStamp& stamp,
                                                             std::string text, base::async::Clock::time_point arrived_by);

// The clock reading that stamps input (the watch's clock).
base::async::Clock::time_point input_arrival_now(InputThread& input);

// All of queue_input_text that never waits: true when `text` (left in place) still has to wait for room.
bool offer_input_text(InputThread& input, state::LastInputStamp& stamp, std::string& text);
bool offer_input_text(InputThread& input, state::LastInputStamp& stamp, std::string& text,
                      base::async::Clock::time_point arrived_by);

// The thread's parts, for the thread and its tests. A batch is injected in order, a run of moves as its last.
void inject_batch(Injector& injector, const std::vector<std::string>& batch, InputWatch& watch);
void inject_move_text(Injector& injector, std::string_view text, InputWatch& watch);
void inject_pending_move(MoveSlot& slot, base::NamedLock<Injector>& injector, InputWatch& watch);

}  // namespace quill::input
