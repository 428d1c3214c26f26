// RTCP arrives from the viewer after SRTCP has checked only who sent it, not what it says. The parser may not
// crash or read past the input, and a sender report it reads must write back to one that reads the same.

#include "rtc/rtcp.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto messages = quill::rtc::parse_rtcp(std::span<const std::uint8_t>(data, size));
    if (!messages) return 0;
    for (const auto& message : *messages) {
        const auto* sr = std::get_if<quill::rtc::RtcpSenderReport>(&message);
        if (sr == nullptr || sr->reports.size() > 31) continue;
        auto again = quill::rtc::parse_rtcp(quill::rtc::write_rtcp_sr(*sr));
        if (!again || again->size() != 1 || std::get<quill::rtc::RtcpSenderReport>(again->front()) != *sr) std::abort();
    }
    return 0;
}
