#include "door/door_reply.hpp"

#include "base/json/write.hpp"

#include <nlohmann/json.hpp>

namespace quill::door {

Response json_reply(unsigned status, const nlohmann::json& body) {
    Response response = Response::with_body(status, "application/json; charset=utf-8", base::json::write_compact(body));
    response.headers.set("cache-control", "no-store");
    return response;
}

Response json_ok() { return json_reply(200, nlohmann::json{{"ok", true}}); }

Response json_error(unsigned status, std::string_view text) {
    return json_reply(status, nlohmann::json{{"error", std::string(text)}, {"ok", false}});
}

Response slow_down() { return json_error(429, "Slow down and try that again."); }

Response input_lock_error_reply(input::LockOutcome outcome) {
    using input::LockOutcome;
    switch (outcome) {
        case LockOutcome::Busy:
            return json_error(409, "The input lock is held. Wait for the turn.");
        case LockOutcome::PersonActive:
            return json_error(409, "A person is using the computer. The lock was released.");
        case LockOutcome::Lasted:
            return json_error(409, "The input lock lasted 2 seconds. Send the rest in another call.");
        case LockOutcome::WatchOff:
            return json_error(503, "The user-input watch is not running. Agent mouse and keyboard stay off.");
        case LockOutcome::QueueFull:
            return json_error(409, "Too many agents are waiting for the input lock.");
        case LockOutcome::Granted:
            break;
    }
    return json_ok();
}

Response action_reply(const base::Result<input::LockOutcome>& result, std::string_view failure) {
    if (!result) return json_error(503, failure);
    if (*result == input::LockOutcome::Granted) return json_ok();
    return input_lock_error_reply(*result);
}

}  // namespace quill::door
