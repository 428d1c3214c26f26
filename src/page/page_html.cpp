#include "page/page_html.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "page/openh264_notice.hpp"
#include "state/sign_in_state.hpp"
#include "state/sealed_file.hpp"
#include "video/video_switches.hpp"
#include "video/windows_edition.hpp"

namespace quill::page {
namespace {

using base::html_escape;

constexpr std::string_view STYLE =
    "body{margin:0;min-height:100vh;display:grid;justify-items:center;align-items:start;padding:24px 16px;"
    "background:#12110f;color:#f4f1ea;font:16px/1.45 \"Segoe UI\",sans-serif}"
    "main,form{width:min(440px,100%)}"
    "main{display:flex;flex-direction:column;gap:12px}"
    "form{display:flex;flex-direction:column;gap:10px}"
    "input,textarea,button{font:inherit;padding:12px;border-radius:12px;border:1px solid rgba(255,255,255,.1);"
    "background:#1b1a17;color:#f4f1ea}"
    "input[readonly],textarea{font:13px/1.4 Consolas,monospace}"
    "button{background:#c4894a;color:#1a120c;border-color:transparent;cursor:pointer;font-weight:650;"
    "min-height:44px}"
    "label{color:#b7b1a8;font-size:14px;display:flex;flex-direction:column;gap:6px}"
    "label.check{flex-direction:row;align-items:center;min-height:44px}"
    "p,a{color:#b7b1a8}"
    "a{color:#f0d7b0}"
    "details.more{margin-top:22px;border-top:1px solid rgba(255,255,255,.1);padding-top:14px}"
    "details.more summary{cursor:pointer;color:#f0d7b0;font-weight:650;min-height:44px;display:list-item}"
    "label.check input{width:20px;height:20px}"
    "details.more[open] summary{margin-bottom:12px}"
    "pre{white-space:pre-wrap;font:12px/1.4 Consolas,monospace;color:#d9d3c8}";

const char* on_off(bool on) { return on ? "on" : "off"; }

std::string hidden_key(std::string_view page_key) {
    return "<input type=\"hidden\" name=\"k\" value=\"" + html_escape(page_key) + "\">";
}

std::string page_frame(std::string_view body) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>Quillrest</title>\n<style>";
    out += STYLE;
    out += "</style></head><body><main>\n";
    out += body;
    out += "\n</main></body></html>";
    return out;
}

std::string notice_paragraph(const PageView& view) {
    return view.notice.empty() ? std::string() : "<p>" + html_escape(view.notice) + "</p>";
}

std::string email_form(std::string_view page_key, std::string_view button) {
    return "<form method=\"post\" action=\"/enroll\">\n" + hidden_key(page_key) +
           "\n<input name=\"email\" type=\"email\" autocomplete=\"username\" required placeholder=\"Email\">\n"
           "<input name=\"password\" type=\"password\" autocomplete=\"current-password\" required "
           "placeholder=\"Password\" minlength=\"12\">\n<button type=\"submit\">" +
           std::string(button) + "</button>\n</form>";
}

std::string reported_name_line(const PageView& view) {
    std::string out = "<p>Reported name: " + masked_span(MaskKind::name, view.name) + ". Source: " + view.name_source;
    if (view.name_source != "Windows" && !view.windows_name.empty() && view.windows_name != view.name) {
        out += ". Windows name: " + masked_span(MaskKind::name, view.windows_name);
    }
    return out + ".</p>";
}

std::string accounts_list(const PageView& view) {
    if (view.emails.empty()) return {};
    std::string out = "<h2>Accounts</h2><ul>";
    for (const auto& email : view.emails) out += linked_account_item(email, view.page_key);
    return out + "</ul>";
}

std::string check_box(std::string_view field, std::string_view label, bool on) {
    return "<label class=\"check\"><input type=\"checkbox\" name=\"" + std::string(field) + "\" value=\"on\"" +
           (on ? " checked" : "") + "> " + std::string(label) + "</label>";
}

std::string website_api_block(const PageView& view) {
    if (view.computer_id.empty()) return {};
    std::string token_piece;
    if (!view.show_token) {
        token_piece = "<form method=\"post\" action=\"/show\">" + hidden_key(view.page_key) +
                      "<button type=\"submit\">Show</button></form>";
    } else if (!view.api_token_shown.empty()) {
        token_piece = "<label>Website token<textarea readonly rows=\"2\" onclick=\"this.select()\">" +
                      html_escape(view.api_token_shown) + "</textarea></label>";
    } else {
        token_piece = "<p>No website token is saved on this computer yet.</p>";
    }
    return "<p>Website API for this computer. Copy the token here. It is not written into the download.</p>\n"
           "<label>Computer<input readonly value=\"" +
           html_escape(view.computer_id) + "\" onclick=\"this.select()\"></label>\n" + token_piece + "\n<p>" +
           (view.website_api ? "Website control is on. A program can use this token."
                             : "Website control is off. Bots cannot use this token until you turn it on. New "
                               "website token still replaces it.") +
           "</p>";
}

std::string token_forms(const PageView& view) {
    if (view.computer_id.empty()) return {};
    return "<form method=\"post\" action=\"/rotate\">\n" + hidden_key(view.page_key) +
           "\n<button type=\"submit\">New website token</button>\n</form>\n<form method=\"post\" action=\"/kick\">\n" +
           hidden_key(view.page_key) + "\n<button type=\"submit\">End all sessions</button>\n</form>";
}

std::string settings_block(const PageView& view) {
    std::string out = "<p>";
    out += view.updates ? "Update checks are on." : "Update checks are off.";
    out += " ";
    out +=
        view.relay ? "A relay is allowed when a direct connection fails." : "Only a direct connection will be tried.";
    out += "</p>";
    out += toggle_forms(view);
    out += "<h2>Sign in another account</h2>\n" + email_form(view.page_key, "Sign in another account");
    out += "<form method=\"post\" action=\"/local\">" + hidden_key(view.page_key);
    out += check_box("updates", "Check for updates", view.updates);
    out += check_box("relay", "Use a relay when a direct connection fails", view.relay);
    out += check_box("agent", "Allow programs on this computer", view.agent);
    out += check_box("api", "Let bots control this computer through the website", view.website_api);
    out += check_box("soft",
                     "Use software video. Turning this on downloads OpenH264 from Cisco. It avoids a frozen or green "
                     "picture on some graphics chips",
                     view.software_video);
    out += "<button type=\"submit\">Save</button></form>";
    if (view.token_unsaved) {
        out +=
            "<p>The website token could not be saved on this computer. It was not replaced, and this program "
            "will not ask for a new one.</p>";
    }
    out += website_api_block(view);
    out += token_forms(view);
    out += door_section(view);
    return out;
}

std::string openh264_notice_block() {
    return "<p>OpenH264 Video Codec provided by Cisco Systems, Inc.</p><details class=\"more\"><summary>OpenH264 "
           "notice</summary><pre>" +
           html_escape(OPENH264_NOTICE) + "</pre></details>";
}

}  // namespace

