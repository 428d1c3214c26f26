#pragma once
// The notice that comes with OpenH264, shown at the foot of both pages.

#include <string_view>

namespace quill::page {

extern const std::string_view OPENH264_NOTICE;

}  // namespace quill::page
