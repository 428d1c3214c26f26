#include "input/input_thread.hpp"

#include "platform/thread_name.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace quill::input {
namespace {

constexpr auto WAKE_EVERY = std::chrono::milliseconds(50);
constexpr std::size_t BATCH_ROOM = 8;

constexpr std::string_view MOVE_PREFIX = R"({"t":"move)";
constexpr std::string_view INPUT_START = R"({"t":")";

using base::async::Receiver;

void input_thread(Receiver<std::string> texts, std::shared_ptr<MoveSlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                  SharedInjector injector, InputWatch& watch, base::async::Clock& clock) {
    std::vector<std::string> batch;
    std::uint64_t taken = 0;  // texts taken from the queue in all
    for (;;) {
        if (stop->load()) return;
        const auto until = clock.now() + WAKE_EVERY;
        auto first = texts.receive_waiting([&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
            return clock.wait_until(cv, lock, until);
        });
        if (!first) {
            if (first.error() == base::async::channel_closed_error()) return;
            inject_kept_move(*slot, taken, *injector, watch);
            continue;
        }
        batch.clear();
        batch.reserve(BATCH_ROOM);
        batch.push_back(std::move(*first));
        for (;;) {
            auto more = texts.try_receive();
            if (!more) break;
            batch.push_back(std::move(*more));
        }
        const std::uint64_t batch_start = taken;
        taken += batch.size();
        place_kept_move(*slot, batch, batch_start);
        auto held = injector->lock();
        if (held) inject_batch(**held, batch, watch);
    }
}

}  // namespace

void inject_batch(Injector& injector, const std::vector<std::string>& batch, InputWatch& watch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // A run of moves costs one injection: its last.
        if (has_move_prefix(batch[i]))
            while (i + 1 < batch.size() && has_move_prefix(batch[i + 1])) ++i;
        inject_move_text(injector, batch[i], watch);
    }
}

bool has_move_prefix(std::string_view text) { return text.starts_with(MOVE_PREFIX); }

bool has_input_prefix(std::string_view text) {
    if (!text.starts_with(INPUT_START)) return false;
    const std::string_view rest = text.substr(INPUT_START.size());
    const auto quote = rest.find('"');
    if (quote == std::string_view::npos) return false;
    const std::string_view word = rest.substr(0, quote);
    return word == "up" || word == "key" || word == "move" || word == "down" || word == "text" || word == "wheel";
}

InputThread::~InputThread() {
    queue.reset();
    if (handle.joinable()) handle.detach();
}

void InputThread::stop_and_join() {
    if (stop) stop->store(true);
    queue.reset();
    if (handle.joinable()) handle.join();
}

base::Result<std::unique_ptr<InputThread>> start_input_thread(SharedInjector injector, base::async::Clock& clock) {
    auto [tx, rx] = base::async::make_channel<std::string>(INPUT_QUEUE_ROOM);
    auto input = std::make_unique<InputThread>();
    input->pending_move = std::make_shared<MoveSlot>(tx.shared_lock());
    input->queue.emplace(std::move(tx));
    input->stop = std::make_shared<std::atomic<bool>>(false);
    input->waiting_sends = std::make_shared<std::atomic<std::size_t>>(0);
    InputWatch* watch_of_injector = nullptr;
    {
        auto held = injector->lock();
        if (!held) return base::Error("quill input thread: " + held.error().message());
        watch_of_injector = &(**held).lock->watch();
    }
    InputWatch& watch = *watch_of_injector;
    input->watch = &watch;
    try {
        // Whatever escapes ends only this session's input, never the process.
        input->handle = std::thread(platform::named_thread(
            "quill-input", [rx = std::move(rx), slot = input->pending_move, stop = input->stop,
                            injector = std::move(injector), &watch, &clock]() mutable {
                input_thread(std::move(rx), std::move(slot), std::move(stop), std::move(injector), watch, clock);
            }));
    } catch (const std::system_error& e) {
        return base::Error(std::string("quill input thread: ") + e.what());
    }
    return input;
}

