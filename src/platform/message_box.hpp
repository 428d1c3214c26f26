#pragma once
// Message boxes: a question or a notice with standard buttons, owned by no window.

#include <string>

namespace quill::platform {

enum class MessageBoxButtons { Ok, YesNo, YesNoCancel };
enum class MessageBoxIcon { None, Information, Warning, Error };
// Failed: the box could not be shown (or ended without a button the program knows).
enum class MessageBoxAnswer { Ok, Yes, No, Cancel, Failed };

struct MessageBoxRequest {
    std::string caption;
    std::string text;
    MessageBoxButtons buttons = MessageBoxButtons::Ok;
    MessageBoxIcon icon = MessageBoxIcon::None;
    bool topmost = false;
    bool foreground = false;  // brought to the foreground when shown
    bool second_is_default = false;  // the second button (No of Yes/No) rather than the first
};

// Shows the box and waits for the answer; blocks the calling thread for as long as the box is open.
MessageBoxAnswer show_message_box(const MessageBoxRequest& request);

}  // namespace quill::platform
