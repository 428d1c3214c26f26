#include "actions/snapshots.hpp"

#include "actions/jpeg_picture.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "video/agent_cursors.hpp"
#include "video/capture_sources.hpp"
#include "video/picture_scaling.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace quill::actions {
namespace {

constexpr std::string_view R_SMALL = "r is too small. Use a region at least a few pixels on each side.";
constexpr std::string_view SINCE_BAD =
    "since must be the tok from the previous snapshot, 16 hex characters. Leave it off for a new picture.";
constexpr std::size_t LARGEST_SNAPSHOT_JPEG = 1'500'000;

std::uint8_t luminance(const std::uint8_t* p) {
    return static_cast<std::uint8_t>((p[0] + 5 * p[1] + 2 * p[2]) >> 3);
}

std::string area_text(const std::optional<FractionRect>& region) {
    if (!region) return "full";
    char text[160];
    std::snprintf(text, sizeof text, "%.4f,%.4f,%.4f,%.4f", region->x, region->y, region->w, region->h);
    return text;
}

}  // namespace

base::Result<PixelRect> region_to_pixels(const FractionRect& rect, std::uint32_t width, std::uint32_t height) {
    const double fx = std::max(std::floor(rect.x * width), 0.0);
    const double fy = std::max(std::floor(rect.y * height), 0.0);
    if (!(fx < width) || !(fy < height)) return base::Error(std::string(REGION_OUTSIDE));
    const auto x0 = static_cast<std::uint32_t>(fx);
    const auto y0 = static_cast<std::uint32_t>(fy);
    const auto side = [](double fraction, std::uint32_t whole, std::uint32_t start) {
        const double rounded = std::max(std::round(fraction * whole), 1.0);
        return static_cast<std::uint32_t>(std::min(rounded, static_cast<double>(whole - start)));
    };
    const std::uint32_t h = side(rect.h, height, y0);
    const std::uint32_t w = side(rect.w, width, x0);
    if (h < 2 || w < 2) return base::Error(std::string(R_SMALL));
    return PixelRect{x0, y0, w, h};
}

std::vector<std::uint8_t> crop_picture(std::span<const std::uint8_t> pixels, std::uint32_t picture_width,
                                       std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out(std::size_t{4} * width * height, 0);
    const std::size_t row_bytes = std::size_t{4} * width;
    for (std::uint32_t i = 0; i < height; ++i) {
        const std::uint64_t from = ((std::uint64_t{y} + i) * picture_width + x) * 4;
        if (from + row_bytes > pixels.size()) continue;
        std::copy_n(pixels.data() + from, row_bytes, out.data() + i * row_bytes);
    }
    return out;
}

SnapshotGrid snapshot_grid(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
    SnapshotGrid grid{};
    if (width == 0 || height == 0 || pixels.size() < std::size_t{4} * width * height) return grid;
    for (std::uint32_t r = 0; r < GRID_ROWS; ++r) {
        const std::uint64_t r0 = std::uint64_t{r} * height / GRID_ROWS;
        const std::uint64_t r1 = std::min<std::uint64_t>(std::max<std::uint64_t>((r + 1) * std::uint64_t{height} / GRID_ROWS, r0 + 1), height);
        for (std::uint32_t c = 0; c < GRID_COLUMNS; ++c) {
            const std::uint64_t c0 = std::uint64_t{c} * width / GRID_COLUMNS;
            const std::uint64_t c1 = std::min<std::uint64_t>(std::max<std::uint64_t>((c + 1) * std::uint64_t{width} / GRID_COLUMNS, c0 + 1), width);
            std::uint64_t sum = 0;
            std::uint64_t count = 0;
            for (std::uint64_t y = r0; y < r1; ++y) {
                const std::uint8_t* row = pixels.data() + y * width * 4;
                for (std::uint64_t x = c0; x < c1; ++x) sum += luminance(row + x * 4);
                count += c1 > c0 ? c1 - c0 : 0;
            }
            grid[GRID_COLUMNS * r + c] = count == 0 ? 0 : static_cast<std::uint8_t>(sum / count);
        }
    }
    return grid;
}

// The first 8 bytes of the digest as 16 hex digits.
std::string tok_hex(base::ByteView digest) { return base::hex_lower(digest.first(std::min<std::size_t>(8, digest.size()))); }

