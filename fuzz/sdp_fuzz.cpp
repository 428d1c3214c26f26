// The session description parser reads the browser's offer, which reaches us from the network. It may not crash,
// and what it reads must write back to text that reads the same; answering what it reads may not crash either.

#include "rtc/sdp.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto d = quill::rtc::parse_sdp(text);
    if (!d) return 0;
    const std::string written = quill::rtc::write_sdp(*d);
    auto again = quill::rtc::parse_sdp(written);
    if (!again) std::abort();
    if (quill::rtc::write_sdp(*again) != written) std::abort();
    if (again->media.size() != d->media.size()) std::abort();
    quill::rtc::AnswerParams params;
    params.ice_ufrag = "u";
    params.ice_pwd = "p";
    params.fingerprint = {"sha-256", "AA"};
    params.session_id = "1";
    if (auto answer = quill::rtc::make_answer(*d, params)) {
        if (!quill::rtc::parse_sdp(quill::rtc::write_sdp(*answer))) std::abort();
    }
    return 0;
}
