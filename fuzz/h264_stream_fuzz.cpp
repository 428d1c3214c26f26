// What a hardware encoder hands back: the length-prefixed to Annex-B conversion and the NAL unit scan must take
// any bytes, never grow the stream, and either leave it as it was or give a stream that starts with a start code.

#include "video/annex_b.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quill::base::ByteView in(data, size);
    const auto out = quill::video::to_annex_b(in);
    const bool unchanged = out.size() == size && std::equal(out.begin(), out.end(), data);
    if (!unchanged && (out.size() > size || !quill::video::starts_with_start_code(out))) std::abort();
    const auto types = quill::video::split_nal_units(out);
    if (types.size() > out.size() / 3) std::abort();
    for (auto t : types)
        if (t > 31) std::abort();
    (void)quill::video::has_idr_unit(in);  // asked for a crash only
    return 0;
}
