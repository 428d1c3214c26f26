#include "ice/util/log.hpp"

#include <atomic>
#include <memory>

namespace kestrune::log {
namespace {

// -1: no sink. Read on every line, so it is the one thing checked without the lock.
std::atomic<int> max_enabled{-1};
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

void set_sink(Sink sink, Level max_level) {
    std::lock_guard lock(sink_mutex);
    if (sink) {
        current_sink = std::make_shared<const Sink>(std::move(sink));
        max_enabled.store(static_cast<int>(max_level), std::memory_order_release);
    } else {
        current_sink.reset();
        max_enabled.store(-1, std::memory_order_release);
    }
}

bool enabled(Level level) { return static_cast<int>(level) <= max_enabled.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        if (static_cast<int>(level) > max_enabled.load(std::memory_order_relaxed)) return;
        sink = current_sink;
    }
    if (sink) (*sink)(Record{level, std::string(target), std::move(message)});
}

Capture::Capture(Level max_level) : state_(std::make_shared<State>()) {
    set_sink(
        [state = state_](const Record& r) {
            std::lock_guard lock(state->mutex);
            state->records.push_back(r);
        },
        max_level);
}

Capture::~Capture() { set_sink(Sink{}, Level::Error); }

std::vector<Record> Capture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool Capture::has(std::string_view target, std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& r : state_->records) {
        if (r.target == target && r.message == message) return true;
    }
    return false;
}

}  // namespace kestrune::log
