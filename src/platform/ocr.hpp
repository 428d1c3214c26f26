#pragma once
// The platform's text recognition (Windows.Media.Ocr): one picture in, the engine's lines and words out, read one
// at a time as the engine offers them. The bounds, scaling and clean-up of the words are the caller's.
// Blocking: call on a worker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quill::platform {

// Where a recognition stopped.
enum class OcrFailure : std::uint8_t {
    no_engine,       // no engine for the user's profile languages (or none at all on this system)
    no_buffer,       // the picture's bytes could not be put into a buffer
    no_bitmap,       // no bitmap could be made of that buffer
    not_started,     // the recognition did not start
    not_finished,    // it failed, was cancelled, ran past its time limit (and was cancelled), or gave no result
    no_lines,        // the result's lines could not be read
};

struct OcrWordBox {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

struct OcrWord {
    std::u16string text;  // empty when the read failed
    OcrWordBox box;       // zeros when the read failed
};

// The lines of one recognition. Nothing means that item could not be read.
class OcrLines {
public:
    virtual ~OcrLines() = default;
    virtual std::optional<std::uint32_t> line_count() = 0;
    // The number of words of a line; nothing when the line or its word list cannot be read.
    virtual std::optional<std::uint32_t> word_count(std::uint32_t line) = 0;
    virtual std::optional<OcrWord> word(std::uint32_t line, std::uint32_t index) = 0;
};

// Recognises the BGRA picture (4 x width x height bytes) with an engine of the user's profile languages. The
// recognition is given at most `limit`; past it the operation is cancelled and the result is not_finished.
std::variant<std::unique_ptr<OcrLines>, OcrFailure> recognize_text(std::span<const std::uint8_t> bgra,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::chrono::milliseconds limit);

}  // namespace quill::platform
