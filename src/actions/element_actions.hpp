#pragma once
// The element actions: an id of the last listing is found again in the live tree of the foreground window and
// set, clicked, focused or invoked. Callers hold the input lock for their agent and mark their thread; each
// action checks that first. A re-find is bounded like a walk: past WALK_DEADLINE the element counts as gone.

#include "actions/ui_tree.hpp"
#include "base/error.hpp"
#include "input/input_lock.hpp"
#include "input/locked_actions.hpp"

#include <string>

namespace quill::actions {

// The trimmed id of a website request's "id" text, or the sentence that refuses it.
base::Result<std::string> parse_element_target(std::string_view id);

// The live element for a stored one, with the client it came from alive beside it; the sentence when the window
// changed, the client or root is missing, or the element is not found in time.
struct LiveElement {
    UiRoot root;
    std::unique_ptr<platform::UiNode> node;
};
base::Result<LiveElement> resolve_element_id(base::async::Clock& clock, const UiElement& stored);

// Each takes its id from `tree`'s stored listing.
base::Result<void> set_element_text(StoredUiTree& tree, input::InputLock& lock, const std::string& id,
                                    const std::string& text);
// Falls back to a click of the pointer, as the website's agent, through `actions`.
base::Result<void> click_element(StoredUiTree& tree, input::LockedActions& actions, const std::string& id);
base::Result<void> focus_element(StoredUiTree& tree, input::InputLock& lock, const std::string& id);
base::Result<void> invoke_element(StoredUiTree& tree, input::InputLock& lock, const std::string& id);

// Gives the locked UI operations of `actions` these actions, checked against its lock, on the ids of `tree`'s
// listing. Both outlive `actions`' use of them.
void register_element_actions(input::LockedActions& actions, StoredUiTree& tree);

}  // namespace quill::actions