std::vector<FractionRect> changed_rects(const std::vector<GridCell>& cells, const FractionRect& box) {
    std::array<std::array<bool, GRID_COLUMNS>, GRID_ROWS> marked{};
    for (const auto& [c, r] : cells)
        if (c < GRID_COLUMNS && r < GRID_ROWS) marked[r][c] = true;
    std::vector<FractionRect> out;
    for (std::size_t r = 0; r < GRID_ROWS; ++r) {
        for (std::size_t c = 0; c < GRID_COLUMNS;) {
            if (!marked[r][c]) {
                ++c;
                continue;
            }
            const std::size_t c0 = c;
            while (c < GRID_COLUMNS && marked[r][c]) ++c;
            out.push_back({box.x + static_cast<double>(c0) / GRID_COLUMNS * box.w,
                           box.y + static_cast<double>(r) / GRID_ROWS * box.h,
                           static_cast<double>(c - c0) / GRID_COLUMNS * box.w, box.h / GRID_ROWS});
        }
    }
    if (out.size() <= 8) return out;
    double left = 1, top = 1, right = 0, bottom = 0;
    for (std::size_t r = 0; r < GRID_ROWS; ++r) {
        for (std::size_t c = 0; c < GRID_COLUMNS; ++c) {
            if (!marked[r][c]) continue;
            const double cell_left = box.x + static_cast<double>(c) / GRID_COLUMNS * box.w;
            const double cell_top = box.y + static_cast<double>(r) / GRID_ROWS * box.h;
            left = std::min(left, cell_left);
            top = std::min(top, cell_top);
            right = std::max(right, cell_left + box.w / GRID_COLUMNS);
            bottom = std::max(bottom, cell_top + box.h / GRID_ROWS);
        }
    }
    return {FractionRect{left, top, std::max(right - left, 0.0), std::max(bottom - top, 0.0)}};
}

base::Result<EncodedPicture> encode_snapshot_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                  std::uint32_t height, const SnapshotOptions& options) {
    const std::uint32_t target = std::max<std::uint32_t>(std::min<std::uint32_t>(options.width, options.full ? 7680 : 1280), 160);
    const PictureSize size = fitted_picture_size(width, height, target);
    std::vector<std::uint8_t> scaled;
    auto view = video::picture_at_size(pixels, width, height, size.width, size.height, scaled);
    auto jpeg = encode_jpeg(view, size.width, size.height, options.quality);
    if (!jpeg) {
        return base::Error(base::ErrorKind::too_large, "The picture was too large. Lower w or q, or pass r=x,y,w,h.");
    }
    if (jpeg->size() > LARGEST_SNAPSHOT_JPEG) {
        return base::Error(base::ErrorKind::too_large, "The picture was too large. Lower w or q, or pass gray=1.");
    }
    return EncodedPicture{std::move(*jpeg), size.width, size.height, WHOLE_SCREEN};
}

base::Result<EncodedPicture> encode_changed_area(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                 std::uint32_t height, const std::vector<GridCell>& cells,
                                                 const FractionRect& box, const SnapshotOptions& options) {
    if (cells.empty()) {
        auto whole = encode_snapshot_jpeg(pixels, width, height, options);
        if (whole) whole->area = box;
        return whole;
    }
    std::uint32_t cmin = GRID_COLUMNS, cmax = 0, rmin = GRID_ROWS, rmax = 0;
    for (const auto& [c, r] : cells) {
        cmin = std::min(cmin, c);
        cmax = std::max(cmax, c);
        rmin = std::min(rmin, r);
        rmax = std::max(rmax, r);
    }
    const std::uint64_t W = width;
    const std::uint64_t H = height;
    const std::uint64_t x = std::min<std::uint64_t>(W * cmin / GRID_COLUMNS, W < 2 ? 0 : W - 2);
    const std::uint64_t y = std::min<std::uint64_t>(H * rmin / GRID_ROWS, H < 2 ? 0 : H - 2);
    const std::uint64_t right =
        std::min<std::uint64_t>(std::max<std::uint64_t>(W * (cmax + 1) / GRID_COLUMNS, x + 2), W);
    const std::uint64_t bottom = std::min<std::uint64_t>(std::max<std::uint64_t>(H * (rmax + 1) / GRID_ROWS, y + 2), H);
    const auto piece_w = static_cast<std::uint32_t>(right > x ? right - x : 0);
    const auto piece_h = static_cast<std::uint32_t>(bottom > y ? bottom - y : 0);
    auto piece = crop_picture(pixels, width, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), piece_w, piece_h);
    auto encoded = encode_snapshot_jpeg(piece, piece_w, piece_h, options);
    if (!encoded) return encoded;
    const double dw = static_cast<double>(W);
    const double dh = static_cast<double>(H);
    encoded->area = {box.x + static_cast<double>(x) / dw * box.w, box.y + static_cast<double>(y) / dh * box.h,
                     static_cast<double>(piece_w) / dw * box.w, static_cast<double>(piece_h) / dh * box.h};
    return encoded;
}

