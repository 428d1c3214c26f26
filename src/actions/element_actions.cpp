#include "actions/element_actions.hpp"

#include "actions/ui_tree.hpp"
#include "base/utf.hpp"
#include "input/injector.hpp"
#include "input/locked_actions.hpp"

namespace quill::actions {

namespace {

constexpr std::uint32_t FIND_LEVELS = 6;
constexpr std::size_t FIND_CHILDREN = 40;
constexpr std::string_view GONE = "That element is gone. Call GET /ui again. Ids last 30 seconds.";

struct Find {
    base::async::Clock& clock;
    const UiElement& stored;
    std::chrono::steady_clock::time_point deadline;
    bool late = false;

    std::unique_ptr<platform::UiNode> search(std::unique_ptr<platform::UiNode> node, std::uint32_t level) {
        if (clock.now() >= deadline) {
            late = true;
            return nullptr;
        }
        if (auto read = read_element(*node)) {
            if (read->role == stored.role && read->name == stored.name && read->x == stored.x &&
                read->y == stored.y && read->w == stored.w && read->h == stored.h) {
                return node;
            }
        }
        if (level == FIND_LEVELS) return nullptr;
        auto children = node->children();
        if (!children) return nullptr;
        std::size_t seen = 0;
        for (auto& child : *children) {
            if (seen++ == FIND_CHILDREN || late) break;
            if (!child) continue;
            if (auto found = search(std::move(child), level + 1)) return found;
        }
        return nullptr;
    }
};

base::Result<LiveElement> find_for_action(StoredUiTree& tree, input::InputLock& lock, const std::string& id) {
    if (auto refused = lock.check_ui_action_allowed()) return base::Error(*refused);
    auto stored = tree.lookup(id);
    if (!stored) return stored.error();
    return resolve_element_id(tree.clock(), *stored);
}

}  // namespace

base::Result<LiveElement> resolve_element_id(base::async::Clock& clock, const UiElement& stored) {
    if (stored.window && platform::foreground_window() != stored.window) {
        return base::Error("That window changed. Call GET /ui again. Nothing was changed.");
    }
    auto root = ui_root_for_scope("fg");
    if (!root) return root.error();
    LiveElement live;
    live.root = std::move(*root);
    Find find{clock, stored, clock.now() + WALK_DEADLINE};
    live.node = find.search(std::move(live.root.root), 0);
    if (!live.node) return base::Error(std::string(GONE));
    return live;
}

base::Result<std::string> parse_element_target(std::string_view id) {
    // Spaces and the ASCII controls from tab to carriage return, at either end.
    const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::string_view trimmed = id;
    while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
    bool ok = !trimmed.empty() && trimmed.size() <= 8 && trimmed.front() == 'e';
    for (std::size_t i = 1; ok && i < trimmed.size(); ++i) ok = trimmed[i] >= '0' && trimmed[i] <= '9';
    if (!ok) {
        return base::Error(R"(id is required, like {"id":"e3"}. Call GET /ui and copy an id. Ids last 30 seconds.)");
    }
    return base::Result<std::string>(boost::system::in_place_value, std::string(trimmed));
}

base::Result<void> set_element_text(StoredUiTree& tree, input::InputLock& lock, const std::string& id,
                                    const std::string& text) {
    if (auto refused = lock.check_ui_action_allowed()) return base::Error(*refused);
    if (base::utf8_scalar_count(text) > 500) {
        return base::Error("text is longer than 500 characters. Send a shorter string.");
    }
    auto live = find_for_action(tree, lock, id);
    if (!live) return live.error();
    switch (live->node->set_value(base::utf8_to_utf16(base::utf8_lossy(text)).value())) {
        case platform::UiPatternResult::done:
            return {};
        case platform::UiPatternResult::missing:
            return base::Error("That element has no text value. POST /ui/click, or GET /ui?role=edit.");
        case platform::UiPatternResult::failed:
            break;
    }
    return base::Error("That text could not be set. The field may be read-only.");
}

base::Result<void> click_element(StoredUiTree& tree, input::LockedActions& actions, const std::string& id) {
    if (auto refused = actions.lock().check_ui_action_allowed()) return base::Error(*refused);
    auto stored = tree.lookup(id);
    if (!stored) return stored.error();
    if (auto live = resolve_element_id(tree.clock(), *stored)) {
        if (live->node->invoke() == platform::UiPatternResult::done) return {};
    }
    // Any failure to invoke falls back to the pointer at the stored place.
    const auto screen = input::first_screen_rect().value_or(state::AreaRect{0, 0, 1920, 1080});
    const double fx = static_cast<double>(stored->x + stored->w / 2) / std::max(screen.width, 1);
    const double fy = static_cast<double>(stored->y + stored->h / 2) / std::max(screen.height, 1);
    if (!(fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1)) {
        return base::Error("That element is off the first screen. Call GET /ui?scope=fg.");
    }
    const auto outcome = actions.locked_click(std::string(input::WEBSITE_AGENT), 1, std::pair{fx, fy}, 0);
    if (outcome != input::LockOutcome::Granted) {
        return base::Error("That element could not be clicked. Call GET /ui again.");
    }
    return {};
}

base::Result<void> focus_element(StoredUiTree& tree, input::InputLock& lock, const std::string& id) {
    auto live = find_for_action(tree, lock, id);
    if (!live) return live.error();
    if (!live->node->set_focus()) return base::Error("That element could not take focus. Call GET /ui again.");
    return {};
}

base::Result<void> invoke_element(StoredUiTree& tree, input::InputLock& lock, const std::string& id) {
    auto live = find_for_action(tree, lock, id);
    if (!live) return live.error();
    switch (live->node->invoke()) {
        case platform::UiPatternResult::done:
            return {};
        case platform::UiPatternResult::missing:
            return base::Error("That element cannot be invoked without the pointer. Nothing was clicked.");
        case platform::UiPatternResult::failed:
            break;
    }
    return base::Error("That element did not invoke. Nothing was clicked.");
}

void register_element_actions(input::LockedActions& actions, StoredUiTree& tree) {
    input::InputLock& lock = actions.lock();
    input::UiElementOps ops;
    ops.set_text = [&tree, &lock](const std::string& id, const std::string& text) {
        return set_element_text(tree, lock, id, text);
    };
    ops.click = [&tree, &actions](const std::string& id) { return click_element(tree, actions, id); };
    ops.focus = [&tree, &lock](const std::string& id) { return focus_element(tree, lock, id); };
    ops.invoke = [&tree, &lock](const std::string& id) { return invoke_element(tree, lock, id); };
    actions.set_ui_element_ops(std::move(ops));
}

}  // namespace quill::actions
