#include "video/windows_edition.hpp"

#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "platform/registry.hpp"
#include "platform/windows_version.hpp"

namespace quill::video {
namespace {

using platform::RegistryHive;

// Windows' PRODUCT_SERVERRDSH and VER_NT_SERVER, under names of our own: <windows.h> has them as macros.
constexpr std::uint32_t SERVER_RDSH_PRODUCT = 0xAF;
constexpr std::uint8_t SERVER_PRODUCT_TYPE = 3;
constexpr const char* UNKNOWN_EDITION = "This Windows edition";
constexpr const char* SUPPORTED_TEXT =
    " can host a separate desktop for an agent. Name an existing session that is not the console session. "
    "Quillrest does not create a logon and does not change system files.";
constexpr const char* UNSUPPORTED_TEXT =
    " has one interactive desktop. A separate desktop per agent needs Windows Server with the Remote Desktop "
    "Session Host role, or Windows Enterprise multi-session. Quillrest will not change system files to add it.";

std::string product_name() {
    auto read = platform::registry_text(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                        "ProductName", 256);
    if (!read || read->data_bytes <= 3) return UNKNOWN_EDITION;
    std::string name(base::trim(base::utf8_lossy(read->text)));
    return name.empty() ? UNKNOWN_EDITION : name;
}

}  // namespace

EditionInfo check_windows_edition() {
    const auto version = platform::windows_version();
    const std::uint32_t major = version ? version->major : 10;
    const std::uint32_t minor = version ? version->minor : 0;
    const auto product = platform::product_info(major, minor);
    const bool multi_session = product && *product == SERVER_RDSH_PRODUCT;

    EditionInfo info;
    info.edition = product_name();

    bool role_installed = multi_session;
    if (!multi_session) {
        auto state = platform::registry_dword(
            RegistryHive::LocalMachine,
            "SOFTWARE\\Microsoft\\ServerManager\\ServicingStorage\\ServerComponentCache\\RDS-RD-Server",
            "InstallState");
        role_installed = state && *state == 1;
    }
    info.supported = version && version->product_type == SERVER_PRODUCT_TYPE && role_installed;
    info.detail = info.edition + (info.supported ? SUPPORTED_TEXT : UNSUPPORTED_TEXT);
    return info;
}

}  // namespace quill::video
