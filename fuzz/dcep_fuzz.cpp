// DATA_CHANNEL_OPEN comes from the viewer over SCTP. Its parser may not crash, and what it reads must write back
// to the same bytes.

#include "rtc/dcep.hpp"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto open = quill::rtc::parse_dcep_open(bytes);
    if (!open) return 0;
    const auto written = quill::rtc::write_dcep_open(*open);
    if (written.size() != size || !std::equal(written.begin(), written.end(), bytes.begin())) std::abort();
    return 0;
}
