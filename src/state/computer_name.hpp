#pragma once
// The Windows computer name as this program reports it.

#include <string>

namespace quill::state {

// The active computer name from the registry, else the DNS host name (each trimmed, at most 42 characters), else
// COMPUTERNAME as it stands, else "Quill".
std::string computer_name();

}  // namespace quill::state