InputArrival input_arrival_now(InputThread& input, const state::LastInputStamp& stamp) {
    const auto now = input.watch->clock().now();
    return {now, input.watch, input.watch->ms_of(now), &stamp, stamp.value_at(now)};
}

bool offer_input_text(InputThread& input, state::LastInputStamp& stamp, std::string& text) {
    return offer_input_text(input, stamp, text, input_arrival_now(input, stamp));
}

bool offer_input_text(InputThread& input, state::LastInputStamp& stamp, std::string& text,
                      const InputArrival& arrival) {
    if (text.starts_with(MOVE_INPUT_START)) {
        offer_move_input(input, stamp, text, arrival);
        return false;
    }
    if (has_input_prefix(text)) note_input_arrival(input, stamp, arrival);
    if (has_move_prefix(text)) {
        offer_move(input, text);
        return false;
    }
    if (!input.queue) return false;  // the thread has ended
    // A text must not pass one that already waits for room.
    if (input.waiting_sends->load() > 0) return true;
    auto offered = input.queue->try_send_from(text);
    if (offered) return false;
    // Full: it waits for room; a thread that ended drops it.
    return offered.error() != base::async::channel_closed_error();
}

namespace {

// A text's place among those waiting for room, from the moment it must wait until it is sent or dropped (also when
// its wait is dropped unawaited).
class WaitingTurn {
public:
    explicit WaitingTurn(std::shared_ptr<std::atomic<std::size_t>> waiting) : waiting_(std::move(waiting)) {
        ++*waiting_;
    }
    WaitingTurn(WaitingTurn&& other) noexcept : waiting_(std::move(other.waiting_)) {}
    WaitingTurn(const WaitingTurn&) = delete;
    WaitingTurn& operator=(const WaitingTurn&) = delete;
    WaitingTurn& operator=(WaitingTurn&&) = delete;
    ~WaitingTurn() {
        if (waiting_) --*waiting_;
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> waiting_;
};

// Waits for the thread to make room, holding no thread meanwhile.
// The turn is held until the text is in, so the count of waiting senders stays right.
boost::asio::awaitable<void> send_when_room(InputThread& input, [[maybe_unused]] WaitingTurn turn, std::string text) {
    auto sent = co_await input.queue->send(std::move(text));
    (void)sent;  // a thread that ended drops the text
}

}  // namespace

std::optional<boost::asio::awaitable<void>> queue_input_text(InputThread& input, state::LastInputStamp& stamp,
                                                             std::string text) {
    return queue_input_text(input, stamp, std::move(text), input_arrival_now(input, stamp));
}

std::optional<boost::asio::awaitable<void>> queue_other_input_text(InputThread& input, state::LastInputStamp& stamp,
                                                                   std::string text, const InputArrival& arrived_by) {
    if (!offer_input_text(input, stamp, text, arrived_by)) return std::nullopt;
    // The turn is taken now, before any later text is offered.
    return send_when_room(input, WaitingTurn(input.waiting_sends), std::move(text));
}

void inject_move_text(Injector& injector, std::string_view text, InputWatch& watch) {
    watch.note_real_input();
    InputSourceScope viewer(InputSource::viewer);
    auto msg = read_input_msg(text);
    if (msg) inject_input(injector, *msg);
}

void place_kept_move(MoveSlot& slot, std::vector<std::string>& batch, std::uint64_t batch_start) {
    auto kept = slot.take_due(batch_start + batch.size());
    if (!kept) return;
    // A move kept before the batch's first text was due at an earlier look; first is the nearest place.
    const std::uint64_t at = kept->after > batch_start ? kept->after - batch_start : 0;
    batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(at), std::move(kept->text));
}

void inject_kept_move(MoveSlot& slot, std::uint64_t taken, base::NamedLock<Injector>& injector, InputWatch& watch) {
    auto kept = slot.take_due(taken);
    if (!kept) return;
    auto held = injector.lock();
    if (!held) return;
    inject_move_text(**held, kept->text, watch);
}

}  // namespace quill::input
