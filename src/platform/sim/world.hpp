#pragma once
// The simulated Windows desktop: the control surface through which tests (and `make run`) set what the
// operating system would report, switch failures on, and read back what the program did to it.
// Every sim implementation of the platform seam reads and writes this one world.

#include "base/error.hpp"
#include "platform/folders.hpp"
#include "platform/message_box.hpp"
#include "platform/ui_windows.hpp"
#include "platform/network.hpp"
#include "platform/registry.hpp"
#include "platform/sim/screen_world.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quill::platform::sim {

struct ProcessRun {
    std::string program;
    std::vector<std::string> args;
};

// Thrown by exit_process when a test has asked to see the exit instead of losing its process.
struct ProcessExit {
    int code = 0;
};

struct World {
    // Where the simulated computer keeps its files (its record, user keys, known folders).
    std::filesystem::path root;

    // Identity of the computer and its user.
    std::string machine_guid;
    std::string user_sid;
    std::optional<std::string> dns_host_name;
    std::map<std::tuple<RegistryHive, std::string, std::string>, std::string> registry;

    // Known folders; a missing entry means the system does not know the folder.
    std::map<KnownFolder, std::filesystem::path> folders;
    std::filesystem::path temp;

    // When set, replaces the real adapter list of this Linux machine.
    std::optional<std::vector<AdapterAddress>> adapters;

    // Programs the process started, in order, and how the simulated system answers each start.
    std::vector<ProcessRun> processes;
    std::function<std::optional<int>(const ProcessRun&)> process_handler;
    // Programs started without waiting for them, in order.
    std::vector<std::filesystem::path> started_programs;
    // Documents and addresses opened with the shell (a browser for a web address), in order.
    std::vector<std::string> opened_documents;
    // Handlers of the console's control events, in the order added; raise_console_event calls them.
    std::vector<void (*)(std::uint32_t)> console_handlers;

    // Message boxes shown, in order, and who answers them: nobody, and the box fails; no answer (nullopt), and
    // the box stays open until something chooses for it.
    std::vector<MessageBoxRequest> message_boxes;
    std::function<std::optional<MessageBoxAnswer>(const MessageBoxRequest&)> message_box_handler;
    struct OpenMessageBox {
        std::uint64_t id = 0;
        std::uint32_t thread = 0;
        std::string caption;
        std::optional<MessageBoxAnswer> chosen;
    };
    std::vector<OpenMessageBox> open_message_boxes;

    // The notification-area icon, and what the person does with it (events the tray thread takes in order).
    struct TrayEvent {
        enum class Kind { DoubleClick, ChooseFromMenu, TaskbarCreated, SessionEnding } kind;
        int item = 0;  // ChooseFromMenu
    };
    struct Tray {
        std::uint64_t token = 0;  // of the running tray thread; 0 when none runs
        bool icon_shown = false;
        std::size_t icon_adds = 0;
        std::string tip;
        std::vector<std::string> last_menu;
        std::vector<TrayEvent> events;
        bool quit = false;
        bool fails = false;
    } tray;

    // The program's banner windows: those open now, each with its look, and how many were ever made.
    std::map<std::uint64_t, BannerLook> open_banners;
    std::size_t banners_made = 0;
    bool banner_fails = false;
    std::uint64_t next_window_id = 1;

    // When set, the path of the running program instead of the test binary's own.
    std::optional<std::filesystem::path> program_path;
    // exit_process throws ProcessExit instead of ending the process.
    bool exit_throws = false;

    // What the program set.
    std::optional<std::string> console_title;
    bool dpi_awareness_set = false;

    // Failure switches.
    bool seal_refused = false;
    bool random_fails = false;
    bool replace_fails = false;
    bool start_fails = false;
    bool console_refused = false;
    bool dpi_refused = false;

    // Drives by letter, each a folder (C: is the root itself); every path whose final form was asked for, in order
    // (what the system would have opened); switches for unreadable files and a shell that refuses to open.
    std::map<char, std::filesystem::path> drives;
    std::vector<std::string> opened_paths;
    bool file_reads_fail = false;
    bool shell_open_fails = false;

    // The default output device's sound as loopback capture sees it: a tone of `tone_hz` at `amplitude`, or
    // silent packets; no device at all; reads that fail. `opens` counts captures set up.
    struct Sound {
        bool device = true;
        bool silent = false;
        bool read_fails = false;
        double tone_hz = 440.0;
        float amplitude = 0.25f;
        std::size_t opens = 0;
    } sound;

    // The graphics card's own H.264 encoder, offered when no encoder is scripted (platform/sim/encoder_world.hpp):
    // a computer a program run keeps has one, so a program started as a child encodes real pictures; a test's
    // fresh computer has none.
    bool graphics_encoder = false;

    // Displays, their frame buffers and the mouse cursor (platform/sim/screen_world.hpp).
    ScreenWorld screens = default_screen_world();
    SimCursor cursor;
};

// The world, locked for the caller's use. Keep the lock short: seam calls take it too.
class WorldLock {
public:
    WorldLock();
    World* operator->() { return world_; }
    World& operator*() { return *world_; }

private:
    std::unique_lock<std::mutex> lock_;
    World* world_;
};

inline WorldLock world() { return WorldLock(); }

// A program run lives on one simulated computer that outlasts it, as a real one does: its first look at the world
// opens the computer kept in world_store_folder(), making it there on first use. A folder that cannot be opened
// ends the process with code 1 and a line on standard error that says why.
//
// Where that computer is kept: beside a test copy's own folder (QUILLREST_CONFIG_DIR with "-sim" added to its
// name), else in the user's data folder ($XDG_DATA_HOME/quillrest-sim, or ~/.local/share/quillrest-sim).
base::Result<std::filesystem::path> world_store_folder();

// The world becomes the computer kept in `folder` (its record, identity, registry values, the user's sealing key
// and known folders), with nothing recorded and no failures switched on; a folder without a record gets a new
// computer, written there before this returns. A damaged record or key is an error that names the folder, and the
// world is then left as it was.
base::Result<void> open_world(const std::filesystem::path& folder);

// Back to a fresh simulated computer in a new folder under the system's temporary folder, for one test: a new
// machine GUID and user, the default registry values, known folders inside the root, no failures, nothing
// recorded. The folders of the fresh computers before it are removed; a computer opened from its store is not.
void reset_world();

// Removes the fresh computers' folders (at the end of a test run), and those of processes that have ended without
// removing theirs: a death test's child, which makes a fresh computer as every test does and then dies by design.
void remove_world_files();

// Calls the console event handlers the program added, as the system would on that event, on this thread.
void raise_console_event(std::uint32_t event);

// What a default world's icacls does: restricts the file (or folder) to its owner.
std::optional<int> default_process_handler(const ProcessRun& run);

}  // namespace quill::platform::sim