std::string_view page_style() { return STYLE; }

std::string masked_token_text(std::string_view value) {
    const std::string_view trimmed = base::trim(value);
    if (trimmed.empty()) return "\u2014";
    const auto first = base::utf8_prefix(trimmed, 1);
    return std::string(first) + "***";
}

std::string masked_span(MaskKind kind, std::string_view value) {
    std::string masked;
    const std::size_t at = value.find('@');
    if (kind == MaskKind::email && at != std::string_view::npos && at > 0 && at + 1 < value.size()) {
        masked = std::string(base::utf8_prefix(value, 1)) + "***@" + std::string(value.substr(at + 1));
    } else {
        masked = masked_token_text(value);
    }
    return "<span class=\"mask\" data-full=\"" + html_escape(value) +
           "\" onclick=\"this.textContent=this.dataset.full\">" + html_escape(masked) + "</span>";
}

std::string status_section(const PageView& view) {
    std::string accounts;
    for (const auto& email : view.emails) {
        if (!accounts.empty()) accounts += ", ";
        accounts += masked_span(MaskKind::email, email);
    }
    if (accounts.empty()) accounts = "None";
    return std::string("<h2>Status</h2><ul><li>Sharing: ") + on_off(view.sharing) +
           "</li><li>Ask before a viewer connects: " + on_off(view.ask_view) +
           "</li><li>Allow programs: " + on_off(view.agent) + "</li><li>Linked accounts: " + accounts +
           "</li><li>Separate desktops: " + html_escape(video::check_windows_edition().detail) + "</li></ul>";
}

std::string sharing_section(const PageView& view) {
    const char* button = view.sharing ? "Sharing is on" : "Sharing is off";
    const char* explanation =
        view.sharing ? "People you allow can view this computer. Turn sharing off to stop viewers and website "
                       "control. Ask before a viewer stays off unless you turn it on."
                     : "Nothing from the website can view or control this computer. Turn sharing on when you want "
                       "it reachable. Website control also needs its own switch.";
    return "<form method=\"post\" action=\"/sharing\">" + hidden_key(view.page_key) + "<button type=\"submit\">" +
           button + "</button></form><p>" + explanation + "</p>";
}

