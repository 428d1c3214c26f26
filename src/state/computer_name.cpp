#include "state/computer_name.hpp"

#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "platform/environment.hpp"
#include "platform/registry.hpp"
#include "platform/system_info.hpp"

#include <optional>

namespace quill::state {
namespace {

constexpr std::size_t NAME_LIMIT = 42;

std::optional<std::string> usable(std::string_view text) {
    text = base::trim(text);
    if (text.empty()) return std::nullopt;
    return std::string(base::utf8_prefix(text, NAME_LIMIT));
}

}  // namespace

std::string computer_name() {
    auto active = platform::registry_text(platform::RegistryHive::LocalMachine,
                                          "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
                                          "ComputerName", 512);
    if (active && active->data_bytes >= 4) {
        if (auto name = usable(active->text)) return *name;
    }
    if (auto host = platform::dns_host_name()) {
        if (auto name = usable(*host)) return *name;
    }
    if (auto variable = platform::env_var("COMPUTERNAME")) return *variable;
    return "Quill";
}

}  // namespace quill::state
