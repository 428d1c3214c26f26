#pragma once
// Screen text recognition: the words that the system's OCR engine reads on the first screen or a region of it,
// with their rectangles in pixels of that picture. Serves the "ocr" action and the wait on a text. Blocking: run
// on the blocking pool. Nothing is kept between readings.

#include "actions/jpeg_picture.hpp"
#include "actions/snapshots.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::actions {

struct OcrPicture {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string orig;  // "region" or "screen"
};

struct RecognizedWord {
    std::string text;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 1;
    std::int32_t h = 1;
    friend bool operator==(const RecognizedWord&, const RecognizedWord&) = default;
};

struct RecognizedText {
    std::vector<RecognizedWord> words;
    std::string orig;
};

inline constexpr std::uint32_t OCR_MAX_LINES = 40;
inline constexpr std::uint32_t OCR_MAX_LINE_WORDS = 40;
inline constexpr std::size_t OCR_MAX_WORDS = 100;
inline constexpr std::size_t OCR_WORD_CHARACTERS = 40;

// How long one recognition may run before it is cancelled, in milliseconds. An "ocr" action holds the website's
// action lock while it waits, so a recognition that never ends must not stop every later action. Tests shorten it.
inline std::atomic<std::int64_t> OCR_WAIT_LIMIT_MS{10000};

inline constexpr std::string_view OCR_DID_NOT_RUN = "OCR did not run. Try a smaller r=x,y,w,h.";
inline constexpr std::string_view OCR_DID_NOT_FINISH = "OCR did not finish. Try a smaller r=x,y,w,h.";

// The size the engine is given: pictures up to 1280 wide as they are, wider ones scaled to at most 1280 x 720
// pixels' worth with the aspect kept and even sides.
PictureSize ocr_engine_size(std::uint32_t width, std::uint32_t height);

base::Result<OcrPicture> capture_ocr_picture(const std::optional<FractionRect>& region);
base::Result<std::vector<RecognizedWord>> run_windows_ocr(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                          std::uint32_t height);
base::Result<RecognizedText> read_screen_text(const std::optional<FractionRect>& region);
// read_screen_text as one job on the blocking pool; a job that fails gives OCR_DID_NOT_RUN.
boost::asio::awaitable<base::Result<RecognizedText>> ocr_task(std::optional<FractionRect> region);

// The reply keys of a reading: "n", "orig", "unit" and "words" (each with "t", "x", "y", "w", "h").
nlohmann::json recognized_text_json(const RecognizedText& text);

// Whether the text (trimmed, ASCII letters folded) is read on the whole first screen, in one word or across the
// words joined by single spaces; every failure counts as not found.
bool ocr_screen_has_text(std::string_view text);

}  // namespace quill::actions