std::string toggle_form(std::string_view path, std::string_view label, bool on, std::string_view page_key) {
    return "<form method=\"post\" action=\"" + std::string(path) + "\">" + hidden_key(page_key) +
           "<button type=\"submit\">" + std::string(label) + ": " + (on ? "On" : "Off") + "</button></form>";
}

std::string toggle_forms(const PageView& view) {
    return toggle_form("/ask", "Ask before a viewer connects", view.ask_view, view.page_key) +
           toggle_form("/upnp", "Open a router port (UPnP)", view.upnp, view.page_key);
}

std::string door_section(const PageView& view) {
    if (!view.agent || view.door_token.empty()) return {};
    std::string token_piece;
    if (view.show_door_token) {
        token_piece =
            "<textarea readonly rows=\"2\" onclick=\"this.select()\">" + html_escape(view.door_token) + "</textarea>";
    } else {
        token_piece = "<form method=\"post\" action=\"/show-agent\">" + hidden_key(view.page_key) +
                      "<button type=\"submit\">Show</button></form>";
    }
    if (view.door_url.empty()) return "<p>Programs are allowed, but the local address is not open.</p>" + token_piece;
    return "<p>Programs on this computer can use this address. It stays on this PC.</p>\n<label>Address<input "
           "readonly value=\"" +
           html_escape(view.door_url) + "\" onclick=\"this.select()\"></label>\n" + token_piece +
           "\n<p>This token was created when you turned programs on. It stays hidden until Show. It stays here "
           "until you turn programs off.</p>";
}

std::string more_settings_section(std::string_view inner) {
    return "<details class=\"more\"><summary>" + html_escape("More settings") + "</summary>" + std::string(inner) +
           "</details>";
}

std::string video_notice_line(std::string_view notice) {
    if (notice.empty()) return {};
    if (notice.starts_with("OpenH264 could not be downloaded") || notice.starts_with("OpenH264 is not downloaded")) {
        return "<p>" + html_escape(notice) + "</p>";
    }
    return "<p>Video is using OpenH264. " + html_escape(notice) + "</p>";
}

std::string plain_file_notice(std::string_view page_key) {
    if (state::PLAIN_FILE_LEFT.load()) {
        return "<p>The sign-in file is still plain text because it could not be sealed. It stays readable on this "
               "PC.</p>\n<form method=\"post\" action=\"/forget-plain\">" +
               hidden_key(page_key) + "<button type=\"submit\">Sign out and remove the plain file</button></form>";
    }
    if (state::SEAL_FAILED.load()) {
        return "<p>This computer is signed in for this run. The sign-in file could not be saved. Leave this window "
               "open. After it closes, sign in again.</p>";
    }
    return {};
}

std::string linked_account_item(std::string_view email, std::string_view page_key) {
    return "<li>" + masked_span(MaskKind::email, email) +
           " <form method=\"post\" action=\"/unlink\" style=\"display:inline\">" + hidden_key(page_key) +
           "<input type=\"hidden\" name=\"email\" value=\"" + html_escape(email) +
           "\"><button type=\"submit\">Remove</button></form></li>";
}

std::string settings_page(const PageView& view) {
    std::string body = plain_file_notice(view.page_key) + "\n";
    body += notice_paragraph(view);
    body += "\n<p>This computer is signed in. Quillrest keeps running in the system tray.</p>\n";
    body += reported_name_line(view) + "\n";
    body += video_notice_line(video::video_notice()) + "\n";
    body += status_section(view) + sharing_section(view) + "\n";
    body += accounts_list(view) + "\n";
    body += more_settings_section(settings_block(view)) + "\n";
    body += openh264_notice_block();
    return page_frame(body);
}

std::string sign_in_page(const PageView& view) {
    std::string body = plain_file_notice(view.page_key) + "\n";
    body += status_section(view) + sharing_section(view);
    body += "\n<form method=\"post\" action=\"/enroll\">\n" + hidden_key(view.page_key) + "\n" +
            notice_paragraph(view) +
            "\n<p>Sign this computer into your account. This page is on this PC only.</p>\n"
            "<input name=\"email\" type=\"email\" autocomplete=\"username\" required placeholder=\"Email\">\n"
            "<input name=\"password\" type=\"password\" autocomplete=\"current-password\" required "
            "placeholder=\"Password\" minlength=\"12\">\n<button type=\"submit\">Sign in</button>\n</form>\n";
    body += door_section(view) + "\n";
    body += more_settings_section(toggle_forms(view)) + "\n";
    body += video_notice_line(video::video_notice()) + "\n";
    body += openh264_notice_block();
    return page_frame(body);
}

}  // namespace quill::page
