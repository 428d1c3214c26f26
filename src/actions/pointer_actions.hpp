#pragma once
// The website's four pointer and keyboard actions (click, place, key, type) and the blocking jobs they and the
// batch steps run through the input lock as WEBSITE_AGENT. Each job checks its values before anything is sent.

#include "actions/action_fields.hpp"
#include "actions/action_services.hpp"
#include "input/locked_actions.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quill::actions {

struct TypeTaskResult {
    bool refused = false;
    input::ActionOutcome outcome = input::ActionOutcome::NotLanded;  // when refused
    std::size_t typed = 0;                                           // when not refused
};

input::ActionOutcome click_task(input::LockedActions& locked, std::optional<double> x, std::optional<double> y,
                                std::uint8_t button, std::uint8_t count);
input::ActionOutcome move_task(input::LockedActions& locked, double x, double y);
input::ActionOutcome key_task(input::LockedActions& locked, const std::string& combo);
TypeTaskResult type_text_task(input::LockedActions& locked, const std::string& text, bool enter);
input::ActionOutcome scroll_task(input::LockedActions& locked, double x, double y, double dy);

// The actions; each gives the reply text.
boost::asio::awaitable<std::string> click_action(SharedActionServices services, nlohmann::json request);
boost::asio::awaitable<std::string> place_action(SharedActionServices services, nlohmann::json request);
boost::asio::awaitable<std::string> key_action(SharedActionServices services, nlohmann::json request);
boost::asio::awaitable<std::string> type_action(SharedActionServices services, nlohmann::json request);

// A number with exactly three decimals, NaN as "NaN".
std::string three_decimals(double value);

}  // namespace quill::actions
