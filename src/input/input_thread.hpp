#pragma once
// A viewer session's input: the intake on the data channel's side and the session's input thread. The intake
// knows input texts by their first bytes (it never parses), counts them as a person at the computer and queues
// every text for the thread (32 at most); a move that finds the queue full is kept aside instead, the newest such
// move in place of any before it. The thread wakes at least every 50 ms and injects what is queued in order, a run
// of moves as its last one, with the move kept aside in its place among them: after the texts queued before it.
// Moves never wait and never pile up; clicks, keys and text are never dropped while the thread lives.

#include "base/async/channel.hpp"
#include "base/error.hpp"
#include "base/named_lock.hpp"
#include "input/injector.hpp"
#include "input/input_watch.hpp"
#include "base/async/clock.hpp"
#include "input/move_slot.hpp"
#include "state/input_area.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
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
// One reading of the clock that stamps input (the watch's), for texts that arrived together, with what the two
// stamps take from it worked out once: the watch's milliseconds and the session stamp's value.
struct InputArrival {
    base::async::Clock::time_point at;
    const InputWatch* watch = nullptr;
    std::uint64_t watch_ms = 0;
    const state::LastInputStamp* stamp = nullptr;
    std::uint64_t stamp_value = 0;
};

// Reads the clock for texts of the session whose stamp is `stamp`.
InputArrival input_arrival_now(InputThread& input, const state::LastInputStamp& stamp);

// All of queue_input_text that never waits: true when `text` (left in place) still has to wait for room.
bool offer_input_text(InputThread& input, state::LastInputStamp& stamp, std::string& text);
bool offer_input_text(InputThread& input, state::LastInputStamp& stamp, std::string& text,
                      const InputArrival& arrived_by);

// A move that is input: {"t":"move" and its closing quote, at the very start. Nearly every text a viewer sends.
inline constexpr std::string_view MOVE_INPUT_START = R"({"t":"move")";

// A person's input at the reading `arrival`: the watch's note and the session's stamp.
inline void note_input_arrival(InputThread& input, state::LastInputStamp& stamp, const InputArrival& arrival) {
    // One reading of the time serves both the watch and the stamp: the watch's clock is the steady clock the stamp
    // counts on (a test's own clock only moves the stamp somewhere else). The reading was taken once the text had
    // come in, so the stamps never say input came before it did. Its milliseconds were worked out once for its
    // texts; a reading made for another watch or stamp is worked out again.
    InputWatch& watch = *input.watch;
    watch.note_real_input(arrival.at, arrival.watch == &watch ? arrival.watch_ms : watch.ms_of(arrival.at));
    stamp.raise_to(arrival.stamp == &stamp ? arrival.stamp_value : stamp.value_at(arrival.at));
}

// A text with the move prefix, which never waits: queued, or kept aside when the queue is full, in the same step
// as the refusal (the slot shares the queue's lock), or dropped with the ended thread.
inline void offer_move(InputThread& input, std::string& text) {
    if (!input.queue) return;  // the thread has ended
    input.queue->try_send_from(text, [&](std::uint64_t queued) { input.pending_move->keep_locked(text, queued); });
}

// offer_input_text for a text that begins with MOVE_INPUT_START, which never waits. Inline, like the stamps it
// raises: a viewer's moves come one after another.
inline void offer_move_input(InputThread& input, state::LastInputStamp& stamp, std::string& text,
                             const InputArrival& arrival) {
    note_input_arrival(input, stamp, arrival);
    offer_move(input, text);
}

// queue_input_text for a text that is not a move that is input.
std::optional<boost::asio::awaitable<void>> queue_other_input_text(InputThread& input, state::LastInputStamp& stamp,
                                                                   std::string text, const InputArrival& arrived_by);

// The same for a text that had arrived by `arrived_by`, a reading of input_arrival_now() taken after the text came
// in and no later than this call: texts that arrived together share one reading instead of one each.
inline std::optional<boost::asio::awaitable<void>> queue_input_text(InputThread& input, state::LastInputStamp& stamp,
                                                                    std::string text, const InputArrival& arrived_by) {
    if (!text.starts_with(MOVE_INPUT_START)) return queue_other_input_text(input, stamp, std::move(text), arrived_by);
    offer_move_input(input, stamp, text, arrived_by);
    return std::nullopt;
}

// The thread's parts, for the thread and its tests. A batch is injected in order, a run of moves as its last.
void inject_batch(Injector& injector, const std::vector<std::string>& batch, InputWatch& watch);
void inject_move_text(Injector& injector, std::string_view text, InputWatch& watch);
// Puts the kept move into `batch`, the texts from the `batch_start`th taken from the queue on, in its place, once
// every text queued before it is in the batch or was taken before it; otherwise leaves it kept.
void place_kept_move(MoveSlot& slot, std::vector<std::string>& batch, std::uint64_t batch_start);
// Injects the kept move once every text queued before it is among the first `taken` the thread took.
void inject_kept_move(MoveSlot& slot, std::uint64_t taken, base::NamedLock<Injector>& injector, InputWatch& watch);

}  // namespace quill::input
