// Whole website action requests on any bytes, through the action language's parameter readers: none crashes, and
// what they accept keeps within the limits they promise.

#include "actions/batch.hpp"
#include "actions/snapshots.hpp"
#include "actions/ui_tree.hpp"
#include "actions/wait_clip.hpp"
#include "actions/window_control.hpp"

#include "actions/action_fields.hpp"

#include "base/utf.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using quill::actions::BatchAction;

bool fraction(const std::optional<double>& v) { return v && *v >= 0.0 && *v <= 1.0; }

void check_batch(const quill::actions::ActionBatch& batch) {
    if (batch.actions.empty() || batch.actions.size() > quill::actions::BATCH_STEPS) std::abort();
    std::size_t typed = 0;
    std::uint64_t waited = 0;
    for (const auto& a : batch.actions) {
        switch (a.kind) {
            case BatchAction::Kind::move:
            case BatchAction::Kind::drag:
            case BatchAction::Kind::scroll:
                if (!fraction(a.x) || !fraction(a.y)) std::abort();
                break;
            case BatchAction::Kind::click:
                if (a.x.has_value() != a.y.has_value() || (a.x && (!fraction(a.x) || !fraction(a.y)))) std::abort();
                if (a.count < 1 || a.count > 2) std::abort();
                break;
            case BatchAction::Kind::type: typed += quill::base::utf8_scalar_count(a.text); break;
            case BatchAction::Kind::key:
                if (a.text.empty() || a.text.size() > quill::actions::KEY_TEXT_BYTES) std::abort();
                break;
            case BatchAction::Kind::wait: waited += a.ms; break;
        }
        if (a.button != 0 && a.button != 2) std::abort();
        if (a.kind == BatchAction::Kind::scroll && (a.dy == 0.0 || std::fabs(a.dy) > 4.0)) std::abort();
    }
    if (typed > quill::actions::BATCH_TYPED_CHARACTERS || waited > quill::actions::BATCH_WAIT_MS) std::abort();
    if (batch.snap && !batch.snap->is_object()) std::abort();
}

// A region lies on the screen (the readers allow 0.001 of rounding past the far edges) and has an area.
void check_region(const quill::actions::FractionRect& r) {
    for (double v : {r.x, r.y, r.w, r.h})
        if (!std::isfinite(v)) std::abort();
    if (r.x < 0 || r.x > 1 || r.y < 0 || r.y > 1 || !(r.w > 0) || !(r.h > 0)) std::abort();
    if (r.x + r.w > 1.001 || r.y + r.h > 1.001) std::abort();
}

void check_snapshot_options(const quill::actions::SnapshotOptions& options) {
    const std::uint32_t widest = options.full ? 7680 : 1280;
    if (options.width < 160 || options.width > widest) std::abort();
    if (options.quality < 1 || options.quality > 100) std::abort();
    if (options.region) check_region(*options.region);
    if (quill::actions::is_valid_since(options.since) && !options.since.empty() && options.since.size() != 16) {
        std::abort();
    }
}

void check_win_action(const quill::actions::WinAction& action) {
    using quill::actions::WinOp;
    if (!action.id && action.title.empty()) std::abort();
    if (quill::base::utf8_scalar_count(action.title) > 80) std::abort();
    if (!action.title.empty() && (action.title.front() == ' ' || action.title.back() == ' ')) std::abort();
    if (action.op != WinOp::move) {
        if (action.x != 0 || action.y != 0 || action.w != 0 || action.h != 0) std::abort();
        return;
    }
    if (action.x < -7680 || action.x > 7680 || action.y < -4320 || action.y > 4320) std::abort();
    if (action.w < 16 || action.w > 7680 || action.h < 16 || action.h > 4320) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_discarded()) return 0;

    if (auto batch = quill::actions::parse_action_list(request)) check_batch(*batch);

    using quill::actions::string_or_empty;
    if (auto wait = quill::actions::parse_wait_condition(string_or_empty(request, "win"), string_or_empty(request, "el"),
                                                         string_or_empty(request, "text"),
                                                         string_or_empty(request, "gone"), string_or_empty(request, "t"))) {
        if (wait->seconds > quill::actions::WAIT_SECONDS_LIMIT) std::abort();
        const auto [kind, value] = quill::actions::split_wait_condition(wait->condition);
        if (kind != "win" && kind != "el" && kind != "text") std::abort();
        if (value.empty() || quill::base::utf8_scalar_count(value) > quill::actions::WAIT_TEXT_CHARACTERS) std::abort();
    }

    if (auto query = quill::actions::parse_ui_query(string_or_empty(request, "scope"), string_or_empty(request, "depth"),
                                                    string_or_empty(request, "role"), string_or_empty(request, "q"),
                                                    string_or_empty(request, "max"))) {
        if (query->depth < 1 || query->depth > 6 || query->max < 1 || query->max > 120) std::abort();
    }

    // "win" reads its op and the request's own fields; "snap" and "ocr" the region text and the options, as a
    // request of their own or as a batch's "snap" object.
    if (auto action = quill::actions::parse_win_action(string_or_empty(request, "op"), request)) check_win_action(*action);
    if (auto region = quill::actions::parse_region(string_or_empty(request, "r")); region && *region) {
        check_region(**region);
    }
    check_snapshot_options(quill::actions::parse_snapshot_options(request));
    if (const auto* snap = quill::actions::find_key(request, "snap")) {
        check_snapshot_options(quill::actions::parse_snapshot_options(*snap));
    }
    return 0;
}
