#include "platform/windows_version.hpp"

#include "platform/sim/sim_windows_version.hpp"

namespace quill::platform {
namespace sim {
namespace {

std::mutex version_mutex;
SimWindowsVersion version_facts;

}  // namespace

std::pair<std::unique_lock<std::mutex>, SimWindowsVersion*> sim_windows_version() {
    return {std::unique_lock(version_mutex), &version_facts};
}

void reset_sim_windows_version() {
    std::lock_guard lock(version_mutex);
    version_facts = SimWindowsVersion{};
}

}  // namespace sim

std::optional<WindowsVersion> windows_version() {
    auto [lock, facts] = sim::sim_windows_version();
    return facts->version;
}

std::optional<std::uint32_t> product_info(std::uint32_t, std::uint32_t) {
    auto [lock, facts] = sim::sim_windows_version();
    return facts->product;
}

std::optional<std::uint32_t> registry_dword(RegistryHive hive, std::string_view key, std::string_view value) {
    auto [lock, facts] = sim::sim_windows_version();
    auto it = facts->dwords.find({hive, std::string(key), std::string(value)});
    if (it == facts->dwords.end()) return std::nullopt;
    return it->second;
}

}  // namespace quill::platform
