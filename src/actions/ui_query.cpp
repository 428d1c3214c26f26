#include "actions/action_text.hpp"
#include "actions/ui_tree.hpp"

#include "base/utf.hpp"

#include <array>
#include <limits>

namespace quill::actions {

namespace {

struct Role {
    std::string_view name;
    std::int32_t type;
};
constexpr std::array<Role, 14> UI_ROLES = {{{"button", 50000},
                                            {"checkbox", 50002},
                                            {"combo", 50003},
                                            {"edit", 50004},
                                            {"link", 50005},
                                            {"image", 50006},
                                            {"item", 50007},
                                            {"menu", 50011},
                                            {"radio", 50013},
                                            {"slider", 50015},
                                            {"tab", 50019},
                                            {"text", 50020},
                                            {"document", 50030},
                                            {"window", 50032}}};

}  // namespace

base::Result<UiQuery> parse_ui_query(std::string_view scope, std::string_view depth, std::string_view role,
                                     std::string_view q, std::string_view max) {
    UiQuery query;
    if (scope.empty() || scope == "fg") {
        query.scope = "fg";
        query.depth = 5;
    } else if (scope == "all") {
        query.scope = "all";
        query.depth = 3;
    } else {
        return base::Error("scope is fg or all. fg is the focused window and is the cheap call.");
    }
    if (!depth.empty()) {
        auto n = parse_count(depth, std::numeric_limits<std::uint32_t>::max());
        if (!n) return base::Error("depth is a number from 1 to 6.");
        if (*n < 1 || *n > 6) return base::Error("depth is a number from 1 to 6. Start with depth=3.");
        query.depth = static_cast<std::uint32_t>(*n);
    }
    query.role = ascii_lower(trim(role));
    if (!query.role.empty() && !role_control_type(query.role)) {
        return base::Error("role is button, edit, text, window, document, checkbox, radio, link, item, menu, image, "
                           "combo, slider, or tab.");
    }
    query.q = trim(q);
    if (base::utf8_scalar_count(query.q) > 60) {
        return base::Error("q is a name filter of at most 60 characters. Example: q=Save.");
    }
    if (!max.empty()) {
        auto n = parse_count(max, std::numeric_limits<std::uint64_t>::max());
        if (!n) return base::Error("max is a number from 1 to 120.");
        if (*n < 1 || *n > 120) return base::Error("max is a number from 1 to 120. The walk stops at max.");
        query.max = static_cast<std::uint32_t>(*n);
    }
    return query;
}

std::optional<std::int32_t> role_control_type(std::string_view role) {
    for (const auto& r : UI_ROLES) {
        if (r.name == role) return r.type;
    }
    return std::nullopt;
}

std::string_view role_name(std::int32_t control_type) {
    for (const auto& r : UI_ROLES) {
        if (r.type == control_type) return r.name;
    }
    return {};
}

}  // namespace quill::actions
