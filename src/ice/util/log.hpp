#pragma once
// The agent's levelled diagnostic lines, under targets such as "kestrune::agent". Nothing is written unless a
// sink is installed: the program installs none; tests install one to read the lines.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::log {

inline constexpr std::string_view TARGET_AGENT = "kestrune::agent";
inline constexpr std::string_view TARGET_AGENT_INTERNAL = "kestrune::agent::agent_internal";
inline constexpr std::string_view TARGET_AGENT_SELECTOR = "kestrune::agent::agent_selector";
inline constexpr std::string_view TARGET_AGENT_GATHER = "kestrune::agent::agent_gather";
inline constexpr std::string_view TARGET_MDNS = "kestrune::mdns";
inline constexpr std::string_view TARGET_UTIL = "kestrune::util";
inline constexpr std::string_view TARGET_TURN = "kestrune::turn";

// Lower is more severe; a sink installed for a level gets that level and every more severe one.
enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
    Level level;
    std::string target;
    std::string message;
};

using Sink = std::function<void(const Record&)>;

// Installs the one sink (replacing any) for lines up to `max_level`; an empty sink removes it. The sink may be
// called from any thread, one line at a time.
void set_sink(Sink sink, Level max_level);

// Whether a line of this level would reach a sink (a cheap check before formatting).
bool enabled(Level level);
void write(Level level, std::string_view target, std::string message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

// For tests: collects every line up to `max_level` while it lives, replacing any sink, and removes its sink at
// its end.
class Capture {
public:
    explicit Capture(Level max_level = Level::Trace);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Whether a line of `target` has exactly this message.
    bool has(std::string_view target, std::string_view message) const;

private:
    // Shared with the installed sink, which another thread may still be calling when the capture ends.
    struct State {
        std::mutex mutex;
        std::vector<Record> records;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kestrune::log
