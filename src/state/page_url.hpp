#pragma once
// The local page's address as the program prints it: status lines, the tray's Open, the sign-in wait and the
// page's own "open this page at" answer.

#include <string>

namespace quill::state {

// "http://127.0.0.1:" and the page port: that of TEST_COPY once it is set, 18740 before.
std::string page_url();

}  // namespace quill::state
