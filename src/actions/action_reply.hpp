#pragma once
// The replies to the website's desktop actions: one compact JSON object each, keys in byte order, "type":"quill",
// the request's "id" and "ok"; the sentences of the pointer and keyboard outcomes; the kind log line.

#include "actions/action_fields.hpp"
#include "input/locked_actions.hpp"
#include "video/capture_sources.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::actions {

// The result object's keys with "id", "ok":true and "type":"quill"; a result that is not an object as it is.
std::string action_ok_reply(const std::string& id, nlohmann::json result);
// {"err":<sentence>,"id":<id>,"ok":false,"type":"quill"}.
std::string action_error_reply(const std::string& id, std::string_view sentence);
// {"id":<id>,"ok":false,"type":"quill"}.
std::string action_bare_failure(const std::string& id);
// {"err":<sentence>,"i":<index>,"id":<id>,"ok":false,"type":"quill"}.
std::string batch_error_reply(const std::string& id, std::size_t index, std::string_view sentence);
// Busy, and a switch that is off ("sharing" or "off").
std::string action_refused_reply(const std::string& id, std::string_view reason);

// "Quillrest: <kind>" on standard error for the fourteen kinds that are logged; nothing for any other.
void log_action_kind(std::string_view kind);

// Milliseconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_time_ms();

// Click and place done: "at", "h", "id", "image", "link", "ok", "px", "py", "type", "w".
std::string action_input_reply(const std::string& id, const std::optional<std::string>& image,
                               const video::FirstScreenCursor& cursor, std::uint64_t at, std::uint8_t link);

// The fixed sentence of a lock refusal (codes 1 to 4), else a copy of the caller's own sentence.
std::string outcome_message(input::ActionOutcome outcome, std::string_view own);
// The sentences of the four pointer and keyboard actions: code 0 is "That action did not land.".
std::string outcome_sentence(input::ActionOutcome outcome);
// The sentence of an element action that the input lock refused.
std::string_view lock_refusal_sentence(input::LockOutcome outcome);

}  // namespace quill::actions
