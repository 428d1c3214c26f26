// The snapshot request's parameter readers: the region text and the options object. They take no picture, so the
// fuzz build takes them on their own.

#include "actions/snapshots.hpp"

#include "base/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace quill::actions {
namespace {

constexpr std::string_view R_FORM = "r must be x,y,w,h as fractions from 0 to 1, like r=0.1,0.2,0.5,0.3.";

// Optional sign, digits with an optional decimal point (at least one digit), optional exponent; finite.
std::optional<double> decimal_number(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t body = i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data() + body, text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return text[0] == '-' ? -value : value;
}

std::optional<std::int64_t> json_unsigned(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v, 1u << 30));
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0) return v;
    }
    return std::nullopt;
}

}  // namespace

base::Result<std::optional<FractionRect>> parse_region(std::string_view text) {
    text = base::trim(text);
    if (text.empty()) return std::optional<FractionRect>{};
    std::vector<double> numbers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            base::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const auto number = decimal_number(piece);
        if (!number) return base::Error(std::string(R_FORM));
        numbers.push_back(*number);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (numbers.size() != 4) return base::Error(std::string(R_FORM));
    const FractionRect r{numbers[0], numbers[1], numbers[2], numbers[3]};
    if (!(r.y + r.h <= 1.001 && r.x + r.w <= 1.001 && r.x >= 0 && r.x <= 1 && r.y >= 0 && r.y <= 1 && r.w > 0 &&
          r.h > 0)) {
        return base::Error(std::string(REGION_OUTSIDE));
    }
    return std::optional<FractionRect>(r);
}

bool is_valid_since(std::string_view text) {
    if (text.empty()) return true;
    if (text.size() != 16) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

SnapshotOptions parse_snapshot_options(const nlohmann::json& parameters) {
    SnapshotOptions options;
    if (!parameters.is_object()) return options;
    const auto at = [&](const char* key) -> const nlohmann::json* {
        auto it = parameters.find(key);
        return it == parameters.end() ? nullptr : &*it;
    };
    if (const auto* full = at("full"); full && full->is_boolean()) options.full = full->get<bool>();
    const std::int64_t widest = options.full ? 7680 : 1280;
    options.width = static_cast<std::uint32_t>(widest == 7680 ? 7680 : 640);
    if (const auto* w = at("w")) {
        if (auto v = json_unsigned(*w)) options.width = static_cast<std::uint32_t>(std::min(std::max<std::int64_t>(*v, 160), widest));
    }
    if (const auto* q = at("q")) {
        if (auto v = json_unsigned(*q)) options.quality = static_cast<std::uint8_t>(*v == 0 ? 1 : std::min<std::int64_t>(*v, 100));
    }
    if (const auto* gray = at("gray")) {
        options.gray = (gray->is_boolean() && gray->get<bool>()) || (json_unsigned(*gray) == 1 && !gray->is_boolean());
    }
    if (const auto* r = at("r"); r && r->is_string()) {
        auto region = parse_region(r->get_ref<const std::string&>());
        if (region) options.region = *region;
    }
    if (const auto* since = at("since"); since && since->is_string()) options.since = since->get<std::string>();
    return options;
}

}  // namespace quill::actions
