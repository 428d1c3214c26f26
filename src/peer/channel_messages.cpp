#include "peer/channel_messages.hpp"

#include "base/json/tree.hpp"
#include "base/utf.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <limits>

namespace quill::peer {

using nlohmann::json;

namespace {

// One JSON object with a string "t", followed by nothing but white space; anything else is of no kind.
std::optional<json> read_message(std::string_view text) {
    auto tree = base::json::read_tree(text, base::json::Trailing::refuse);
    if (!tree || !tree->is_object()) return std::nullopt;
    auto t = tree->find("t");
    if (t == tree->end() || !t->is_string()) return std::nullopt;
    return std::move(*tree);
}

const std::string& kind_of(const json& value) { return value.at("t").get_ref<const std::string&>(); }

bool has_kind(const json& value, std::string_view word) { return kind_of(value) == word; }

// A number without sign, fraction or exponent that fits in 64 bits.
std::optional<std::uint64_t> plain_integer(const json& value, const char* key) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

bool is_kind(std::string_view text, std::string_view word) {
    auto value = read_message(text);
    return value && has_kind(*value, word);
}

}  // namespace

std::string plain_decimal(double value) {
    // Fixed notation with the shortest digits that round-trip; the largest doubles take 309 digits.
    std::array<char, 400> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) return "0";
    return std::string(buffer.data(), end);
}

namespace detail {

std::optional<std::string> ping_reply(const json& value) {
    if (!has_kind(value, "ping")) return std::nullopt;
    double n = 0;
    auto it = value.find("n");
    if (it != value.end() && it->is_number()) n = it->get<double>();
    return R"({"t":"pong","n":)" + plain_decimal(n) + "}";
}

std::optional<QualityChoice> quality(const json& value) {
    if (!has_kind(value, "q")) return std::nullopt;
    auto n = plain_integer(value, "n");
    if (!n || *n > 3) return std::nullopt;
    QualityChoice choice;
    choice.level = static_cast<std::uint8_t>(*n);
    auto fps = plain_integer(value, "fps");
    choice.fps = fps && (*fps == 15 || *fps == 60) ? static_cast<std::uint32_t>(*fps) : 30;
    return choice;
}

AudioSwitch audio(const json& value) {
    if (!has_kind(value, "aud")) return AudioSwitch::none;
    auto on = value.find("on");
    if (on == value.end() || !on->is_boolean()) return AudioSwitch::none;
    return on->get<bool>() ? AudioSwitch::on : AudioSwitch::off;
}

std::optional<SurfaceRequest> control(const json& value) {
    const auto& t = kind_of(value);
    auto slot_or = [&](std::uint8_t fallback) {
        auto slot = plain_integer(value, "slot");
        return slot ? static_cast<std::uint8_t>(*slot & 0xFF) : fallback;
    };
    if (t == "focus") return SurfaceRequest{SurfaceRequest::Kind::focus, slot_or(0), 0, 0};
    if (t != "surface") return std::nullopt;
    const std::uint8_t slot = slot_or(1);
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return std::nullopt;
    const auto& word = kind->get_ref<const std::string&>();
    if (word == "off") return SurfaceRequest{SurfaceRequest::Kind::off, slot, 0, 0};
    if (word == "mon") return SurfaceRequest{SurfaceRequest::Kind::monitor, slot, plain_integer(value, "n").value_or(0), 0};
    if (word == "win") {
        std::int64_t id = 0;
        auto it = value.find("id");
        if (it != value.end() && it->is_number_integer()) {
            if (it->is_number_unsigned()) {
                const auto u = it->get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    id = static_cast<std::int64_t>(u);
                }
            } else {
                id = it->get<std::int64_t>();
            }
        }
        return SurfaceRequest{SurfaceRequest::Kind::window, slot, 0, id};
    }
    return std::nullopt;
}

