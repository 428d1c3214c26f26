#include "video/annex_b.hpp"

#include "base/h264_nal.hpp"

#include <algorithm>

namespace quill::video {

bool starts_with_start_code(base::ByteView d) {
    if (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return true;
    return d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1;
}

namespace {

// Whether the data reads wholly as length-prefixed units: every length non-zero, the last unit ending exactly
// at the data's end.
bool reads_as_units_exactly(base::ByteView data) {
    std::size_t pos = 0;
    while (data.size() - pos >= 4) {
        const std::uint64_t length = (std::uint64_t{data[pos]} << 24) | (std::uint64_t{data[pos + 1]} << 16) |
                                     (std::uint64_t{data[pos + 2]} << 8) | std::uint64_t{data[pos + 3]};
        pos += 4;
        if (length == 0 || length > data.size() - pos) return false;
        pos += length;
    }
    return pos > 0 && pos == data.size();
}

}  // namespace

Bytes to_annex_b(base::ByteView data) {
    const Bytes unchanged(data.begin(), data.end());
    // A first unit of 256 to 511 bytes has a length field that begins 00 00 01, like a 3-byte start code; such
    // data is converted when it reads wholly as units (Annex-B data almost never does).
    const bool three_byte_code_or_length =
        data.size() >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1 && reads_as_units_exactly(data);
    if (starts_with_start_code(data) && !three_byte_code_or_length) return unchanged;
    Bytes out;
    out.reserve(data.size() + 16);
    std::size_t pos = 0;
    bool converted = false;
    while (data.size() - pos >= 4) {
        const std::uint64_t length = (std::uint64_t{data[pos]} << 24) | (std::uint64_t{data[pos + 1]} << 16) |
                                     (std::uint64_t{data[pos + 2]} << 8) | std::uint64_t{data[pos + 3]};
        pos += 4;
        if (length == 0 || length > data.size() - pos) return unchanged;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                   data.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
        converted = true;
    }
    if (!converted) return unchanged;
    return out;
}

std::vector<std::uint8_t> split_nal_units(base::ByteView d) {
    std::vector<std::uint8_t> types;
    std::size_t pos = 0;
    while (pos + 3 < d.size()) {
        if (d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 0 && d[pos + 3] == 1) {
            if (pos + 4 < d.size()) types.push_back(base::nal_unit_type(d[pos + 4]));
            pos += 4;
        } else if (d[pos] == 0 && d[pos + 1] == 0 && d[pos + 2] == 1) {
            types.push_back(base::nal_unit_type(d[pos + 3]));  // pos + 3 < size: the byte after is there
            pos += 3;
        } else {
            ++pos;
        }
    }
    return types;
}

bool has_idr_unit(base::ByteView data) {
    const auto types = split_nal_units(data);
    return std::find(types.begin(), types.end(), base::NAL_IDR_SLICE) != types.end();
}

bool has_slice_unit(base::ByteView data) {
    const auto types = split_nal_units(data);
    return std::any_of(types.begin(), types.end(), [](std::uint8_t type) {
        return type == base::NAL_SLICE || type == base::NAL_IDR_SLICE;
    });
}

}  // namespace quill::video
