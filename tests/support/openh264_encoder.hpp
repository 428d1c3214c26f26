#pragma once
// OpenH264 as the tests' and benchmarks' source of real H.264: Debian's libopenh264.so.7, loaded at run time as the
// product loads its library, encodes a synthetic moving picture into Annex-B access units (constrained baseline,
// one slice per picture, so that large NAL units are fragmented).

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace quill::test {

struct EncodedFrame {
    std::vector<std::uint8_t> data;  // Annex-B, parameter sets before a key frame
    bool key = false;
};

struct H264EncoderOptions {
    int width = 640;
    int height = 360;
    float frame_rate = 30;
    int bitrate = 1500000;  // bits per second
};

class OpenH264Encoder {
public:
    static base::Result<std::unique_ptr<OpenH264Encoder>> open(H264EncoderOptions options = {});
    ~OpenH264Encoder();
    OpenH264Encoder(const OpenH264Encoder&) = delete;
    OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

    // The next picture of the pattern, encoded; the encoder never skips one. `key` forces an IDR picture.
    base::Result<EncodedFrame> encode_next(bool key = false);

    struct State;

private:
    OpenH264Encoder();
    std::unique_ptr<State> state_;
};

}  // namespace quill::test
