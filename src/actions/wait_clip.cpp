#include "actions/wait_clip.hpp"

#include "actions/action_reply.hpp"

#include "base/async/run_blocking.hpp"
#include "base/utf.hpp"
#include "platform/clipboard.hpp"


namespace quill::actions {

namespace {

constexpr std::string_view CLIP_NOT_STRING =
    "text must be a string. At most 8000 characters. Send an empty string to clear the clipboard.";
constexpr std::string_view CLIP_TOO_LONG = "text is longer than 8000 characters. Send a shorter string.";
constexpr std::string_view CLIP_NOT_WRITTEN = "The clipboard could not be written. Try a shorter string.";

}  // namespace

bool wait_probe_task(const ActionServices& services, const std::string& kind, const std::string& value) {
    if (kind == "text") return services.probe_text(value);
    if (kind == "el") return services.probe_element(services.ui_tree->clock(), value);
    return services.probe_window(value);
}

bool set_clipboard_task(const std::string& text) { return platform::set_clipboard_text(text); }

boost::asio::awaitable<std::string> wait_action(SharedActionServices services, std::string id, nlohmann::json params) {
    auto parsed = parse_wait_condition(string_or_empty(params, "win"), string_or_empty(params, "el"),
                                       string_or_empty(params, "text"), string_or_empty(params, "gone"),
                                       string_or_empty(params, "t"));
    if (!parsed) co_return action_error_reply(id, parsed.error().message());
    const WaitCondition condition = std::move(*parsed);
    log_action_kind("wait");
    auto [kind, value] = split_wait_condition(condition.condition);
    auto& clock = *services->clock;
    const auto deadline = clock.now() + std::chrono::seconds(condition.seconds);
    const auto pause = kind == "text" ? WAIT_POLL_TEXT : WAIT_POLL;
    for (;;) {
        auto probe = [services, kind, value] { return wait_probe_task(*services, kind, value); };
        const auto found = co_await base::async::run_blocking(std::move(probe));
        const bool seen = found && *found;  // a probe that failed saw nothing
        if (seen != condition.gone) {
            co_return action_ok_reply(id, nlohmann::json{{"gone", condition.gone ? 1 : 0}});
        }
        if (clock.now() >= deadline) {
            co_return action_error_reply(id, "Timed out after " + std::to_string(condition.seconds) +
                                                 " seconds. The condition was not met. Raise t up to 30, or check "
                                                 "GET /windows, GET /ui, or GET /ocr.");
        }
        co_await clock.sleep_until(clock.now() + pause);
    }
}

boost::asio::awaitable<std::string> clip_action(std::string id, nlohmann::json params) {
    const auto* given = find_key(params, "text");
    if (!given) {
        log_action_kind("clip");
        // Up to two units per character, and one character more: whether the clipboard goes on past the limit.
        auto read = [] { return platform::get_clipboard_text(2 * (platform::CLIPBOARD_CHARACTERS + 1)); };
        const auto read_text = co_await base::async::run_blocking(std::move(read));
        const std::string all = read_text ? *read_text : std::string();
        const std::string_view shown = base::utf8_prefix(all, platform::CLIPBOARD_CHARACTERS);
        const bool cut = shown.size() < all.size();
        co_return action_ok_reply(id, nlohmann::json{{"text", std::string(shown)},
                                                     {"n", base::utf8_scalar_count(shown)},
                                                     {"cut", cut ? 1 : 0}});
    }
    if (!given->is_string()) co_return action_error_reply(id, CLIP_NOT_STRING);
    const std::string text = given->get<std::string>();
    const std::size_t n = base::utf8_scalar_count(text);
    if (n > platform::CLIPBOARD_CHARACTERS) co_return action_error_reply(id, CLIP_TOO_LONG);
    log_action_kind("clip");
    auto write = [text] { return set_clipboard_task(text); };
    // GCC 12: awaited into a local, not in the condition
    const auto written = co_await base::async::run_blocking(std::move(write));
    if (!written || !*written) co_return action_error_reply(id, CLIP_NOT_WRITTEN);
    co_return action_ok_reply(id, nlohmann::json{{"n", n}});
}

}  // namespace quill::actions