base::Result<Snapshot> take_snapshot(SnapshotMemory& memory, const SnapshotOptions& options) {
    if (!is_valid_since(options.since)) return base::Error(std::string(SINCE_BAD));
    auto captured = video::capture_first_screen();
    if (!captured) {
        if (captured.error().is(base::ErrorKind::not_found)) return base::Error("No screen was found.");
        if (captured.error().is(base::ErrorKind::too_large)) {
            return base::Error(base::ErrorKind::too_large, "The picture was too large. Lower w, or pass r=x,y,w,h.");
        }
        return base::Error("The screen did not answer.");
    }
    auto& shot = *captured;
    const video::FirstScreenCursor cursor = video::cursor_on_first_screen();
    draw_pointer_arrow(shot.pixels, shot.width, shot.height, cursor.dx, cursor.dy);
    video::draw_agent_cursors(shot.pixels, shot.width, shot.height);

    FractionRect box = WHOLE_SCREEN;
    std::vector<std::uint8_t> pixels;
    std::uint32_t W = shot.width;
    std::uint32_t H = shot.height;
    if (options.region) {
        box = *options.region;
        auto rect = region_to_pixels(box, W, H);
        if (!rect) return rect.error();
        pixels = crop_picture(shot.pixels, W, rect->x, rect->y, rect->width, rect->height);
        W = rect->width;
        H = rect->height;
    } else {
        pixels = std::move(shot.pixels);
    }
    if (options.gray) {
        for (std::size_t at = 0; at + 4 <= pixels.size(); at += 4) {
            const std::uint8_t g = luminance(pixels.data() + at);
            pixels[at] = pixels[at + 1] = pixels[at + 2] = g;
        }
    }
    const SnapshotGrid grid = snapshot_grid(pixels, W, H);
    std::string hashed = area_text(options.region);
    hashed.append(reinterpret_cast<const char*>(grid.data()), grid.size());
    const std::string tok = tok_hex(base::sha256(hashed));

    std::lock_guard guard(memory.mutex);
    if (!options.since.empty() && options.since == memory.tok && memory.grid) {
        std::vector<GridCell> cells;
        for (std::uint32_t r = 0; r < GRID_ROWS; ++r) {
            for (std::uint32_t c = 0; c < GRID_COLUMNS; ++c) {
                const int before = (*memory.grid)[GRID_COLUMNS * r + c];
                const int now = grid[GRID_COLUMNS * r + c];
                if (std::abs(now - before) > SNAPSHOT_CHANGE_THRESHOLD) cells.emplace_back(c, r);
            }
        }
        if (cells.empty()) {
            memory.grid = grid;
            memory.tok = tok;
            return Snapshot(SnapshotUnchanged{tok});
        }
        auto changes = changed_rects(cells, box);
        auto area = encode_changed_area(pixels, W, H, cells, box, options);
        if (!area) return area.error();
        memory.grid = grid;
        memory.tok = tok;
        return Snapshot(SnapshotPicture{std::move(area->jpeg), tok, std::move(changes), area->area, area->width,
                                        area->height, options.gray});
    }
    auto whole = encode_snapshot_jpeg(pixels, W, H, options);
    if (!whole) return whole.error();
    memory.grid = grid;
    memory.tok = tok;
    return Snapshot(SnapshotPicture{std::move(whole->jpeg), tok, {}, box, whole->width, whole->height, options.gray});
}

}  // namespace quill::actions
