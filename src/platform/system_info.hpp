#pragma once
// Facts about this computer and the current user.

#include <optional>
#include <string>

namespace quill::platform {

// The current process user's security identifier in its S-1-... form.
std::optional<std::string> current_user_sid();
// The computer's DNS host name (ComputerNameDnsHostname), decoded as the registry texts are.
std::optional<std::string> dns_host_name();

}  // namespace quill::platform
