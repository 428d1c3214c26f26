#pragma once
// The monitors and outputs the system reports, and the pointer: what the screen list and the cursor are built
// from. The seam only reports; dedupe, fallback, sorting, matching, keys and labels live above it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::platform {

// A device name as Windows keeps it: a fixed array of 32 UTF-16 units, zero-terminated when shorter.
inline constexpr std::size_t DEVICE_NAME_UNITS = 32;

// Reads up to the first zero unit (at most 32 units), replaces invalid UTF-16 with U+FFFD, and gives "Display"
// when the result is empty.
std::string utf16_to_string(std::span<const char16_t> units);

// A rectangle as Windows reports it: edges, not sizes, so an empty or inverted one can arrive.
struct EdgeRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// A GDI monitor whose GetMonitorInfoW succeeded: device name and the monitor rectangle (not the work area).
struct GdiMonitor {
    std::string device_name;
    EdgeRect rect;
};

// A DXGI output whose GetDesc succeeded.
struct DxgiOutput {
    std::uint32_t index = 0;
    std::string device_name;
    bool attached = false;
    EdgeRect desktop;
};

// A DXGI adapter, indices 0 to 7 until the first that fails; each with its outputs 0 to 7 until the first that
// fails.
struct DxgiAdapter {
    std::uint32_t index = 0;
    std::optional<std::uint32_t> flags;  // nothing when GetDesc1 failed
    std::vector<DxgiOutput> outputs;
};

inline constexpr std::uint32_t DXGI_ADAPTER_SOFTWARE_FLAG = 2;

// EnumDisplayMonitors over the whole desktop, in enumeration order.
std::vector<GdiMonitor> gdi_monitors();

// The adapters and their outputs; nothing when the DXGI factory cannot be made.
std::optional<std::vector<DxgiAdapter>> dxgi_adapters();

struct PointerPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// GetCursorPos in desktop pixels; nothing when the call fails.
std::optional<PointerPosition> pointer_position();

}  // namespace quill::platform
