// The simulated computer's text recognition: a scripted engine that reads the world's lines from any picture,
// fails at the step the world names, or never finishes until its time limit.

#include "platform/ocr.hpp"

#include "platform/sim/picture_world.hpp"

#include <thread>

namespace quill::platform {
namespace {

class SimOcrLines final : public OcrLines {
public:
    explicit SimOcrLines(std::vector<sim::SimOcrLine> lines) : lines_(std::move(lines)) {
        sim::with_picture_world([](sim::PictureWorld& w) { ++w.ocr.open_readings; });
    }
    ~SimOcrLines() override {
        sim::with_picture_world([](sim::PictureWorld& w) { --w.ocr.open_readings; });
    }
    SimOcrLines(const SimOcrLines&) = delete;
    SimOcrLines& operator=(const SimOcrLines&) = delete;

    std::optional<std::uint32_t> line_count() override { return static_cast<std::uint32_t>(lines_.size()); }
    std::optional<std::uint32_t> word_count(std::uint32_t line) override {
        if (line >= lines_.size() || lines_[line].unreadable) return std::nullopt;
        return static_cast<std::uint32_t>(lines_[line].words.size());
    }
    std::optional<OcrWord> word(std::uint32_t line, std::uint32_t index) override {
        if (line >= lines_.size() || index >= lines_[line].words.size()) return std::nullopt;
        const auto& w = lines_[line].words[index];
        if (w.unfetchable) return std::nullopt;
        return OcrWord{w.text, w.box};
    }

private:
    std::vector<sim::SimOcrLine> lines_;
};

}  // namespace

std::variant<std::unique_ptr<OcrLines>, OcrFailure> recognize_text(std::span<const std::uint8_t>,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::chrono::milliseconds limit) {
    std::optional<OcrFailure> fails;
    bool never = false;
    std::vector<sim::SimOcrLine> lines;
    sim::with_picture_world([&](sim::PictureWorld& w) {
        w.ocr.pictures.emplace_back(width, height);
        fails = w.ocr.fails_at;
        never = w.ocr.never_finishes;
        lines = w.ocr.lines;
    });
    if (fails) return *fails;
    if (never) {
        // Pending until the limit, then cancelled, as the real wait does.
        std::this_thread::sleep_for(limit);
        sim::with_picture_world([](sim::PictureWorld& w) { ++w.ocr.cancelled; });
        return OcrFailure::not_finished;
    }
    return std::unique_ptr<OcrLines>(std::make_unique<SimOcrLines>(std::move(lines)));
}

}  // namespace quill::platform
