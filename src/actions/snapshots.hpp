#pragma once
// Snapshots of the first screen for bots: JPEG pictures with change detection. A 16 x 9 grid of luminance cells
// and a short token (the tok) stand for the last snapshot; a bot that passes that tok as "since" gets only a new
// tok when nothing changed, a JPEG of the changed area, or the whole picture. Also the regions in fractions of
// the first screen that OCR shares.

#include "base/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quill::actions {

// A rectangle in fractions of the first screen's picture; (0, 0, 1, 1) is the whole screen.
struct FractionRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    friend bool operator==(const FractionRect&, const FractionRect&) = default;
};

inline constexpr FractionRect WHOLE_SCREEN{0, 0, 1, 1};
inline constexpr std::string_view REGION_OUTSIDE =
    "r is outside the screen. Use fractions from 0 to 1 that fit, like r=0,0,1,1.";

struct SnapshotOptions {
    std::optional<FractionRect> region;
    std::string since;
    std::uint32_t width = 640;
    bool full = false;
    bool gray = false;
    std::uint8_t quality = 40;
    friend bool operator==(const SnapshotOptions&, const SnapshotOptions&) = default;
};

struct SnapshotPicture {
    std::vector<std::uint8_t> jpeg;
    std::string tok;
    std::vector<FractionRect> changes;  // empty for a whole picture
    FractionRect area;                  // the part of the first screen that the JPEG shows
    std::uint32_t width = 0;            // the JPEG's size
    std::uint32_t height = 0;
    bool gray = false;
};

struct SnapshotUnchanged {
    std::string tok;
};

using Snapshot = std::variant<SnapshotPicture, SnapshotUnchanged>;

inline constexpr int SNAPSHOT_CHANGE_THRESHOLD = 18;
inline constexpr std::size_t GRID_COLUMNS = 16;
inline constexpr std::size_t GRID_ROWS = 9;
using SnapshotGrid = std::array<std::uint8_t, GRID_COLUMNS * GRID_ROWS>;

// (column, row) of one grid cell.
using GridCell = std::pair<std::uint32_t, std::uint32_t>;

struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// No region for an empty (or white-space) text; else four fractions that fit the screen, or the sentence.
base::Result<std::optional<FractionRect>> parse_region(std::string_view text);
base::Result<PixelRect> region_to_pixels(const FractionRect& rect, std::uint32_t width, std::uint32_t height);
// The width x height piece at (x, y); rows that would read past the source stay zero.
std::vector<std::uint8_t> crop_picture(std::span<const std::uint8_t> pixels, std::uint32_t picture_width,
                                       std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
bool is_valid_since(std::string_view text);

// From the request's parameters object; a value of another JSON type than a key takes counts as absent.
SnapshotOptions parse_snapshot_options(const nlohmann::json& parameters);

SnapshotGrid snapshot_grid(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);
std::string tok_hex(std::span<const std::uint8_t> digest);
std::vector<FractionRect> changed_rects(const std::vector<GridCell>& cells, const FractionRect& box);

struct EncodedPicture {
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    FractionRect area;
};
base::Result<EncodedPicture> encode_snapshot_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                  std::uint32_t height, const SnapshotOptions& options);
base::Result<EncodedPicture> encode_changed_area(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                 std::uint32_t height, const std::vector<GridCell>& cells,
                                                 const FractionRect& box, const SnapshotOptions& options);

// The last snapshot's tok and grid, which a "since" is compared with. The program keeps one for the website's
// actions; tests make their own.
struct SnapshotMemory {
    std::mutex mutex;
    std::string tok;
    std::optional<SnapshotGrid> grid;
};

// Blocks for the capture and the encoding; the sentence of the first failure. Compares with and then replaces
// what `memory` holds.
base::Result<Snapshot> take_snapshot(SnapshotMemory& memory, const SnapshotOptions& options);

nlohmann::json fraction_rect_json(const FractionRect& rect);
nlohmann::json snapshot_json(const Snapshot& snapshot);

}  // namespace quill::actions
