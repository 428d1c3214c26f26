#pragma once
// The simulated computer's Windows version, product kind and REG_DWORD values. Kept apart from the world so the
// edition check's facts can be scripted; a test that changes them puts them back with reset_sim_windows_version.

#include "platform/windows_version.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace quill::platform::sim {

struct SimWindowsVersion {
    // Windows 10 Pro on a workstation, without the Remote Desktop Session Host role.
    std::optional<WindowsVersion> version = WindowsVersion{10, 0, 1};
    std::optional<std::uint32_t> product = 0x30;
    std::map<std::tuple<RegistryHive, std::string, std::string>, std::uint32_t> dwords;
};

// The facts, locked for the caller's use.
std::pair<std::unique_lock<std::mutex>, SimWindowsVersion*> sim_windows_version();
void reset_sim_windows_version();

}  // namespace quill::platform::sim
