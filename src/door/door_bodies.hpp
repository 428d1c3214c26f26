#pragma once
// The JSON bodies of the door's POST routes: the ten records, the content-type check that runs before any of a
// body is read, and the refusal texts programs see (415, 413, 400 for syntax, 422 for data).

#include "base/http/message.hpp"
#include "base/http/router.hpp"
#include "base/json/reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quill::door {

struct ClickBody {
    double x = 0;
    double y = 0;
    std::uint8_t button = 0;
    std::string agent;
    std::string secret;
};
struct KeyBody {
    std::string code;
    bool down = false;
    std::string agent;
    std::string secret;
};
struct TypeBody {
    std::string text;
    std::string agent;
    std::string secret;
};
struct AgentBody {
    std::string label;
};
struct AgentIdBody {
    std::string agent;
    std::string secret;
};
struct CursorBody {
    std::string agent;
    std::string secret;
    std::string id;
    std::string label;
    double x = 0;
    double y = 0;
};
struct CursorRemoveBody {
    std::string agent;
    std::string secret;
    std::string id;
};
struct InvokeBody {
    std::string id;
    std::string agent;
    std::string secret;
};
struct SetBody {
    std::string id;
    std::string text;
    std::string agent;
    std::string secret;
};
struct DesktopBody {
    std::optional<std::uint32_t> session;
};

const base::json::Record<ClickBody>& click_body();
const base::json::Record<KeyBody>& key_body();
const base::json::Record<TypeBody>& type_body();
const base::json::Record<AgentBody>& agent_body();
const base::json::Record<AgentIdBody>& agent_id_body();
const base::json::Record<CursorBody>& cursor_body();
const base::json::Record<CursorRemoveBody>& cursor_remove_body();
const base::json::Record<InvokeBody>& invoke_body();
const base::json::Record<SetBody>& set_body();
const base::json::Record<DesktopBody>& desktop_body();

// application/json, or an application subtype with the +json suffix, parameters allowed, ASCII case ignored.
bool is_json_content_type(std::string_view value);
// The router's check before a POST body is read: 415 unless the first content-type header is JSON.
std::optional<base::http::Response> json_content_type_check(const base::http::Request& request);
// The framework's body refusal texts of the door (413 and a broken stream).
base::http::BodyRefusals door_body_refusals();

// The plain-text refusal of a read fault.
base::http::Response body_rejection(const base::json::ReadError& error);

// The request's body read as the record, or the refusal to send.
template <class T>
std::variant<T, base::http::Response> read_json_body(const base::json::Record<T>& record,
                                                     const base::http::Request& request) {
    auto read = base::json::read(record, request.body);
    if (!read) return body_rejection(read.error());
    return std::move(*read);
}

}  // namespace quill::door
