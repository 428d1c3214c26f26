#pragma once
// The cursors of the agents that the program door admitted, painted into screenshots and snapshots so that a
// picture shows where each agent points.

#include "base/set_once.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quill::video {

// One agent's cursor: fractions of the picture's width and height (normally 0 to 1) and a colour whose bytes,
// lowest first, are blue, green, red and alpha.
struct AgentCursorOverlay {
    double x = 0;
    double y = 0;
    std::uint32_t colour = 0xFF000000;
};

// The program door registers where the current overlays come from when it starts; until then there are none.
inline base::SetOnce<std::function<std::vector<AgentCursorOverlay>()>> AGENT_CURSOR_OVERLAYS;

// Draws the current agents' cursors into the BGRA picture in place.
void draw_agent_cursors(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height);

// Draws these overlays, later ones over earlier ones: a 14-row right triangle with its tip at the overlay's
// point, outlined in opaque black and filled with the overlay's colour. Pixels outside the picture or beyond
// the buffer are skipped.
void draw_cursor_overlays(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                          const std::vector<AgentCursorOverlay>& overlays);

}  // namespace quill::video
