#pragma once
// The simulated computer's JPEG encoder and text recognition engine: failure switches, a scripted reading, and a
// record of what they were given.

#include "platform/ocr.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::platform::sim {

struct SimJpeg {
    std::optional<std::string> fails_with;  // the encoder's error text
    std::size_t extra_bytes = 0;             // added to the stream, as a picture that compresses badly would
    std::size_t encodes = 0;
};

struct SimOcrWord {
    std::u16string text;
    OcrWordBox box;
    bool unfetchable = false;
};

struct SimOcrLine {
    std::vector<SimOcrWord> words;
    bool unreadable = false;  // the line or its word list cannot be read
};

struct SimOcr {
    std::optional<OcrFailure> fails_at;  // the step at which every recognition fails
    bool never_finishes = false;         // the operation stays pending until its time limit
    std::vector<SimOcrLine> lines;       // what every recognition reads
    // What the engine was given and did: each picture's size, the operations cancelled, the readings alive.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pictures;
    std::size_t cancelled = 0;
    std::size_t open_readings = 0;
};

struct PictureWorld {
    SimJpeg jpeg;
    SimOcr ocr;
};

// Runs `f` on the world under its lock.
void with_picture_world(const std::function<void(PictureWorld&)>& f);
void reset_picture_world();

}  // namespace quill::platform::sim
