#pragma once
// The tray icon: its tip tells whether sharing is on, a double click opens the local page, and its menu offers
// Open, the sharing switch and Quit. It lives on a thread of its own; its commands go through an unbounded
// channel to the main run's menu task.

#include "base/async/channel.hpp"
#include "base/named_lock.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace quill::shell {

enum class TrayCommand { Open = 0, ToggleSharing = 1, Quit = 2 };

using TraySender = base::async::Sender<TrayCommand>;
using TrayReceiver = base::async::Receiver<TrayCommand>;

// The sharing state that the tip and the menu show; written by update_tray_sharing only.
inline std::atomic<bool> TRAY_SHARING{false};

// The "tray" slot: the sending end the tray thread put there last.
base::NamedLock<std::optional<TraySender>>& tray_slot();

// A channel for the tray's commands, without a bound.
std::pair<TraySender, TrayReceiver> make_tray_channel();

// "Quillrest — sharing on" or "Quillrest — sharing off".
std::string tray_tip(bool sharing);

// Shows `sharing`, then starts the tray thread, which puts `sender` in the slot once its window exists. A thread
// that cannot start leaves the program without a tray.
// `session_ending` is what must happen before the user's session ends (log-off, shutdown): run synchronously on
// the tray thread, because a program without a console hears of the end only there. The composition root puts
// the router port's close here; empty, nothing runs.
void start_tray(TraySender sender, bool sharing, std::function<void()> session_ending);

// Sets TRAY_SHARING and the tip of a running tray; from any thread.
void update_tray_sharing(bool sharing);

// Sends the command to the menu task when there is one; nothing otherwise.
void send_tray_command(TrayCommand command);

}  // namespace quill::shell
