#include "actions/action_reply.hpp"

#include "base/json/write.hpp"
#include "base/output.hpp"

#include <array>
#include <chrono>
#include <cstdio>

namespace quill::actions {

namespace {

constexpr std::string_view POINTER_BUSY = "The pointer is in use. Try again.";
constexpr std::string_view PERSON_ACTIVE = "A person is using the computer. The lock was released.";
constexpr std::string_view LOCK_LASTED = "The input lock lasted 2 seconds. Send the rest in another call.";
constexpr std::string_view WATCH_OFF = "The user-input watch is not running. Agent mouse and keyboard stay off.";
constexpr std::string_view NOT_LANDED = "That action did not land.";

constexpr std::array<std::string_view, 14> LOGGED_KINDS = {"ui",   "key",  "ocr",  "win",   "type",  "clip",  "snap",
                                                           "move", "wait", "drag", "click", "place", "batch", "scroll"};

}  // namespace

std::string action_ok_reply(const std::string& id, nlohmann::json result) {
    if (result.is_object()) {
        result["type"] = "quill";
        result["id"] = id;
        result["ok"] = true;
    }
    return base::json::write_compact(result);
}

std::string action_error_reply(const std::string& id, std::string_view sentence) {
    return base::json::write_compact(
        nlohmann::json{{"err", std::string(sentence)}, {"id", id}, {"ok", false}, {"type", "quill"}});
}

std::string action_bare_failure(const std::string& id) {
    return base::json::write_compact(nlohmann::json{{"id", id}, {"ok", false}, {"type", "quill"}});
}

std::string batch_error_reply(const std::string& id, std::size_t index, std::string_view sentence) {
    return base::json::write_compact(nlohmann::json{
        {"err", std::string(sentence)}, {"i", index}, {"id", id}, {"ok", false}, {"type", "quill"}});
}

std::string action_refused_reply(const std::string& id, std::string_view reason) {
    return base::json::write_compact(
        nlohmann::json{{"error", std::string(reason)}, {"id", id}, {"ok", false}, {"type", "quill"}});
}

void log_action_kind(std::string_view kind) {
    for (const auto logged : LOGGED_KINDS) {
        if (logged == kind) {
            base::err_line("Quillrest: " + std::string(kind));
            return;
        }
    }
}

std::uint64_t unix_time_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string action_input_reply(const std::string& id, const std::optional<std::string>& image,
                               const video::FirstScreenCursor& cursor, std::uint64_t at, std::uint8_t link) {
    nlohmann::json reply = {
        {"at", at},
        {"h", static_cast<std::uint32_t>(std::max(cursor.height, 0))},
        {"id", id},
        {"image", image ? nlohmann::json(*image) : nlohmann::json(nullptr)},
        {"link", link == 2 ? "relay" : link == 1 ? "direct" : "none"},
        {"ok", true},
        {"px", cursor.dx},
        {"py", cursor.dy},
        {"type", "quill"},
        {"w", static_cast<std::uint32_t>(std::max(cursor.width, 0))},
    };
    return base::json::write_compact(reply);
}

std::string outcome_message(input::ActionOutcome outcome, std::string_view own) {
    switch (outcome) {
        case input::ActionOutcome::PointerBusy: return std::string(POINTER_BUSY);
        case input::ActionOutcome::PersonActive: return std::string(PERSON_ACTIVE);
        case input::ActionOutcome::LockLasted: return std::string(LOCK_LASTED);
        case input::ActionOutcome::WatchOff: return std::string(WATCH_OFF);
        default: return std::string(own);
    }
}

std::string outcome_sentence(input::ActionOutcome outcome) { return outcome_message(outcome, NOT_LANDED); }

std::string_view lock_refusal_sentence(input::LockOutcome outcome) {
    switch (outcome) {
        case input::LockOutcome::PersonActive: return PERSON_ACTIVE;
        case input::LockOutcome::Lasted: return LOCK_LASTED;
        case input::LockOutcome::WatchOff: return WATCH_OFF;
        default: return POINTER_BUSY;
    }
}

}  // namespace quill::actions
