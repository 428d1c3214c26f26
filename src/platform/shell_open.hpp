#pragma once
// Opening a document or a web address the way the user's shell would (a web address in the default browser).

#include <string>

namespace quill::platform {

// The shell's "open" of `target`, shown normally, with no owner window; true when the shell reports success.
bool shell_open(const std::string& target);

}  // namespace quill::platform
