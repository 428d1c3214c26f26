#pragma once
// What a viewer says on the data channel, read without touching anything: the ping, files, clipboard, picture,
// key-frame, loss, sound and second-picture requests, and the one fixed order in which a text is tried against
// them. A text that starts a kind but breaks its rules is not that kind and goes on down the order; one that is
// no kind at all is input. Pure and bounded, so the fuzz build takes it whole.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::peer {

inline constexpr std::size_t REQUEST_TEXT_LIMIT = 65'536;  // ping, files and clipboard requests
inline constexpr std::size_t CONTROL_TEXT_LIMIT = 2'048;   // everything after them
inline constexpr std::size_t CLIP_CHARACTERS = 8'000;

// {"t":"pong","n":N} for a ping, N the ping's "n" as a double in plain decimal (0 when missing or not a number).
std::optional<std::string> ping_reply(std::string_view text);
bool is_mon_message(std::string_view text);
bool is_keyframe_message(std::string_view text);
bool is_loss_message(std::string_view text);

struct QualityChoice {
    std::uint8_t level = 2;
    std::uint32_t fps = 30;
};
std::optional<QualityChoice> parse_quality_message(std::string_view text);

enum class AudioSwitch { none, on, off };
AudioSwitch parse_audio_message(std::string_view text);

// A second-picture request: focus a picture, show a screen, show a window, or stop one.
struct SurfaceRequest {
    enum class Kind { focus, monitor, window, off } kind = Kind::focus;
    std::uint8_t slot = 0;  // focus, off
    std::uint64_t n = 0;    // monitor
    std::int64_t id = 0;    // window
    friend bool operator==(const SurfaceRequest&, const SurfaceRequest&) = default;
};
std::optional<SurfaceRequest> read_control_message(std::string_view text);

struct ClipRequest {
    bool write = false;
    std::string text;  // write only: 1 to 8000 characters
};
std::optional<ClipRequest> parse_clip_message(std::string_view text);

struct FilesRequest {
    enum class Kind { dir, get, open } kind = Kind::dir;
    std::uint64_t id = 0;
    std::string path;
};
std::optional<FilesRequest> read_files_request(std::string_view text);

// A text in its place in the order. `ignored`: too long, not UTF-8, or no kind and over 2,048 bytes.
struct ChannelText {
    enum class Kind { ignored, ping, files, clip, mon, quality, keyframe, loss, audio, control, input } kind =
        Kind::ignored;
    std::string pong;
    FilesRequest files;
    ClipRequest clip;
    QualityChoice quality;
    bool audio_on = false;
    SurfaceRequest control;
};
ChannelText classify_channel_text(std::string_view bytes);

// The parsers on a text already read (an object with a string "t"), for the classification's single read.
namespace detail {
std::optional<std::string> ping_reply(const nlohmann::json& value);
std::optional<QualityChoice> quality(const nlohmann::json& value);
AudioSwitch audio(const nlohmann::json& value);
std::optional<SurfaceRequest> control(const nlohmann::json& value);
std::optional<ClipRequest> clip(const nlohmann::json& value);
std::optional<FilesRequest> files(const nlohmann::json& value);
}  // namespace detail

// The double in plain decimal with the fewest digits that read back as it: no exponent, no fraction part for
// whole values.
std::string plain_decimal(double value);

}  // namespace quill::peer
