#pragma once
// The door's answers: JSON with sorted keys, "ok" true on success, {"error":<sentence>,"ok":false} on a
// handler's failure, and the sentences of the input lock's refusals.

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "input/input_lock.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace quill::door {

using base::http::Response;

// The door's JSON headers (content-type with charset, cache-control no-store) on the object written compactly.
Response json_reply(unsigned status, const nlohmann::json& body);
// {"ok":true}.
Response json_ok();
Response json_error(unsigned status, std::string_view text);
// 429 "Slow down and try that again.".
Response slow_down();
// The answer for a lock outcome other than Granted.
Response input_lock_error_reply(input::LockOutcome outcome);
// The answer of an action run on the blocking pool: 503 with `failure` when the job itself failed.
Response action_reply(const base::Result<input::LockOutcome>& result, std::string_view failure);

}  // namespace quill::door
