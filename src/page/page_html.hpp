#pragma once
// The two faces of the local page, drawn from a snapshot only: the settings page while signed in, the sign-in
// page while not. Every value from the program's state is escaped before it is placed.

#include "page/page_view.hpp"

#include <string>
#include <string_view>

namespace quill::page {

std::string settings_page(const PageView& view);
std::string sign_in_page(const PageView& view);

// The sections both pages share.
std::string status_section(const PageView& view);
std::string sharing_section(const PageView& view);
std::string toggle_form(std::string_view path, std::string_view label, bool on, std::string_view page_key);
std::string toggle_forms(const PageView& view);
std::string door_section(const PageView& view);
std::string more_settings_section(std::string_view inner);
std::string video_notice_line(std::string_view notice);
std::string plain_file_notice(std::string_view page_key);
std::string linked_account_item(std::string_view email, std::string_view page_key);

enum class MaskKind { name, email };
// A value shown masked that reveals itself on a click.
std::string masked_span(MaskKind kind, std::string_view value);
// The first character of the trimmed value followed by "***", or "—" when nothing is left.
std::string masked_token_text(std::string_view value);

// The style sheet of both pages.
std::string_view page_style();

}  // namespace quill::page
