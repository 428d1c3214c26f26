// What a hostile TURN server sends on a TLS stream: the framer must cut the same messages whatever the reads'
// sizes, hold no more than its bound, and every ChannelData message it cuts must decode and encode back.

#include "ice/turn/channel_data.hpp"
#include "ice/turn/relay_frame.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

namespace turn = kestrune::turn;
using Bytes = std::vector<std::uint8_t>;

struct Outcome {
    std::vector<Bytes> messages;
    bool failed = false;
    std::size_t left = 0;  // pending at the end
};

void check_channel_data(quill::base::ByteView message) {
    auto d = turn::decode_channel_data(message);
    if (!d) return;  // a channel outside the bindable range
    if (d->data.size() != ((std::size_t{message[2]} << 8) | message[3])) std::abort();
    auto again = turn::encode_channel_data(d->channel, d->data, turn::ChannelDataPadding::ToFour);
    if (!again || again->size() != message.size()) std::abort();
    for (std::size_t i = 0; i < turn::CHANNEL_DATA_HEADER_SIZE + d->data.size(); ++i)
        if ((*again)[i] != message[i]) std::abort();
}

// Drains after every feed, as the connection does; stops at the first framing error, which must then repeat.
void drain(turn::RelayFramer& f, Outcome& out, Bytes& buf) {
    while (!out.failed) {
        auto r = f.next(buf);
        if (!r) {
            const std::size_t before = f.pending();
            if (f.next(buf) || f.pending() != before) std::abort();
            out.failed = true;
            return;
        }
        if (!*r) {
            if (f.room() < turn::RELAY_READ_CHUNK) std::abort();
            return;
        }
        out.messages.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
    }
}

// Feeds `stream` in pieces whose sizes cycle through `cuts` (each 1 to 256 bytes); no cuts: as much as fits.
Outcome frame(quill::base::ByteView stream, quill::base::ByteView cuts) {
    turn::RelayFramer f;
    Outcome out;
    Bytes buf(turn::RELAY_MAX_FRAME);
    std::size_t at = 0;
    std::size_t piece = 0;
    while (at < stream.size() && !out.failed) {
        std::size_t want = stream.size() - at;
        if (!cuts.empty()) want = std::min<std::size_t>(want, std::size_t{cuts[piece++ % cuts.size()]} + 1);
        const std::size_t took = f.feed(stream.subspan(at, want));
        if (f.pending() > turn::RELAY_FRAMER_CAPACITY) std::abort();
        at += took;
        drain(f, out, buf);
    }
    out.left = f.pending();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const quill::base::ByteView input(data, size);
    (void)turn::decode_channel_data(input);  // the whole input as one message, for a crash only

    // The first byte says how many cut sizes follow; the rest is the stream.
    const std::size_t ncuts = std::min<std::size_t>(data[0] % 16, size - 1);
    const auto cuts = input.subspan(1, ncuts);
    const auto stream = input.subspan(1 + ncuts);

    const Outcome split = frame(stream, cuts);
    const Outcome whole = frame(stream, {});
    if (split.messages != whole.messages || split.failed != whole.failed) std::abort();
    if (!split.failed && split.left != whole.left) std::abort();
    for (const auto& m : split.messages) {
        if (m.size() > turn::RELAY_MAX_FRAME || m.size() < turn::RELAY_FRAME_HEADER_SIZE) std::abort();
        if ((m[0] >> 6) == 1) check_channel_data(m);
    }
    return 0;
}
