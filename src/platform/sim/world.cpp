#include "platform/sim/world.hpp"

#include "platform/sim/clipboard_world.hpp"

#include "platform/sim/world_store.hpp"
#include "platform/sim/input_world.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quill::platform::sim {
namespace {

// Never destroyed: threads of the simulated desktop (banner, tray, message boxes) may still look at it while the
// process exits.
std::mutex& world_mutex = *new std::mutex;
World& the_world = *new World;
bool initialised = false;
// The start of a fresh computer's folder name; the process id and a count follow.
constexpr std::string_view ROOT_PREFIX = "quillrest-sim-";
// The folders of the fresh computers reset_world made, removed by the next reset or at the end of the run.
std::vector<std::filesystem::path>& fresh_roots = *new std::vector<std::filesystem::path>;

void remove_fresh_roots() {
    std::error_code ec;
    for (const auto& root : fresh_roots) std::filesystem::remove_all(root, ec);
    fresh_roots.clear();
}

// A fresh computer lives no longer than its process: its folders go at a normal exit, whichever main ran (a
// benchmark's as well as the tests'). What it removes is never destroyed, so the order of exit does not matter.
struct RemoveFreshAtExit {
    RemoveFreshAtExit() = default;
    RemoveFreshAtExit(const RemoveFreshAtExit&) = delete;
    RemoveFreshAtExit& operator=(const RemoveFreshAtExit&) = delete;
    ~RemoveFreshAtExit() {
        std::lock_guard lock(world_mutex);
        remove_fresh_roots();
    }
} remove_fresh_at_exit;

void fill_fresh(World& w) {
    static std::atomic<int> generation{0};
    const auto root = std::filesystem::temp_directory_path() /
                      fmt::format("{}{}-{}", ROOT_PREFIX, static_cast<long>(::getpid()), generation++);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    fresh_roots.push_back(root);
    detail::fill_computer(w, root, detail::draw_machine_guid(), detail::draw_user_sid());
}

// A program's first look at the world: the computer it runs on must be there, or nothing it does means anything.
void boot(World& w) {
    auto folder = world_store_folder();
    auto opened = folder ? detail::open_computer(w, *folder) : base::Result<void>(folder.error());
    if (opened) {
        w.graphics_encoder = true;
        return;
    }
    const std::string line = "Quill: " + opened.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

namespace detail {

void fill_computer(World& w, const std::filesystem::path& root, const std::string& machine_guid,
                   const std::string& user_sid) {
    w = World{};
    w.root = root;
    w.machine_guid = machine_guid;
    w.user_sid = user_sid;
    w.dns_host_name = "quill-sim";
    w.registry[{RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"}] = w.machine_guid;
    w.registry[{RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"}] =
        "Windows 10 Pro";
    w.registry[{RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
                "ComputerName"}] = "QUILL-SIM";
    auto profile = w.root / "Users" / "quill";
    w.folders[KnownFolder::Profile] = profile;
    w.folders[KnownFolder::LocalAppData] = profile / "AppData" / "Local";
    w.folders[KnownFolder::Desktop] = profile / "Desktop";
    w.folders[KnownFolder::Documents] = profile / "Documents";
    w.folders[KnownFolder::Downloads] = profile / "Downloads";
    w.folders[KnownFolder::Pictures] = profile / "Pictures";
    w.drives['C'] = w.root;
    w.temp = profile / "AppData" / "Local" / "Temp";
    std::error_code ec;
    for (const auto& [kind, path] : w.folders) std::filesystem::create_directories(path, ec);
    std::filesystem::create_directories(w.temp, ec);
    w.process_handler = default_process_handler;
}

}  // namespace detail

WorldLock::WorldLock() : lock_(world_mutex), world_(&the_world) {
    if (!initialised) {
        boot(the_world);
        initialised = true;
    }
}

base::Result<void> open_world(const std::filesystem::path& folder) {
    std::lock_guard lock(world_mutex);
    auto opened = detail::open_computer(the_world, folder);
    if (opened) initialised = true;
    return opened;
}

void reset_world() {
    {
        std::lock_guard lock(world_mutex);
        remove_fresh_roots();
        fill_fresh(the_world);
        initialised = true;
    }
    reset_input_world();
    reset_clipboard_world();
}

void remove_world_files() {
    // The world stays as it is: a late look at it (a thread that ends with the process) must not make a computer.
    std::lock_guard lock(world_mutex);
    remove_fresh_roots();
    // The process id is the number after the prefix; a process that no longer exists has no use for its folders.
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(ec), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(ROOT_PREFIX)) continue;
        long pid = 0;
        const char* first = name.data() + ROOT_PREFIX.size();
        const auto [end, failed] = std::from_chars(first, name.data() + name.size(), pid);
        if (failed != std::errc() || end == first || *end != '-' || pid <= 0) continue;
        std::error_code ignored;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) std::filesystem::remove_all(it->path(), ignored);
    }
}

std::optional<int> default_process_handler(const ProcessRun& run) {
    if (run.program != "icacls" || run.args.empty()) return std::nullopt;  // not found
    std::error_code ec;
    const std::filesystem::path target = run.args.front();
    if (!std::filesystem::exists(target, ec)) return 2;
    const bool folder = std::filesystem::is_directory(target, ec);
    ::chmod(target.c_str(), folder ? 0700 : 0600);
    return 0;
}

}  // namespace quill::platform::sim
