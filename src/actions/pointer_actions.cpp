#include "actions/pointer_actions.hpp"

#include "actions/action_reply.hpp"

#include "base/async/run_blocking.hpp"
#include "base/json/write.hpp"
#include "base/output.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "input/input_lock.hpp"
#include "state/connection_mode.hpp"

#include <cmath>
#include <cstdio>

namespace quill::actions {

namespace {

using input::ActionOutcome;

bool is_fraction(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

std::string request_id(const nlohmann::json& request) { return string_or_empty(request, "id"); }

// The reply of click and place once their job has run.
std::string pointer_reply(const ActionServices& services, const std::string& id,
                          const base::Result<ActionOutcome>& outcome) {
    if (!outcome) return action_bare_failure(id);
    if (*outcome == ActionOutcome::Done) {
        return action_input_reply(id, std::nullopt, services.cursor(), unix_time_ms(), state::CONNECTION_MODE.load());
    }
    return action_error_reply(id, outcome_sentence(*outcome));
}

}  // namespace

std::string three_decimals(double value) {
    if (std::isnan(value)) return "NaN";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return buf;
}

ActionOutcome click_task(input::LockedActions& locked, std::optional<double> x, std::optional<double> y,
                         std::uint8_t button, std::uint8_t count) {
    if (count == 0 || count > 2 || button > 2) return ActionOutcome::NotLanded;
    if (x.has_value() != y.has_value()) return ActionOutcome::NotLanded;
    std::optional<std::pair<double, double>> point;
    if (x) {
        if (!is_fraction(*x) || !is_fraction(*y)) return ActionOutcome::NotLanded;
        point = std::pair(*x, *y);
    }
    return input::action_outcome(locked.locked_click(std::string(input::WEBSITE_AGENT), count, point, button));
}

ActionOutcome move_task(input::LockedActions& locked, double x, double y) {
    if (!is_fraction(x) || !is_fraction(y)) return ActionOutcome::NotLanded;
    return input::action_outcome(locked.locked_move(std::string(input::WEBSITE_AGENT), x, y));
}

ActionOutcome key_task(input::LockedActions& locked, const std::string& combo) { return locked.press_key_chord(combo); }

TypeTaskResult type_text_task(input::LockedActions& locked, const std::string& text, bool enter) {
    if (text.empty() && !enter) return {true, ActionOutcome::NotLanded, 0};
    const auto typed = locked.locked_type_text(std::string(input::WEBSITE_AGENT), text, enter);
    if (typed.outcome != input::LockOutcome::Granted) return {true, input::action_outcome(typed.outcome), 0};
    return {false, ActionOutcome::Done, typed.count};
}

ActionOutcome scroll_task(input::LockedActions& locked, double x, double y, double dy) {
    if (!is_fraction(x) || !is_fraction(y)) return ActionOutcome::NotLanded;
    if (!std::isfinite(dy) || dy < -4.0 || dy > 4.0 || dy == 0.0) return ActionOutcome::NotLanded;
    return input::action_outcome(locked.locked_scroll(std::string(input::WEBSITE_AGENT), x, y, dy));
}

boost::asio::awaitable<std::string> click_action(SharedActionServices services, nlohmann::json request) {
    const std::string id = request_id(request);
    const auto* given_button = find_key(request, "button");
    const std::string button_text = given_button && given_button->is_string() ? given_button->get<std::string>() : "left";
    std::uint8_t button = 0;
    if (button_text == "right") {
        button = 2;
    } else if (button_text != "left") {
        co_return action_bare_failure(id);
    }
    const auto* given_double = find_key(request, "double");
    const bool twice = given_double && given_double->is_boolean() && given_double->get<bool>();
    const auto x = is_json_number(find_key(request, "x"));
    const auto y = is_json_number(find_key(request, "y"));
    if (x.has_value() != y.has_value()) co_return action_bare_failure(id);

    const std::string tail = button_text + (twice ? " double" : "");
    if (x) {
        base::err_line("Quillrest: click at " + three_decimals(*x) + ", " + three_decimals(*y) + " " + tail);
    } else {
        base::err_line("Quillrest: click where the cursor is, " + tail);
    }
    auto job = [services, x, y, button, twice] {
        return click_task(services->locked(), x, y, button, twice ? 2 : 1);
    };
    const auto outcome = co_await base::async::run_blocking(std::move(job));
    co_return pointer_reply(*services, id, outcome);
}

boost::asio::awaitable<std::string> place_action(SharedActionServices services, nlohmann::json request) {
    const std::string id = request_id(request);
    const double x = is_json_number(find_key(request, "x")).value_or(std::nan(""));
    const double y = is_json_number(find_key(request, "y")).value_or(std::nan(""));
    base::err_line("Quillrest: move to " + three_decimals(x) + ", " + three_decimals(y));
    auto job = [services, x, y] { return move_task(services->locked(), x, y); };
    const auto outcome = co_await base::async::run_blocking(std::move(job));
    co_return pointer_reply(*services, id, outcome);
}

boost::asio::awaitable<std::string> key_action(SharedActionServices services, nlohmann::json request) {
    const std::string id = request_id(request);
    const std::string combo(base::trim(string_or_empty(request, "key")));
    if (combo.empty() || combo.size() > KEY_TEXT_BYTES) co_return action_bare_failure(id);
    log_action_kind("key");
    auto job = [services, combo] { return key_task(services->locked(), combo); };
    const auto outcome = co_await base::async::run_blocking(std::move(job));
    if (!outcome) co_return action_bare_failure(id);
    if (*outcome != ActionOutcome::Done) co_return action_error_reply(id, outcome_sentence(*outcome));
    co_return base::json::write_compact(
        nlohmann::json{{"at", unix_time_ms()}, {"id", id}, {"ok", true}, {"type", "quill"}});
}

boost::asio::awaitable<std::string> type_action(SharedActionServices services, nlohmann::json request) {
    const std::string id = request_id(request);
    const std::string text = string_or_empty(request, "text");
    const auto* given_enter = find_key(request, "enter");
    const bool enter = given_enter && given_enter->is_boolean() && given_enter->get<bool>();
    const std::size_t n = base::utf8_scalar_count(text);
    if (n > TYPE_TEXT_CHARACTERS || (n == 0 && !enter)) co_return action_bare_failure(id);
    log_action_kind("type");
    auto job = [services, text, enter] { return type_text_task(services->locked(), text, enter); };
    const auto result = co_await base::async::run_blocking(std::move(job));
    if (!result) co_return action_bare_failure(id);
    if (result->refused) co_return action_error_reply(id, outcome_sentence(result->outcome));
    co_return base::json::write_compact(nlohmann::json{
        {"at", unix_time_ms()}, {"id", id}, {"ok", true}, {"type", "quill"}, {"typed", result->typed}});
}

}  // namespace quill::actions
