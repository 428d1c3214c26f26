#include "actions/screen_text.hpp"

#include "base/async/run_blocking.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "platform/ocr.hpp"
#include "video/capture_sources.hpp"
#include "video/picture_scaling.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace quill::actions {
namespace {

constexpr std::string_view NEEDS_PICTURE = "OCR needs a picture. Pass r=x,y,w,h or call it with no r for the whole screen.";

std::uint32_t even_at_least_2(std::uint64_t v) {
    if (v < 3) return 2;
    return static_cast<std::uint32_t>(v & ~std::uint64_t{1});
}

// Rounded half away from zero into the signed 32-bit range; not-a-number gives 0.
std::int32_t to_pixel(float v) {
    if (std::isnan(v)) return 0;
    const float r = std::round(v);
    if (r <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Control characters removed, the first 40 characters kept; nothing when what is left is empty or white space.
std::optional<std::string> clean_word(std::u16string_view raw) {
    const std::string decoded = base::utf16_to_utf8_lossy(raw);
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < decoded.size() && kept < OCR_WORD_CHARACTERS;) {
        const auto step = base::utf8_decode(decoded, i);
        if (!is_control(step.scalar)) {
            base::utf8_append(out, step.scalar);
            ++kept;
        }
        i += step.length;
    }
    if (base::trim(out).empty()) return std::nullopt;
    return out;
}

std::string_view failure_sentence(platform::OcrFailure failure) {
    using platform::OcrFailure;
    switch (failure) {
        case OcrFailure::no_engine:
            return "Windows OCR has no language. Add a language in Windows settings, or use GET /ui.";
        case OcrFailure::no_buffer:
            return "OCR could not read the picture.";
        case OcrFailure::no_bitmap:
            return "OCR could not read the picture. Try a smaller r=x,y,w,h.";
        case OcrFailure::not_started:
            return OCR_DID_NOT_RUN;
        case OcrFailure::not_finished:
            return OCR_DID_NOT_FINISH;
        case OcrFailure::no_lines:
            break;
    }
    return "OCR returned no lines.";
}

}  // namespace

PictureSize ocr_engine_size(std::uint32_t width, std::uint32_t height) {
    if (width <= 1280) return PictureSize{width, height};
    const std::uint64_t n = std::uint64_t{height} * 1280 / width;
    if (n <= 720) return PictureSize{1280, even_at_least_2(n)};
    return PictureSize{even_at_least_2(921'600 / n), 720};
}

base::Result<OcrPicture> capture_ocr_picture(const std::optional<FractionRect>& region) {
    auto captured = video::capture_first_screen();
    if (!captured) return base::Error("No screen was found.");
    if (!region) return OcrPicture{std::move(captured->pixels), captured->width, captured->height, "screen"};
    auto rect = region_to_pixels(*region, captured->width, captured->height);
    if (!rect) return rect.error();
    return OcrPicture{crop_picture(captured->pixels, captured->width, rect->x, rect->y, rect->width, rect->height),
                      rect->width, rect->height, "region"};
}

base::Result<std::vector<RecognizedWord>> run_windows_ocr(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                          std::uint32_t height) {
    if (width < 8 || height < 8 || pixels.size() < std::uint64_t{4} * width * height) {
        return base::Error(std::string(NEEDS_PICTURE));
    }
    const PictureSize engine = ocr_engine_size(width, height);
    std::vector<std::uint8_t> scaled;
    auto view = video::picture_at_size(pixels, width, height, engine.width, engine.height, scaled);

    const std::chrono::milliseconds limit{OCR_WAIT_LIMIT_MS.load()};
    auto recognised = platform::recognize_text(view, engine.width, engine.height, limit);
    if (auto* failure = std::get_if<platform::OcrFailure>(&recognised)) {
        return base::Error(std::string(failure_sentence(*failure)));
    }
    auto& lines = *std::get<std::unique_ptr<platform::OcrLines>>(recognised);

    const float fx = static_cast<float>(width) / static_cast<float>(engine.width);
    const float fy = static_cast<float>(height) / static_cast<float>(engine.height);
    std::vector<RecognizedWord> words;
    const std::uint32_t line_count = std::min(lines.line_count().value_or(0), OCR_MAX_LINES);
    for (std::uint32_t line = 0; line < line_count; ++line) {
        const auto count = lines.word_count(line);
        if (!count) continue;
        for (std::uint32_t i = 0; i < std::min(*count, OCR_MAX_LINE_WORDS); ++i) {
            if (words.size() >= OCR_MAX_WORDS) return words;
            const auto word = lines.word(line, i);
            if (!word) continue;
            auto text = clean_word(word->text);
            if (!text) continue;
            const auto& b = word->box;
            words.push_back(RecognizedWord{std::move(*text), to_pixel(b.x * fx), to_pixel(b.y * fy),
                                           std::max(to_pixel(b.width * fx), 1), std::max(to_pixel(b.height * fy), 1)});
        }
    }
    return words;
}

base::Result<RecognizedText> read_screen_text(const std::optional<FractionRect>& region) {
    auto picture = capture_ocr_picture(region);
    if (!picture) return picture.error();
    auto words = run_windows_ocr(picture->pixels, picture->width, picture->height);
    if (!words) return words.error();
    return RecognizedText{std::move(*words), picture->orig};
}

boost::asio::awaitable<base::Result<RecognizedText>> ocr_task(std::optional<FractionRect> region) {
    auto job = [region] { return read_screen_text(region); };
    auto result = co_await base::async::run_blocking(std::move(job));
    if (!result && result.error() == base::async::job_failed_error()) co_return base::Error(std::string(OCR_DID_NOT_RUN));
    co_return result;
}

nlohmann::json recognized_text_json(const RecognizedText& text) {
    nlohmann::json words = nlohmann::json::array();
    for (const auto& w : text.words) {
        words.push_back(nlohmann::json{{"h", w.h}, {"t", w.text}, {"w", w.w}, {"x", w.x}, {"y", w.y}});
    }
    return nlohmann::json{{"n", text.words.size()}, {"orig", text.orig}, {"unit", "px"}, {"words", std::move(words)}};
}

bool ocr_screen_has_text(std::string_view text) {
    const std::string wanted = base::ascii_lowered(base::trim(text));
    if (wanted.empty()) return false;
    auto read = read_screen_text(std::nullopt);
    if (!read) return false;
    std::string joined;
    for (const auto& word : read->words) {
        const std::string lowered = base::ascii_lowered(word.text);
        if (lowered.find(wanted) != std::string::npos) return true;
        if (!joined.empty()) joined += ' ';
        joined += lowered;
    }
    return joined.find(wanted) != std::string::npos;
}

}  // namespace quill::actions