std::optional<ClipRequest> clip(const json& value) {
    if (!has_kind(value, "clip")) return std::nullopt;
    auto dir = value.find("dir");
    if (dir == value.end() || !dir->is_string()) return std::nullopt;
    const auto& word = dir->get_ref<const std::string&>();
    if (word == "get") return ClipRequest{false, {}};
    if (word != "put") return std::nullopt;
    auto s = value.find("s");
    if (s == value.end() || !s->is_string()) return std::nullopt;
    const auto& text = s->get_ref<const std::string&>();
    const std::size_t count = base::utf8_scalar_count(text);
    if (count == 0 || count > CLIP_CHARACTERS) return std::nullopt;
    return ClipRequest{true, text};
}

std::optional<FilesRequest> files(const json& value) {
    const auto& t = kind_of(value);
    FilesRequest request;
    if (t == "dir") {
        request.kind = FilesRequest::Kind::dir;
    } else if (t == "get") {
        request.kind = FilesRequest::Kind::get;
    } else if (t == "open") {
        request.kind = FilesRequest::Kind::open;
    } else {
        return std::nullopt;
    }
    request.id = plain_integer(value, "id").value_or(0);
    auto path = value.find("path");
    if (path != value.end() && path->is_string()) request.path = path->get<std::string>();
    return request;
}

}  // namespace detail

std::optional<std::string> ping_reply(std::string_view text) {
    auto value = read_message(text);
    return value ? detail::ping_reply(*value) : std::nullopt;
}
bool is_mon_message(std::string_view text) { return is_kind(text, "mon"); }
bool is_keyframe_message(std::string_view text) { return is_kind(text, "kf"); }
bool is_loss_message(std::string_view text) { return is_kind(text, "loss"); }

std::optional<QualityChoice> parse_quality_message(std::string_view text) {
    auto value = read_message(text);
    return value ? detail::quality(*value) : std::nullopt;
}

AudioSwitch parse_audio_message(std::string_view text) {
    auto value = read_message(text);
    return value ? detail::audio(*value) : AudioSwitch::none;
}

std::optional<SurfaceRequest> read_control_message(std::string_view text) {
    auto value = read_message(text);
    return value ? detail::control(*value) : std::nullopt;
}

std::optional<ClipRequest> parse_clip_message(std::string_view text) {
    auto value = read_message(text);
    return value ? detail::clip(*value) : std::nullopt;
}

std::optional<FilesRequest> read_files_request(std::string_view text) {
    auto value = read_message(text);
    return value ? detail::files(*value) : std::nullopt;
}

// The text is read once; each kind is tried on that reading, in the order and under the limits of its place.
ChannelText classify_channel_text(std::string_view bytes) {
    ChannelText out;
    if (bytes.size() > REQUEST_TEXT_LIMIT || !base::utf8_valid(bytes)) return out;
    const auto value = read_message(bytes);
    if (value) {
        if (auto pong = detail::ping_reply(*value)) {
            out.kind = ChannelText::Kind::ping;
            out.pong = std::move(*pong);
            return out;
        }
        if (auto files = detail::files(*value)) {
            out.kind = ChannelText::Kind::files;
            out.files = std::move(*files);
            return out;
        }
        if (auto clip = detail::clip(*value)) {
            out.kind = ChannelText::Kind::clip;
            out.clip = std::move(*clip);
            return out;
        }
    }
    if (bytes.size() > CONTROL_TEXT_LIMIT) return out;
    if (value) {
        if (has_kind(*value, "mon")) {
            out.kind = ChannelText::Kind::mon;
            return out;
        }
        if (auto quality = detail::quality(*value)) {
            out.kind = ChannelText::Kind::quality;
            out.quality = *quality;
            return out;
        }
        if (has_kind(*value, "kf")) {
            out.kind = ChannelText::Kind::keyframe;
            return out;
        }
        if (has_kind(*value, "loss")) {
            out.kind = ChannelText::Kind::loss;
            return out;
        }
        if (auto sound = detail::audio(*value); sound != AudioSwitch::none) {
            out.kind = ChannelText::Kind::audio;
            out.audio_on = sound == AudioSwitch::on;
            return out;
        }
        if (auto control = detail::control(*value)) {
            out.kind = ChannelText::Kind::control;
            out.control = *control;
            return out;
        }
    }
    out.kind = ChannelText::Kind::input;
    return out;
}

}  // namespace quill::peer
