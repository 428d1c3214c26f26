#include "platform/sim/world.hpp"

#include "platform/random.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>

namespace quill::platform::sim {
namespace {

// Never destroyed: threads of the simulated desktop (banner, tray, message boxes) may still look at it while the
// process exits.
std::mutex& world_mutex = *new std::mutex;
World& the_world = *new World;
bool initialised = false;

std::uint32_t draw() {
    static std::random_device device;
    return device();
}

void fill_fresh(World& w) {
    static std::atomic<int> generation{0};
    w = World{};
    w.root = std::filesystem::temp_directory_path() /
             fmt::format("quillrest-sim-{}-{}", static_cast<long>(::getpid()), generation++);
    std::error_code ec;
    std::filesystem::remove_all(w.root, ec);
    w.machine_guid = fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:08x}{:04x}", draw(), draw() & 0xffff,
                                 draw() & 0xffff, draw() & 0xffff, draw(), draw() & 0xffff);
    w.user_sid = fmt::format("S-1-5-21-{}-{}-{}-1001", draw() % 1000000000, draw() % 1000000000,
                             draw() % 1000000000);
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
    w.temp = profile / "AppData" / "Local" / "Temp";
    for (const auto& [kind, path] : w.folders) std::filesystem::create_directories(path, ec);
    std::filesystem::create_directories(w.temp, ec);
    w.process_handler = default_process_handler;
}

}  // namespace

WorldLock::WorldLock() : lock_(world_mutex), world_(&the_world) {
    if (!initialised) {
        fill_fresh(the_world);
        initialised = true;
    }
}

void reset_world() {
    std::lock_guard lock(world_mutex);
    if (initialised) {
        std::error_code ec;
        std::filesystem::remove_all(the_world.root, ec);
    }
    fill_fresh(the_world);
    initialised = true;
}

void remove_world_files() {
    std::lock_guard lock(world_mutex);
    if (!initialised) return;
    std::error_code ec;
    std::filesystem::remove_all(the_world.root, ec);
    initialised = false;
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
