#pragma once
// The UI tree listing: a walk of the foreground window's (or the desktop's) UI Automation tree that keeps
// elements of fourteen kinds, one text line each with a short id, and remembers the last listing for 30 s so
// that the element actions can take its ids. One walk gives up after WALK_DEADLINE: a listing of a huge tree
// fails rather than holding the input lock for minutes.

#include "base/async/clock.hpp"
#include "base/error.hpp"
#include "platform/ui_automation.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::actions {

struct UiQuery {
    std::string scope = "fg";
    std::uint32_t depth = 5;
    std::string role;
    std::string q;
    std::uint32_t max = 50;
};

struct UiElement {
    std::string id;
    std::string role;
    std::string name;
    std::optional<std::uintptr_t> window;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    friend bool operator==(const UiElement&, const UiElement&) = default;
};

inline constexpr std::chrono::milliseconds UI_ID_LIFETIME{30000};
inline constexpr std::chrono::seconds WALK_DEADLINE{10};
inline constexpr std::string_view TREE_UNREADABLE = "The UI tree could not be read. Try scope=fg.";

// Five raw texts, an absent parameter as empty text.
base::Result<UiQuery> parse_ui_query(std::string_view scope, std::string_view depth, std::string_view role,
                                     std::string_view q, std::string_view max);

std::optional<std::int32_t> role_control_type(std::string_view role);
std::string clean_element_name(std::string_view name);
std::string ui_tree_line(const UiElement& e);
std::vector<std::string> ui_tree_lines(const std::vector<UiElement>& list);

// The client and the root element for a scope ("all" the desktop, anything else the foreground window).
struct UiRoot {
    std::unique_ptr<platform::UiClient> client;
    std::unique_ptr<platform::UiNode> root;
};
base::Result<UiRoot> ui_root_for_scope(std::string_view scope);

struct ReadElement {
    std::string role;
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
};
std::optional<ReadElement> read_element(platform::UiNode& node);

// The last listing, whose ids the element actions take for UI_ID_LIFETIME, and the clock that walks and listings
// are measured on. The program makes one and hands it to the website's actions and to the element actions; tests
// make their own.
class StoredUiTree {
public:
    explicit StoredUiTree(base::async::Clock& clock) : clock_(clock) {}
    StoredUiTree(const StoredUiTree&) = delete;
    StoredUiTree& operator=(const StoredUiTree&) = delete;

    base::async::Clock& clock() const { return clock_; }
    // Replaces the stored listing with `elements`, listed now.
    void keep(std::vector<UiElement> elements);
    // The element of the stored listing with that id, or the sentence: none stored, expired or unknown.
    base::Result<UiElement> lookup(const std::string& id) const;

private:
    base::async::Clock& clock_;
    mutable std::mutex mutex_;
    std::optional<std::vector<UiElement>> elements_;
    std::chrono::steady_clock::time_point listed_at_{};
};

// Bounded by WALK_DEADLINE on `clock`.
base::Result<std::vector<UiElement>> walk_ui_tree(base::async::Clock& clock, const UiQuery& query);
// Walks and, on success, replaces the stored listing.
base::Result<std::vector<std::string>> list_ui_tree(StoredUiTree& stored, const UiQuery& query);
bool wait_probe_element(base::async::Clock& clock, std::string_view text);

}  // namespace quill::actions
