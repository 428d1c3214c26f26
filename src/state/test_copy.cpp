#include "state/test_copy.hpp"

#include "base/unicode.hpp"
#include "platform/environment.hpp"

#include <string>
#include <string_view>

namespace quill::state {
namespace {

// Trimmed; a variable that is unset or not valid text reads as blank.
std::string trimmed_var(std::string_view name) {
    auto value = platform::env_var(name);
    return value ? std::string(base::trim(*value)) : std::string();
}

// An unsigned 16-bit decimal number: digits only, one optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

base::Result<TestCopy> check_test_copy_env() {
    const std::string port_text = trimmed_var("QUILLREST_TEST_PORT");
    const std::string folder = trimmed_var("QUILLREST_CONFIG_DIR");

    if (!port_text.empty()) {
        // The folder is looked at before the port's value.
        if (folder.empty()) return base::Error("A test copy needs QUILLREST_CONFIG_DIR.");
        auto port = parse_port(port_text);
        if (!port) return base::Error("QUILLREST_TEST_PORT is not a port.");
        if (*port == 0 || *port == NORMAL_PAGE_PORT || *port == 18741) {
            return base::Error("QUILLREST_TEST_PORT must not be 18740 or 18741.");
        }
        TestCopy copy;
        copy.config_dir = platform::path_from_utf8(folder);
        copy.page_port = *port;
        copy.test_copy = true;
        copy.router_ports = copy.website_loop = copy.update_checks = copy.open_page = copy.tray = false;
        return copy;
    }
    if (!folder.empty()) return base::Error("A test copy needs QUILLREST_TEST_PORT.");
    return TestCopy{};
}

TestCopy current_test_copy() {
    const TestCopy* set = TEST_COPY.get();
    return set ? *set : TestCopy{};
}

}  // namespace quill::state
