#include "rtc/h264_packetizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace quill::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes nal(std::uint8_t header, std::size_t size) {
    Bytes out{header};
    for (std::size_t i = 1; i < size; ++i) out.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return out;
}

Bytes annex_b(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// What a receiver makes of the payloads: the NAL units back, checking the framing on the way.
std::vector<Bytes> depacketize(const std::vector<RtpPayload>& payloads) {
    std::vector<Bytes> nals;
    Bytes fragmented;
    for (const RtpPayload& p : payloads) {
        const std::uint8_t type = p.data.at(0) & 0x1f;
        if (type == 24) {
            for (std::size_t at = 1; at < p.data.size();) {
                const std::size_t n = std::size_t{p.data.at(at)} << 8 | p.data.at(at + 1);
                nals.emplace_back(p.data.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                  p.data.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
                at += 2 + n;
            }
        } else if (type == 28) {
            const bool start = p.data.at(1) & 0x80;
            const bool end = p.data.at(1) & 0x40;
            EXPECT_FALSE(start && end);
            EXPECT_EQ(p.data[1] & 0x20, 0);
            EXPECT_EQ(start, fragmented.empty());
            if (start) fragmented.push_back(static_cast<std::uint8_t>((p.data[0] & 0xe0) | (p.data[1] & 0x1f)));
            fragmented.insert(fragmented.end(), p.data.begin() + 2, p.data.end());
            if (end) nals.push_back(std::exchange(fragmented, {}));
        } else {
            nals.push_back(p.data);
        }
    }
    EXPECT_TRUE(fragmented.empty());
    return nals;
}

TEST(H264Packetizer, SplitsAnnexB) {
    const Bytes a{0x67, 1, 2}, b{0x68, 3}, c{0x65, 0, 0, 3, 1};
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> nals;
    };
    const Case cases[] = {
        {"four-byte codes", annex_b({a, b, c}), {a, b, c}},
        {"three-byte codes", {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, {a, b}},
        {"mixed, trailing zeros", {0, 0, 1, 0x67, 1, 2, 0, 0, 0, 0, 1, 0x68, 3, 0, 0}, {a, b}},
        {"junk before the first code", {9, 9, 0, 0, 1, 0x68, 3}, {b}},
        {"empty units", {0, 0, 1, 0, 0, 1, 0x68, 3, 0, 0, 0, 1}, {b}},
        {"no start code", {0x65, 1, 2, 3}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& test : cases) {
        std::vector<Bytes> got;
        for (auto n : split_annex_b(test.stream)) got.emplace_back(n.begin(), n.end());
        EXPECT_EQ(got, test.nals) << test.name;
    }
}

TEST(H264Packetizer, EveryUnitComesBackWithinTheBudgetAndTheMarkerLast) {
    struct Case {
        const char* name;
        std::size_t budget;
        bool aggregate;
        std::vector<Bytes> nals;
        std::vector<std::uint8_t> types;  // of the payloads, in order
    };
    const Case cases[] = {
        {"small units go whole", 1200, true, {nal(0x06, 20), nal(0x41, 900)}, {6, 1}},
        {"exactly the budget goes whole", 100, true, {nal(0x65, 100)}, {5}},
        {"one over the budget is fragmented", 100, true, {nal(0x65, 101)}, {28, 28}},
        {"a large unit in many fragments", 1200, true, {nal(0x65, 5000)}, {28, 28, 28, 28, 28}},
        {"parameter sets aggregated", 1200, true, {nal(0x67, 15), nal(0x68, 4), nal(0x65, 3000)}, {24, 28, 28, 28}},
        {"aggregation off", 1200, false, {nal(0x67, 15), nal(0x68, 4), nal(0x65, 30)}, {7, 8, 5}},
        {"parameter sets that do not fit together", 20, true, {nal(0x67, 15), nal(0x68, 4)}, {7, 8}},
        {"a lone parameter set", 1200, true, {nal(0x68, 4), nal(0x65, 30)}, {8, 5}},
        {"smallest budget", 1, true, {nal(0x65, 4)}, {28, 28, 28}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payloads = H264Packetizer({c.budget, c.aggregate}).packetize(annex_b(c.nals));
        ASSERT_EQ(payloads.size(), c.types.size());
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(payloads[i].data[0] & 0x1f, c.types[i]) << i;
            EXPECT_LE(payloads[i].data.size(), std::max<std::size_t>(c.budget, 3)) << i;
            EXPECT_EQ(payloads[i].marker, i + 1 == payloads.size()) << i;
        }
        EXPECT_EQ(depacketize(payloads), c.nals);
    }
    EXPECT_TRUE(H264Packetizer().packetize(Bytes{0, 0, 0, 1}).empty());
}

TEST(H264Packetizer, HeadersCarryTheUnitsImportance) {
    // FU-A indicator: F and NRI of the unit, type 28; FU header: S, E and the unit's type.
    const auto fu = H264Packetizer({50, true}).packetize(annex_b({nal(0x45, 120)}));
    ASSERT_EQ(fu.size(), 3u);
    EXPECT_EQ(fu[0].data[0], 0x40 | 28);
    EXPECT_EQ(fu[0].data[1], 0x80 | 5);
    EXPECT_EQ(fu[1].data[1], 5);
    EXPECT_EQ(fu[2].data[1], 0x40 | 5);
    // Fragments of near equal size, not a full run and a sliver.
    EXPECT_LE(fu[0].data.size() - fu[2].data.size(), 1u);

    // STAP-A: the highest NRI of what it carries, then size-prefixed units.
    const auto stap = H264Packetizer().packetize(annex_b({{0x27, 1, 2}, {0x68, 9}}));
    ASSERT_EQ(stap.size(), 1u);
    EXPECT_EQ(stap[0].data, (Bytes{0x60 | 24, 0, 3, 0x27, 1, 2, 0, 2, 0x68, 9}));
}

TEST(OpusPacketizer, OneFramePerPayloadMarkedAfterSilence) {
    const Bytes frame{0xfc, 1, 2, 3};
    EXPECT_EQ(packetize_opus(frame, false), (RtpPayload{frame, false}));
    EXPECT_EQ(packetize_opus(frame, true), (RtpPayload{frame, true}));
}

}  // namespace
}  // namespace quill::rtc
