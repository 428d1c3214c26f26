#pragma once
// Self-update: every 15 minutes the website is asked for its newest build; a newer one is offered to the user,
// and on Yes downloaded, checked (a Windows program, the published SHA-256), swapped in place of the running
// program file with the old one kept beside it, started, and this process ends.

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::state {
struct PublicState;
}

namespace quill::site {

inline constexpr auto UPDATE_CHECK_INTERVAL = std::chrono::seconds(900);
inline constexpr std::size_t MANIFEST_CAP = 65536;
inline constexpr std::size_t DOWNLOAD_CAP = 42991616;  // 41 MiB of raw reply
inline constexpr std::size_t PROGRAM_MIN_BYTES = 100000;
inline constexpr std::size_t PROGRAM_MAX_BYTES = 41943040;  // 40 MiB
inline constexpr std::string_view UPDATE_FILE = ".quillrest-update.exe";
inline constexpr std::string_view PREVIOUS_FILE = ".quillrest-previous.exe";

struct ReleaseManifest {
    std::uint32_t build = 0;
    std::string sha256;  // 64 lower-case hex digits
};

enum class UpdateAnswer { Yes = 0, No = 1, Cancel = 2 };

// The reply of "/api/agent/release": "build" an integer from 1 to 4294967295, "sha256" 64 hex digits in either
// case; anything else is no manifest.
std::optional<ReleaseManifest> parse_release_manifest(std::string_view text);

// The Yes/No/Cancel box. Blocks until answered; a box that cannot be shown counts as No.
UpdateAnswer ask_install_update();

// Stands for a module this build does not have: nothing to stop.
void nothing_to_stop();

// What ends this process after a successful swap, besides the exit: the input hooks and the capture helper are
// stopped first. The composition root hands them to the update task.
struct UpdateExitHooks {
    // The input module is not part of this build.
    std::function<void()> stop_input_hooks = nothing_to_stop;
    // The capture helper is not part of this build.
    std::function<void()> stop_session_helper = nothing_to_stop;
};

// Writes the program beside the running one, swaps the files by renaming (the old one becomes
// PREVIOUS_FILE), starts the new program, runs the exit hooks and ends the process with exit code 0. Returns
// only with an error.
base::Error apply_update(std::string_view program_bytes, const UpdateExitHooks& hooks);

// Deletes a leftover UPDATE_FILE beside the running program; never fails.
void remove_update_leftover();

// One round of the update task; `declined_build` is the task's memory of the build it must not offer again.
boost::asio::awaitable<void> update_round(std::shared_ptr<state::PublicState> state, std::uint32_t& declined_build,
                                          UpdateExitHooks hooks);

// The update task: a round at once, then one every UPDATE_CHECK_INTERVAL after the last ended. Never ends.
boost::asio::awaitable<void> check_for_update(std::shared_ptr<state::PublicState> state, UpdateExitHooks hooks);

}  // namespace quill::site
