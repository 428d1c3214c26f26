#include "actions/batch.hpp"

#include "actions/action_fields.hpp"
#include "actions/action_text.hpp"

#include "base/unicode.hpp"
#include "base/utf.hpp"

#include <array>

namespace quill::actions {

namespace {

using Kind = BatchAction::Kind;

constexpr std::string_view LIST_MISSING = R"(a must be a list. Example: {"a":[{"op":"key","key":"enter"}]}.)";
constexpr std::string_view LIST_EMPTY = "a is empty. Add at least one action.";
constexpr std::string_view LAUNCH = "op launch is not available. Allow programs stays off unless it is turned on at "
                                    "http://127.0.0.1:18740. Use key and type.";
constexpr std::string_view BAD_OP = "op must be move, click, drag, scroll, type, key, or wait.";
constexpr std::string_view BAD_DY = "scroll dy must be from -4 to 4 and not 0. Positive scrolls away from you.";
constexpr std::string_view BAD_TYPE = "type text is a string of at most 500 characters. Set enter true to press Enter.";
constexpr std::string_view TOO_MUCH_TYPED = "the batch types more than 2000 characters. Split it.";
constexpr std::string_view BAD_KEY = "key is a name or combo such as enter or ctrl+shift+t, at most 32 characters.";
constexpr std::string_view BAD_WAIT =
    "wait ms is 0 to 5000. The whole batch may wait at most 5000 ms. Use GET /wait for longer.";
constexpr std::string_view TOO_MUCH_WAIT = "the batch waits more than 5000 ms in total. Shorten the waits or use GET /wait.";
constexpr std::string_view BAD_SNAP = R"(snap must be an object, such as {"w":480,"q":40,"gray":1}.)";
constexpr std::string_view BAD_BUTTON = "b is left or right.";

constexpr std::array<std::string_view, 5> LAUNCH_OPS = {"run", "exec", "open", "start", "launch"};
constexpr std::array<std::pair<std::string_view, Kind>, 7> OPS = {{{"move", Kind::move},
                                                                   {"click", Kind::click},
                                                                   {"drag", Kind::drag},
                                                                   {"scroll", Kind::scroll},
                                                                   {"type", Kind::type},
                                                                   {"key", Kind::key},
                                                                   {"wait", Kind::wait}}};

base::Error step_error(std::size_t index, std::string_view sentence) {
    return base::Error(batch_action_error(index, sentence));
}

// The checks of one step of a known kind; adds to the batch's totals.
base::Result<BatchAction> parse_step(const nlohmann::json& step, std::size_t i, Kind kind, std::size_t& typed,
                                     std::uint64_t& waited) {
    BatchAction a;
    a.kind = kind;
    auto fraction = [&](std::string_view key, double& out) -> base::Result<void> {
        auto v = parse_fraction_field(step, key, i);
        if (!v) return v.error();
        out = *v;
        return {};
    };
    auto point = [&]() -> base::Result<void> {
        double x = 0, y = 0;
        if (auto r = fraction("x", x); !r) return r;
        if (auto r = fraction("y", y); !r) return r;
        a.x = x;
        a.y = y;
        return {};
    };
    auto button = [&]() -> base::Result<void> {
        auto b = parse_button(step, i);
        if (!b) return b.error();
        a.button = *b;
        return {};
    };
    switch (kind) {
        case Kind::move:
            if (auto r = point(); !r) return r.error();
            break;
        case Kind::click: {
            if (find_key(step, "x") || find_key(step, "y")) {
                if (auto r = point(); !r) return r.error();
            }
            if (auto r = button(); !r) return r.error();
            const auto* twice = find_key(step, "double");
            const auto* n = find_key(step, "n");
            const bool n_two = n && (n->is_number_unsigned() || n->is_number_integer()) && n->get<std::int64_t>() == 2;
            a.count = (twice && twice->is_boolean() && twice->get<bool>()) || n_two ? 2 : 1;
            break;
        }
        case Kind::drag:
            if (auto r = point(); !r) return r.error();
            if (auto r = fraction("x2", a.x2); !r) return r.error();
            if (auto r = fraction("y2", a.y2); !r) return r.error();
            if (auto r = button(); !r) return r.error();
            break;
        case Kind::scroll: {
            if (auto r = point(); !r) return r.error();
            const auto dy = is_json_number(find_key(step, "dy"));
            if (!dy || !(*dy >= -4.0 && *dy <= 4.0) || *dy == 0.0) return step_error(i, BAD_DY);
            a.dy = *dy;
            break;
        }
        case Kind::type: {
            a.text = string_or_empty(step, "text");
            const std::size_t n = base::utf8_scalar_count(a.text);
            const auto* enter = find_key(step, "enter");
            if (enter && enter->is_boolean()) {
                a.enter = enter->get<bool>();
                if (n > TYPE_TEXT_CHARACTERS || (n == 0 && !a.enter)) return step_error(i, BAD_TYPE);
            } else if (n == 0 || n > TYPE_TEXT_CHARACTERS) {
                return step_error(i, BAD_TYPE);
            }
            typed += n;
            if (typed > BATCH_TYPED_CHARACTERS) return step_error(i, TOO_MUCH_TYPED);
            break;
        }
        case Kind::key: {
            a.text = std::string(base::trim(string_or_empty(step, "key")));
            if (a.text.empty() || a.text.size() > KEY_TEXT_BYTES || a.text.find_first_of("\r\n") != std::string::npos)
                return step_error(i, BAD_KEY);
            break;
        }
        case Kind::wait: {
            const auto* ms = find_key(step, "ms");
            std::uint64_t value = 0;
            if (ms && ms->is_number_unsigned()) {
                value = ms->get<std::uint64_t>();
            } else if (ms && ms->is_number_integer() && ms->get<std::int64_t>() >= 0) {
                value = static_cast<std::uint64_t>(ms->get<std::int64_t>());
            } else {
                return step_error(i, BAD_WAIT);
            }
            if (value > BATCH_WAIT_MS) return step_error(i, BAD_WAIT);
            a.ms = value;
            waited += value;
            if (waited > BATCH_WAIT_MS) return step_error(i, TOO_MUCH_WAIT);
            break;
        }
    }
    return a;
}

}  // namespace

std::string batch_action_error(std::size_t index, std::string_view sentence) {
    return std::string(sentence) + " (action " + std::to_string(index) + ")";
}

base::Result<double> parse_fraction_field(const nlohmann::json& step, std::string_view key, std::size_t index) {
    const auto value = is_json_number(find_key(step, key));
    if (value && *value >= 0.0 && *value <= 1.0) return *value;
    return step_error(index, std::string(key) + " is a fraction from 0 to 1.");
}

base::Result<std::uint8_t> parse_button(const nlohmann::json& step, std::size_t index) {
    const auto* given = find_key(step, "b");
    if (!given) given = find_key(step, "button");
    if (!given || !given->is_string()) return std::uint8_t{0};
    const std::string name = ascii_lower(given->get<std::string>());
    if (name == "left" || name == "0") return std::uint8_t{0};
    if (name == "right" || name == "2") return std::uint8_t{2};
    return step_error(index, BAD_BUTTON);
}

base::Result<ActionBatch> parse_action_list(const nlohmann::json& request) {
    const auto* list = find_key(request, "a");
    if (!list || !list->is_array()) return base::Error(std::string(LIST_MISSING));
    if (list->empty()) return base::Error(std::string(LIST_EMPTY));
    if (list->size() > BATCH_STEPS) {
        return base::Error("a has more than " + std::to_string(BATCH_STEPS) + " actions. Split the list.");
    }
    ActionBatch batch;
    std::size_t typed = 0;
    std::uint64_t waited = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& step = (*list)[i];
        const std::string op(base::trim(string_or_empty(step, "op")));
        for (const auto launch : LAUNCH_OPS)
            if (op == launch) return step_error(i, LAUNCH);
        std::optional<Kind> kind;
        for (const auto& [name, k] : OPS)
            if (op == name) kind = k;
        if (!kind) return step_error(i, BAD_OP);
        auto parsed = parse_step(step, i, *kind, typed, waited);
        if (!parsed) return parsed.error();
        batch.actions.push_back(std::move(*parsed));
    }
    if (const auto* snap = find_key(request, "snap"); snap && !snap->is_null()) {
        if (!snap->is_object()) return base::Error(std::string(BAD_SNAP));
        batch.snap = *snap;
    }
    return batch;
}

}  // namespace quill::actions
