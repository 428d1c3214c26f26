#pragma once
// The caret watch: whether the keyboard focus takes text, polled every 40 ms on a thread of its own and published
// only on change, so a viewer hears one short message per change. On shows at once; off only after six off
// polls in a row, so focus passing through a button does not flicker.

#include "platform/ui_automation.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quill::actions {

struct CaretState {
    std::mutex mutex;
    std::uint64_t generation = 0;
    bool on = false;
};

void publish_caret_state(CaretState& state, bool on);
// The message for the state when it changed since `last_generation` (which it then moves up), else nothing.
std::optional<std::string> caret_message(CaretState& state, std::uint64_t& last_generation);

// One poll's view of the focus: the system caret first, then the focused element's kind and patterns.
bool focus_takes_text(platform::UiClient* client);

// The on/off rule over successive polls.
class CaretPolls {
public:
    explicit CaretPolls(CaretState& state) : state_(state) {}
    void poll(bool on);

private:
    CaretState& state_;
    bool published_ = false;
    std::uint8_t off_polls_ = 0;
};

// What start_caret_watch gives. A watch dropped without stop_caret_watch (a session's error path) lets its thread
// go instead of ending the process: the thread holds its own references and ends at its next poll once the
// owner's stop flag is set.
struct CaretWatch {
    CaretWatch() = default;
    CaretWatch(CaretWatch&&) noexcept = default;
    CaretWatch& operator=(CaretWatch&& other) noexcept;
    CaretWatch(const CaretWatch&) = delete;
    CaretWatch& operator=(const CaretWatch&) = delete;
    ~CaretWatch() { let_go(); }

    std::shared_ptr<CaretState> state;
    std::optional<std::thread> thread;

private:
    void let_go() noexcept;
};

// Starts the "quill-focus" thread; it ends within one poll once `stop` is set.
CaretWatch start_caret_watch(std::shared_ptr<std::atomic<bool>> stop);
// The caller sets the stop flag first.
void stop_caret_watch(CaretWatch& watch);

}  // namespace quill::actions
