#include "rtc/h264_packetizer.hpp"

#include "base/big_endian.hpp"
#include "base/h264_nal.hpp"

#include <algorithm>
#include <utility>

namespace quill::rtc {
namespace {

constexpr std::uint8_t NAL_STAP_A = 24;
constexpr std::uint8_t NAL_FU_A = 28;

std::uint8_t nal_type(std::span<const std::uint8_t> nal) { return base::nal_unit_type(nal[0]); }
bool is_parameter_set(std::span<const std::uint8_t> nal) {
    return nal_type(nal) == base::NAL_SEQUENCE_PARAMETERS || nal_type(nal) == base::NAL_PICTURE_PARAMETERS;
}

// Appends FU-A fragments of one NAL unit, of near equal size so that the last one is not a sliver.
void fragment(std::span<const std::uint8_t> nal, std::size_t max_payload, std::vector<RtpPayload>& out) {
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | NAL_FU_A);
    const std::uint8_t type = nal_type(nal);
    const auto data = nal.subspan(1);  // the NAL header travels split over indicator and FU header
    const std::size_t room = max_payload - 2;
    const std::size_t count = (data.size() + room - 1) / room;
    const std::size_t each = (data.size() + count - 1) / count;
    for (std::size_t at = 0; at < data.size(); at += each) {
        const std::size_t n = std::min(each, data.size() - at);
        RtpPayload p;
        p.data.reserve(2 + n);
        p.data.push_back(indicator);
        const bool start = at == 0;
        const bool end = at + n == data.size();
        p.data.push_back(static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type));
        p.data.insert(p.data.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(p));
    }
}

RtpPayload aggregate(std::span<const std::span<const std::uint8_t>> nals) {
    std::uint8_t forbidden = 0;
    std::uint8_t nri = 0;
    for (const auto& nal : nals) {
        forbidden |= nal[0] & 0x80;
        nri = std::max<std::uint8_t>(nri, nal[0] & 0x60);
    }
    RtpPayload p;
    p.data.push_back(static_cast<std::uint8_t>(forbidden | nri | NAL_STAP_A));
    for (const auto& nal : nals) {
        base::append_big(p.data, static_cast<std::uint16_t>(nal.size()));
        p.data.insert(p.data.end(), nal.begin(), nal.end());
    }
    return p;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> nals;
    const std::size_t size = stream.size();
    std::size_t begin = size;  // start of the current NAL; size while none has started
    auto close = [&](std::size_t end) {
        if (begin >= end) return;
        while (end > begin && stream[end - 1] == 0) --end;
        if (end > begin) nals.push_back(stream.subspan(begin, end - begin));
    };
    for (std::size_t i = 0; i + 2 < size;) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            close(i);
            i += 3;
            begin = i;
        } else {
            ++i;
        }
    }
    close(size);
    return nals;
}

H264Packetizer::H264Packetizer(H264PacketizerConfig config) : config_(config) {
    config_.max_payload = std::max<std::size_t>(config_.max_payload, 3);
}

std::vector<RtpPayload> H264Packetizer::packetize(std::span<const std::uint8_t> access_unit) const {
    const auto nals = split_annex_b(access_unit);
    const std::size_t budget = config_.max_payload;
    std::vector<RtpPayload> out;
    for (std::size_t i = 0; i < nals.size();) {
        if (config_.aggregate_parameter_sets && is_parameter_set(nals[i])) {
            // As many parameter sets in a row as fit one STAP-A (a 1-byte header, 2 bytes of size per NAL).
            std::size_t j = i;
            std::size_t length = 1;
            while (j < nals.size() && is_parameter_set(nals[j]) && length + 2 + nals[j].size() <= budget)
                length += 2 + nals[j++].size();
            if (j - i >= 2) {
                out.push_back(aggregate(std::span(nals).subspan(i, j - i)));
                i = j;
                continue;
            }
        }
        const auto nal = nals[i++];
        if (nal.size() <= budget)
            out.push_back({{nal.begin(), nal.end()}, false});
        else
            fragment(nal, budget, out);
    }
    if (!out.empty()) out.back().marker = true;
    return out;
}

RtpPayload packetize_opus(std::span<const std::uint8_t> frame, bool after_silence) {
    return {{frame.begin(), frame.end()}, after_silence};
}

}  // namespace quill::rtc
