#include "actions/ui_tree.hpp"

#include "actions/action_text.hpp"

#include "base/utf.hpp"
#include "input/injector.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <utility>

namespace quill::actions {

namespace {

constexpr std::size_t WALK_CHILDREN = 48;

// One walk's bound in time: past it, the walk stops and the caller says the tree could not be read.
struct Walk {
    base::async::Clock& clock;
    const UiQuery& query;
    std::optional<std::uintptr_t> window;
    std::chrono::steady_clock::time_point deadline;
    std::vector<UiElement> list;
    bool late = false;

    bool out_of_time() {
        if (!late && clock.now() >= deadline) late = true;
        return late;
    }
    bool full() const { return list.size() >= query.max; }

    // True when the walk must stop (the list is full or time ran out).
    bool visit(platform::UiNode& node, std::uint32_t level) {
        if (full() || out_of_time()) return true;
        if (level > query.depth) return false;
        if (auto read = read_element(node)) {
            const bool role_ok = query.role.empty() || read->role == query.role;
            const bool name_ok = query.q.empty() || ascii_lower(read->name).find(ascii_lower(query.q)) != std::string::npos;
            const bool named = !read->name.empty() || read->role == "edit" || read->role == "document";
            if (read->w >= 2 && read->h >= 2 && role_ok && name_ok && named) {
                list.push_back(UiElement{"e" + std::to_string(list.size() + 1), read->role, read->name, window, read->x,
                                         read->y, read->w, read->h});
            }
        }
        if (full()) return true;
        if (level == query.depth) return false;
        auto children = node.children();
        if (!children) return false;
        std::size_t seen = 0;
        for (auto& child : *children) {
            if (seen++ == WALK_CHILDREN) break;
            if (full() || out_of_time()) return true;
            if (!child) continue;
            if (visit(*child, level + 1)) return true;
        }
        return false;
    }
};

}  // namespace

std::string clean_element_name(std::string_view name) {
    std::string cut(base::utf8_prefix(name, 60));
    std::string spaced;
    for (std::size_t pos = 0; pos < cut.size();) {
        const auto step = base::utf8_decode(cut, pos);
        const char32_t c = step.scalar;
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        base::utf8_append(spaced, (c == U'"' || control) ? U' ' : c);
        pos += step.length;
    }
    std::string out;
    std::string word;
    for (std::size_t pos = 0; pos < spaced.size();) {
        const auto step = base::utf8_decode(spaced, pos);
        if (is_space(step.scalar)) {
            if (!word.empty()) out += (out.empty() ? "" : " ") + std::exchange(word, {});
        } else {
            word.append(spaced, pos, step.length);
        }
        pos += step.length;
    }
    if (!word.empty()) out += (out.empty() ? "" : " ") + word;
    return out;
}

std::string ui_tree_line(const UiElement& e) {
    return e.id + " " + e.role + " \"" + e.name + "\" " + std::to_string(e.x) + "," + std::to_string(e.y) + "," +
           std::to_string(e.w) + "," + std::to_string(e.h);
}

std::vector<std::string> ui_tree_lines(const std::vector<UiElement>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(ui_tree_line(e));
    return out;
}

base::Result<UiRoot> ui_root_for_scope(std::string_view scope) {
    auto client = platform::open_ui_client();
    if (!client || !*client) return base::Error("UI Automation is not available on this computer. Use snapshot or OCR.");
    UiRoot out;
    out.client = std::move(*client);
    if (scope == "all") {
        auto root = out.client->desktop_root();
        if (!root || !*root) return base::Error("The UI tree could not be read.");
        out.root = std::move(*root);
        return out;
    }
    const auto window = platform::foreground_window();
    if (!window) return base::Error("No window is focused. Click a window, or call GET /ui?scope=all.");
    auto root = out.client->element_for_window(*window);
    if (!root || !*root) return base::Error("The focused window could not be read. Try GET /ui?scope=all.");
    out.root = std::move(*root);
    return out;
}

std::optional<ReadElement> read_element(platform::UiNode& node) {
    auto offscreen = node.offscreen();
    if (!offscreen || *offscreen) return std::nullopt;
    auto type = node.control_type();
    if (!type) return std::nullopt;
    ReadElement out;
    out.role = std::string(role_name(*type));
    if (out.role.empty()) return std::nullopt;
    auto name = node.name();
    if (name) out.name = clean_element_name(base::utf16_to_utf8_lossy(*name));
    auto bounds = node.bounds();
    if (!bounds) return std::nullopt;
    const std::int64_t w = bounds->right - bounds->left;
    const std::int64_t h = bounds->bottom - bounds->top;
    if (w <= 0 || h <= 0) return std::nullopt;
    const auto screen = input::first_screen_rect().value_or(state::AreaRect{0, 0, 1920, 1080});
    const auto narrow = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
    };
    out.x = narrow(bounds->left - screen.x);
    out.y = narrow(bounds->top - screen.y);
    out.w = narrow(w);
    out.h = narrow(h);
    return out;
}

base::Result<std::vector<UiElement>> walk_ui_tree(base::async::Clock& clock, const UiQuery& query) {
    const auto window = platform::foreground_window();
    auto root = ui_root_for_scope(query.scope);
    if (!root) return root.error();
    Walk walk{clock, query, window, clock.now() + WALK_DEADLINE, {}, false};
    walk.visit(*root->root, 0);
    if (walk.late) return base::Error(std::string(TREE_UNREADABLE));
    return std::move(walk.list);
}

void StoredUiTree::keep(std::vector<UiElement> elements) {
    const auto now = clock_.now();
    std::lock_guard guard(mutex_);
    elements_ = std::move(elements);
    listed_at_ = now;
}

base::Result<std::vector<std::string>> list_ui_tree(StoredUiTree& stored, const UiQuery& query) {
    auto list = walk_ui_tree(stored.clock(), query);
    if (!list) return list.error();
    auto lines = ui_tree_lines(*list);
    stored.keep(std::move(*list));
    return lines;
}

bool wait_probe_element(base::async::Clock& clock, std::string_view text) {
    const std::string wanted = ascii_lower(trim(text));
    if (wanted.empty()) return false;
    UiQuery query;
    query.scope = "fg";
    query.depth = 4;
    query.max = 80;
    auto list = walk_ui_tree(clock, query);
    if (!list) return false;
    for (const auto& e : *list) {
        if (ascii_lower(e.name).find(wanted) != std::string::npos) return true;
    }
    return false;
}

base::Result<UiElement> StoredUiTree::lookup(const std::string& id) const {
    const auto now = clock_.now();
    std::lock_guard guard(mutex_);
    if (!elements_) return base::Error("No tree is stored. Call GET /ui first. Ids last 30 seconds.");
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - listed_at_) >= UI_ID_LIFETIME) {
        return base::Error(
            "That element id expired. Call GET /ui again. Ids last 30 seconds and change on the next tree.");
    }
    for (const auto& e : *elements_) {
        if (e.id == id) return e;
    }
    return base::Error("Unknown element id. Call GET /ui again and use an id from that tree.");
}

}  // namespace quill::actions
