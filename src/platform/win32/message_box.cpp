#include "platform/message_box.hpp"

#include "platform/win32/wide.hpp"

namespace quill::platform {

MessageBoxAnswer show_message_box(const MessageBoxRequest& request) {
    UINT type = request.second_is_default ? MB_DEFBUTTON2 : MB_DEFBUTTON1;
    switch (request.buttons) {
        case MessageBoxButtons::Ok: type |= MB_OK; break;
        case MessageBoxButtons::YesNo: type |= MB_YESNO; break;
        case MessageBoxButtons::YesNoCancel: type |= MB_YESNOCANCEL; break;
    }
    switch (request.icon) {
        case MessageBoxIcon::None: break;
        case MessageBoxIcon::Information: type |= MB_ICONINFORMATION; break;
        case MessageBoxIcon::Warning: type |= MB_ICONWARNING; break;
        case MessageBoxIcon::Error: type |= MB_ICONERROR; break;
    }
    if (request.topmost) type |= MB_TOPMOST;
    if (request.foreground) type |= MB_SETFOREGROUND;
    const std::wstring text = win32::widen(request.text);
    const std::wstring caption = win32::widen(request.caption);
    switch (MessageBoxW(nullptr, text.c_str(), caption.c_str(), type)) {
        case IDOK: return MessageBoxAnswer::Ok;
        case IDYES: return MessageBoxAnswer::Yes;
        case IDNO: return MessageBoxAnswer::No;
        case IDCANCEL: return MessageBoxAnswer::Cancel;
        default: return MessageBoxAnswer::Failed;
    }
}

}  // namespace quill::platform
