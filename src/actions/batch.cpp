#include "actions/batch.hpp"

#include "actions/action_reply.hpp"
#include "actions/pointer_actions.hpp"

#include "base/async/run_blocking.hpp"

#include <chrono>

namespace quill::actions {

namespace {

using input::ActionOutcome;
using Kind = BatchAction::Kind;

// The steps' own sentences, for a step that did not land.
std::string_view own_sentence(Kind kind) {
    switch (kind) {
        case Kind::move: return "move did not land. x and y are fractions from 0 to 1.";
        case Kind::click:
            return "click did not land. Leave x and y off to click where the cursor is, or pass fractions from 0 to 1.";
        case Kind::drag: return "drag did not land. x, y, x2, y2 are fractions from 0 to 1.";
        case Kind::scroll: return "scroll did not land. dy is from -4 to 4.";
        case Kind::type: return "type did not write. Check that a text field is focused.";
        case Kind::key:
            return "That key is not recognized. Use enter, tab, esc, arrows, or a combo such as ctrl+shift+t.";
        case Kind::wait: break;
    }
    return "";
}

// One step's run: nothing when it is done, else the sentence of its failure.
boost::asio::awaitable<std::optional<std::string>> run_step(SharedActionServices services, BatchAction a) {
    auto failed = [&a](const base::Result<ActionOutcome>& outcome) -> std::optional<std::string> {
        if (!outcome) return std::string(own_sentence(a.kind));
        if (*outcome == ActionOutcome::Done) return std::nullopt;
        return outcome_message(*outcome, own_sentence(a.kind));
    };
    switch (a.kind) {
        case Kind::move: {
            auto job = [services, a] { return move_task(services->locked(), *a.x, *a.y); };
            // GCC 12: awaited into a local, not in the condition
            auto out = co_await base::async::run_blocking(std::move(job));
            if (auto f = failed(out)) co_return f;
            log_action_kind("move");
            co_return std::nullopt;
        }
        case Kind::click: {
            auto job = [services, a] { return click_task(services->locked(), a.x, a.y, a.button, a.count); };
            // GCC 12: awaited into a local, not in the condition
            auto out = co_await base::async::run_blocking(std::move(job));
            if (auto f = failed(out)) co_return f;
            log_action_kind("click");
            co_return std::nullopt;
        }
        case Kind::drag: {
            auto job = [services, a] { return services->locked().website_drag(*a.x, *a.y, a.x2, a.y2, a.button); };
            // GCC 12: awaited into a local, not in the condition
            auto out = co_await base::async::run_blocking(std::move(job));
            if (auto f = failed(out)) co_return f;
            log_action_kind("drag");
            co_return std::nullopt;
        }
        case Kind::scroll: {
            auto job = [services, a] { return scroll_task(services->locked(), *a.x, *a.y, a.dy); };
            // GCC 12: awaited into a local, not in the condition
            auto out = co_await base::async::run_blocking(std::move(job));
            if (auto f = failed(out)) co_return f;
            log_action_kind("scroll");
            co_return std::nullopt;
        }
        case Kind::type: {
            log_action_kind("type");
            auto job = [services, a] { return type_text_task(services->locked(), a.text, a.enter); };
            auto out = co_await base::async::run_blocking(std::move(job));
            if (!out) co_return std::string(own_sentence(a.kind));
            if (out->refused) co_return outcome_message(out->outcome, own_sentence(a.kind));
            if (out->typed == 0 && !a.enter) co_return std::string(own_sentence(a.kind));
            co_return std::nullopt;
        }
        case Kind::key: {
            log_action_kind("key");
            auto job = [services, a] { return key_task(services->locked(), a.text); };
            auto out = co_await base::async::run_blocking(std::move(job));
            co_return failed(out);
        }
        case Kind::wait: {
            log_action_kind("wait");
            auto& clock = *services->clock;
            co_await clock.sleep_until(clock.now() + std::chrono::milliseconds(a.ms));
            co_return std::nullopt;
        }
    }
    co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::string> run_batch(SharedActionServices services, std::string id, ActionBatch batch) {
    for (std::size_t i = 0; i < batch.actions.size(); ++i) {
        auto failed = co_await run_step(services, batch.actions[i]);
        if (failed) co_return batch_error_reply(id, i, *failed);
    }
    nlohmann::json result = {{"n", batch.actions.size()}};
    if (!batch.snap) co_return action_ok_reply(id, std::move(result));

    auto job = services->batch_snapshot(services->snapshots, *batch.snap);
    if (!job) co_return action_error_reply(id, job.error().message());
    auto picture = co_await run_desktop_job(std::move(*job));
    if (!picture) co_return action_error_reply(id, "The screen did not answer.");
    if (!picture->answer) co_return action_error_reply(id, picture->answer.error().message());
    for (const auto& [key, value] : picture->answer->items()) result[key] = value;
    co_return action_ok_reply(id, std::move(result));
}

}  // namespace quill::actions
