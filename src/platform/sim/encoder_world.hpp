#pragma once
// The simulated computer's hardware H.264 encoders: the candidates Media Foundation would list, how each behaves,
// and what the program set on them. The pictures are really encoded (NV12 through Debian's OpenH264), so a
// decoder or a browser can read them; faults are scripted per candidate.

#include "platform/h264_transform.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quill::platform::sim {

enum class TransformFault {
    none,
    repeat_packet,     // the previous packet again
    green,             // a valid stream of an all-green picture
    frozen,            // a valid stream of the last good picture, however the input moves
    key_without_sps,   // key frames come without their parameter sets (the type reports them)
    delimiter_only,    // an access unit delimiter alone
    short_packet,      // 00 00 00 01
    no_start_code,     // the NAL units without start codes
    error,             // ProcessOutput fails
    stalled,           // the world's first faulty packet again, from this and every later transform
};

// Holds a transform's activation until the test lets it go: a hardware encoder that takes long to set up. A
// loop that waits for the activation on its own thread is not left hanging: the wait gives up after `limit`.
class ActivationGate {
public:
    explicit ActivationGate(std::chrono::milliseconds limit = std::chrono::seconds(5)) : limit_(limit) {}
    void close();
    void let_go();
    // Called by an activation: waits while the gate is closed.
    void pass();
    // Activations waiting now, and those that gave up waiting.
    int waiting() const;
    int gave_up() const;

private:
    std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool closed_ = false;
    int waiting_ = 0;
    int gave_up_ = 0;
};

struct SimTransform {
    std::string name;  // empty: no friendly name
    bool refuse_activation = false;
    // Shared by every copy of the script: each activation passes it first.
    std::shared_ptr<ActivationGate> activation_gate;
    bool refuse_types = false;
    bool asynchronous = false;
    // MFT_OUTPUT_STREAM_PROVIDES_SAMPLES with cbSize 0: ProcessOutput must get no sample.
    bool provides_samples = false;
    // Output in 4-byte length-prefixed units instead of Annex-B.
    bool length_prefixed = false;
    // An asynchronous transform that asks for input twice before it gives output (and none after the second).
    bool never_outputs = false;
    std::int32_t input_stride = 0;  // MF_MT_DEFAULT_STRIDE it reports; 0 reports the width
    std::uint32_t good_pictures = std::numeric_limits<std::uint32_t>::max();  // pictures before the fault starts
    // Faulty pictures before the fault ends, counted over every transform of the world: a fault that outlives a
    // rebuilt transform, then goes.
    std::uint32_t faulty_pictures = std::numeric_limits<std::uint32_t>::max();
    TransformFault fault = TransformFault::none;
};

struct EncoderWorld {
    bool media_foundation_fails = false;
    // Listed by every search pass.
    std::vector<SimTransform> candidates;
    // What the program did: the names activated, the codec settings of the last transform (in order), the
    // strides of the pictures given to it, and how many pictures it took.
    std::vector<std::string> activated;
    std::vector<std::pair<CodecSetting, CodecValue>> settings;
    H264OutputType output_type;
    std::vector<std::size_t> input_sizes;
    // Faulty pictures given so far by every transform, and the packet a stalled transform repeats.
    std::uint32_t faulty_given = 0;
    std::vector<std::uint8_t> stalled_packet;
};

// The world; tests set it up before an encoder is made and read it afterwards, on the encoder's thread.
EncoderWorld& encoder_world();
void reset_encoder_world();

}  // namespace quill::platform::sim
