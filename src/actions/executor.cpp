#include "actions/executor.hpp"

#include "actions/action_reply.hpp"
#include "actions/batch.hpp"
#include "actions/element_actions.hpp"
#include "actions/screen_text.hpp"
#include "actions/ui_tree.hpp"
#include "actions/wait_clip.hpp"

#include "base/async/run_blocking.hpp"
#include "base/utf.hpp"
#include "input/input_lock.hpp"

namespace quill::actions {

namespace {

constexpr std::string_view SET_NEEDS_TEXT =
    R"(set needs text. Example: {"id":"e4","text":"hello"}. At most 500 characters.)";
constexpr std::string_view ELEMENT_UNUSABLE = "That element could not be used. Call GET /ui again.";
constexpr std::string_view WINDOW_UNCHANGED = "That window could not be changed. Call GET /windows.";
constexpr std::string_view SCREEN_SILENT = "The screen did not answer.";
constexpr std::uint32_t UI_ID_LIVE_SECONDS = 30;

boost::asio::awaitable<std::string> ui_action(SharedActionServices services, std::string id, nlohmann::json params) {
    auto query = parse_ui_query(string_or_empty(params, "scope"), string_or_empty(params, "depth"),
                                string_or_empty(params, "role"), string_or_empty(params, "q"),
                                string_or_empty(params, "max"));
    if (!query) co_return action_error_reply(id, query.error().message());
    log_action_kind("ui");
    struct Listed {
        base::Result<std::vector<std::string>> lines;
    };
    auto job = [services, query = *query] { return Listed{list_ui_tree(*services->ui_tree, query)}; };
    const auto listed = co_await base::async::run_blocking(std::move(job));
    if (!listed) co_return action_error_reply(id, TREE_UNREADABLE);
    if (!listed->lines) co_return action_error_reply(id, listed->lines.error().message());
    std::string joined;
    for (const auto& line : *listed->lines) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    const std::size_t n = listed->lines->size();
    co_return action_ok_reply(id, nlohmann::json{{"unit", "px"},
                                                 {"live", UI_ID_LIVE_SECONDS},
                                                 {"n", n},
                                                 {"t", std::move(joined)}});
}

// ocr, win and snap: a job of a desktop module, prepared from the parameters, its failure told with `failed`.
boost::asio::awaitable<std::string> desktop_job_action(std::string id, base::Result<DesktopJob> job,
                                                       std::string kind, std::string failed) {
    if (!job) co_return action_error_reply(id, job.error().message());
    log_action_kind(kind);
    const auto ran = co_await run_desktop_job(std::move(*job));
    if (!ran) co_return action_error_reply(id, failed);
    if (!ran->answer) co_return action_error_reply(id, ran->answer.error().message());
    co_return action_ok_reply(id, std::move(*ran->answer));
}

boost::asio::awaitable<std::string> windows_action(SharedActionServices services, std::string id) {
    log_action_kind("win");
    auto job = [services] { return services->list_windows(); };
    const auto listed = co_await base::async::run_blocking(std::move(job));
    nlohmann::json wins = listed && listed->is_array() ? *listed : nlohmann::json::array();
    co_return action_ok_reply(id, nlohmann::json{{"unit", "px"}, {"wins", std::move(wins)}});
}

boost::asio::awaitable<std::string> snap_action(SharedActionServices services, std::string id,
                                                nlohmann::json params) {
    log_action_kind("snap");
    auto job = services->snapshot(services->snapshots, params);
    if (!job) co_return action_error_reply(id, job.error().message());
    const auto ran = co_await run_desktop_job(std::move(*job));
    if (!ran) co_return action_error_reply(id, SCREEN_SILENT);
    if (!ran->answer) co_return action_error_reply(id, ran->answer.error().message());
    co_return action_ok_reply(id, std::move(*ran->answer));
}

boost::asio::awaitable<std::string> batch_action(SharedActionServices services, std::string id,
                                                 nlohmann::json params) {
    auto batch = parse_action_list(params);
    if (!batch) co_return action_error_reply(id, batch.error().message());
    log_action_kind("batch");
    co_return co_await run_batch(std::move(services), std::move(id), std::move(*batch));
}

}  // namespace

boost::asio::awaitable<std::string> run_ui_element_action(SharedActionServices services, std::string id,
                                                          std::string action, nlohmann::json params) {
    auto element = parse_element_target(id);
    if (!element) co_return action_error_reply(id, element.error().message());
    std::string text = string_or_empty(params, "text");
    if (action == "set" && text.empty()) co_return action_error_reply(id, SET_NEEDS_TEXT);
    log_action_kind("ui");
    auto job = [services, action, element = *element, text] {
        return services->locked().locked_ui_action(std::string(input::WEBSITE_AGENT), action, element, text);
    };
    const auto result = co_await base::async::run_blocking(std::move(job));
    if (!result) co_return action_error_reply(id, ELEMENT_UNUSABLE);
    switch (result->kind) {
        case input::UiActionResult::Kind::refused: co_return action_error_reply(id, lock_refusal_sentence(result->refusal));
        case input::UiActionResult::Kind::failed: co_return action_error_reply(id, result->sentence);
        case input::UiActionResult::Kind::done: break;
    }
    co_return action_ok_reply(id, nlohmann::json{{"id", id}});
}

boost::asio::awaitable<std::optional<std::string>> execute_action(SharedActionServices services, std::string id,
                                                                  std::string type, nlohmann::json params) {
    if (type == "help") co_return action_ok_reply(id, nlohmann::json::object());
    if (type == "ui") co_return co_await ui_action(services, std::move(id), std::move(params));
    if (type == "ocr" || type == "win") {
        auto job = type == "ocr" ? services->ocr(params) : services->window_action(params);
        std::string failed(type == "ocr" ? OCR_DID_NOT_RUN : WINDOW_UNCHANGED);
        co_return co_await desktop_job_action(std::move(id), std::move(job), std::move(type), std::move(failed));
    }
    if (type == "windows") co_return co_await windows_action(std::move(services), std::move(id));
    if (type == "wait") co_return co_await wait_action(std::move(services), std::move(id), std::move(params));
    if (type == "clip") co_return co_await clip_action(std::move(id), std::move(params));
    if (type == "snap") co_return co_await snap_action(std::move(services), std::move(id), std::move(params));
    if (type == "batch") co_return co_await batch_action(std::move(services), std::move(id), std::move(params));
    if (type == "uiset" || type == "uiclick" || type == "uifocus") {
        std::string action = type.substr(2);
        co_return co_await run_ui_element_action(std::move(services), std::move(id), std::move(action),
                                                 std::move(params));
    }
    co_return std::nullopt;
}

}  // namespace quill::actions
