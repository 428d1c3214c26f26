#pragma once
// The screen list: every monitor that can be captured, in a fixed order, each tied to the DXGI output that shows
// it when there is one, with a key to find it again and a label for people. Built fresh on every call.
// `ScreenState` is a picture loop's published choice of screen, from which the peer session builds "screens".

#include "base/named_lock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::video {

struct Screen {
    std::string key;    // "adapter:output:x,y,widthxheight"
    std::string label;  // "Screen 2 of 3 · DISPLAY2"
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;   // always positive
    std::int32_t height = 0;  // always positive
    std::uint32_t adapter = 0;
    std::uint32_t output = 0;
    bool gdi_only = false;  // no DXGI output shows it: only screen copying works
};

// A GDI monitor while the list is built.
struct MonitorRecord {
    std::string device_name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A DXGI output that desktop duplication could capture.
struct OutputRecord {
    std::string device_name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t adapter = 0;
    std::uint32_t output = 0;
};

// Every monitor of the system, possibly none. Never fails; blocks on GDI and DXGI (run it on the blocking pool
// from the runtime).
std::vector<Screen> enumerate_screens();

// The list from its two sources (the part of enumerate_screens above the system calls).
std::vector<Screen> build_screen_list(std::vector<MonitorRecord> monitors, const std::vector<OutputRecord>& outputs);

// Drops records without positive size and records whose rectangle equals an earlier one's.
std::vector<MonitorRecord> dedupe_screens(std::vector<MonitorRecord> monitors);

// The output that shows the monitor: the same rectangle, or the same corner at one of the display scalings;
// each output is used at most once.
std::optional<std::size_t> match_output_for_monitor(const MonitorRecord& monitor,
                                                    const std::vector<OutputRecord>& outputs,
                                                    std::vector<bool>& used);

class ScreenState {
public:
    struct Published {
        std::string label;
        std::uint32_t index = 0;
        std::uint32_t count = 0;
        std::uint64_t version = 0;
        bool off = false;
    };

    ScreenState(std::string label, bool off, std::int32_t choice)
        : published_("screen state", Published{std::move(label), 0, 0, 0, off}), selected(choice) {}

    base::NamedLock<Published>& published() { return published_; }

private:
    base::NamedLock<Published> published_;

public:
    // Read and written by the picture loop and the viewer's messages only, outside the lock: the viewer's
    // choice of screen, and a request to look at the screen list again.
    std::atomic<std::int32_t> selected;
    std::atomic<bool> next_screen{false};
};

// The record a picture starts with: "Screens are off", off, nothing published yet.
std::shared_ptr<ScreenState> new_screen_state(std::int32_t selected);

// Stores a new choice; the same choice again changes nothing. A poisoned lock drops it.
void publish_screen_state(ScreenState& state, const std::string& label, std::uint32_t index, std::uint32_t count,
                          bool off);

// {"t":"screens",...} when the state changed since `last_version` (which is then moved on); otherwise nothing.
std::optional<std::string> screens_message(ScreenState& state, std::uint64_t& last_version);

}  // namespace quill::video
