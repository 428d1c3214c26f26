#include "door/door_bodies.hpp"

#include <cctype>

namespace quill::door {

namespace json = base::json;
namespace http = base::http;
using json::optional;
using json::required;
using json::Trailing;

const json::Record<ClickBody>& click_body() {
    static const auto r = json::record<ClickBody>("ClickBody",
                                                  {required("x", &ClickBody::x), required("y", &ClickBody::y),
                                                   optional("button", &ClickBody::button),
                                                   optional("agent", &ClickBody::agent),
                                                   optional("secret", &ClickBody::secret)},
                                                  Trailing::ignore);
    return r;
}

const json::Record<KeyBody>& key_body() {
    static const auto r = json::record<KeyBody>("KeyBody",
                                                {required("code", &KeyBody::code), required("down", &KeyBody::down),
                                                 optional("agent", &KeyBody::agent),
                                                 optional("secret", &KeyBody::secret)},
                                                Trailing::ignore);
    return r;
}

const json::Record<TypeBody>& type_body() {
    static const auto r = json::record<TypeBody>(
        "TypeBody",
        {required("text", &TypeBody::text), optional("agent", &TypeBody::agent), optional("secret", &TypeBody::secret)},
        Trailing::ignore);
    return r;
}

const json::Record<AgentBody>& agent_body() {
    static const auto r = json::record<AgentBody>("AgentBody", {optional("label", &AgentBody::label)}, Trailing::ignore);
    return r;
}

const json::Record<AgentIdBody>& agent_id_body() {
    static const auto r = json::record<AgentIdBody>(
        "AgentIdBody", {required("agent", &AgentIdBody::agent), optional("secret", &AgentIdBody::secret)},
        Trailing::ignore);
    return r;
}

const json::Record<CursorBody>& cursor_body() {
    static const auto r = json::record<CursorBody>(
        "CursorBody",
        {required("agent", &CursorBody::agent), optional("secret", &CursorBody::secret), required("id", &CursorBody::id),
         optional("label", &CursorBody::label), required("x", &CursorBody::x), required("y", &CursorBody::y)},
        Trailing::ignore);
    return r;
}

const json::Record<CursorRemoveBody>& cursor_remove_body() {
    static const auto r = json::record<CursorRemoveBody>(
        "CursorRemoveBody",
        {required("agent", &CursorRemoveBody::agent), optional("secret", &CursorRemoveBody::secret),
         required("id", &CursorRemoveBody::id)},
        Trailing::ignore);
    return r;
}

const json::Record<InvokeBody>& invoke_body() {
    static const auto r = json::record<InvokeBody>(
        "InvokeBody",
        {required("id", &InvokeBody::id), required("agent", &InvokeBody::agent), optional("secret", &InvokeBody::secret)},
        Trailing::ignore);
    return r;
}

const json::Record<SetBody>& set_body() {
    static const auto r = json::record<SetBody>("SetBody",
                                                {required("id", &SetBody::id), required("text", &SetBody::text),
                                                 required("agent", &SetBody::agent),
                                                 optional("secret", &SetBody::secret)},
                                                Trailing::ignore);
    return r;
}

const json::Record<DesktopBody>& desktop_body() {
    static const auto r =
        json::record<DesktopBody>("DesktopBody", {optional("session", &DesktopBody::session)}, Trailing::ignore);
    return r;
}

namespace {

bool is_token_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    const std::string_view essence = trim_ows(value.substr(0, value.find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    const auto plus = subtype.rfind('+');
    return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

std::optional<http::Response> json_content_type_check(const http::Request& request) {
    const std::string* type = request.headers.find("content-type");
    if (type != nullptr && is_json_content_type(*type)) return std::nullopt;
    return http::Response::with_body(415, "text/plain; charset=utf-8",
                                     "Expected request with `Content-Type: application/json`");
}

http::BodyRefusals door_body_refusals() {
    http::BodyRefusals texts;
    texts.too_large = "Failed to buffer the request body: length limit exceeded";
    texts.broken = "Failed to buffer the request body: ";
    texts.broken_names_error = true;
    return texts;
}

http::Response body_rejection(const json::ReadError& error) {
    if (error.kind == json::FaultKind::syntax) {
        return http::Response::with_body(400, "text/plain; charset=utf-8",
                                         "Failed to parse the request body as JSON: " + error.message);
    }
    return http::Response::with_body(422, "text/plain; charset=utf-8",
                                     "Failed to deserialize the JSON body into the target type: " + error.message);
}

}  // namespace quill::door
