#include "actions/caret_watch.hpp"

#include "platform/thread_name.hpp"

#include <chrono>

namespace quill::actions {

namespace {

constexpr std::chrono::milliseconds POLL{40};
constexpr std::uint8_t OFF_POLLS_BEFORE_OFF = 5;  // off is published on the sixth off poll in a row

constexpr std::int32_t COMBO = 50003;
constexpr std::int32_t EDIT = 50004;
constexpr std::int32_t SPINNER = 50016;
constexpr std::int32_t CUSTOM = 50025;
constexpr std::int32_t DOCUMENT = 50030;

void caret_watch_thread(const std::shared_ptr<CaretState>& state, const std::shared_ptr<std::atomic<bool>>& stop) {
    // One client for the thread's life; without one only the system caret decides.
    auto opened = platform::open_ui_client(platform::UiApartment::single_threaded);
    std::unique_ptr<platform::UiClient> client = opened ? std::move(*opened) : nullptr;
    CaretPolls polls(*state);
    while (!stop->load()) {
        polls.poll(focus_takes_text(client.get()));
        std::this_thread::sleep_for(POLL);
    }
}

}  // namespace

void publish_caret_state(CaretState& state, bool on) {
    std::lock_guard guard(state.mutex);
    state.on = on;
    ++state.generation;
}

std::optional<std::string> caret_message(CaretState& state, std::uint64_t& last_generation) {
    std::lock_guard guard(state.mutex);
    if (state.generation == last_generation) return std::nullopt;
    last_generation = state.generation;
    return state.on ? std::string(R"({"t":"caret","on":true})") : std::string(R"({"t":"caret","on":false})");
}

bool focus_takes_text(platform::UiClient* client) {
    if (platform::system_caret_shown()) return true;
    if (!client) return false;
    auto focused = client->focused_element();
    if (!focused || !*focused) return false;
    auto type = (*focused)->control_type();
    if (!type) return false;
    switch (*type) {
        case EDIT:
        case COMBO:
        case SPINNER: {
            // A flag that cannot be read counts as writable: better a keyboard too many than none.
            auto read_only = (*focused)->value_read_only();
            return !(read_only && *read_only);
        }
        case DOCUMENT:
        case CUSTOM: {
            auto selection = (*focused)->has_text_selection();
            return selection && *selection;
        }
        default:
            return false;
    }
}

void CaretPolls::poll(bool on) {
    if (on) {
        if (!published_) publish_caret_state(state_, true);
        published_ = true;
        off_polls_ = 0;
        return;
    }
    if (off_polls_ < 255) ++off_polls_;
    if (published_ && off_polls_ > OFF_POLLS_BEFORE_OFF) {
        publish_caret_state(state_, false);
        published_ = false;
    }
}

CaretWatch& CaretWatch::operator=(CaretWatch&& other) noexcept {
    if (this != &other) {
        let_go();
        state = std::move(other.state);
        thread = std::move(other.thread);
        other.thread.reset();
    }
    return *this;
}

void CaretWatch::let_go() noexcept {
    if (thread && thread->joinable()) thread->detach();
    thread.reset();
}

CaretWatch start_caret_watch(std::shared_ptr<std::atomic<bool>> stop) {
    CaretWatch watch;
    watch.state = std::make_shared<CaretState>();
    try {
        watch.thread.emplace(platform::named_thread(
            "quill-focus", [state = watch.state, stop = std::move(stop)] { caret_watch_thread(state, stop); }));
    } catch (const std::system_error&) {
        // No thread: the state stays off and the viewer never hears of a caret.
    }
    return watch;
}

void stop_caret_watch(CaretWatch& watch) {
    if (watch.thread && watch.thread->joinable()) watch.thread->join();
    watch.thread.reset();
}

}  // namespace quill::actions
