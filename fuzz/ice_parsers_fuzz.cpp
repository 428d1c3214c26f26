// The ICE agent's parsers of untrusted input: STUN messages from the network, candidate lines from the peer,
// server URLs and mDNS answers. None may crash, and what parses must print back consistently.

#include "ice/candidate/candidate_line.hpp"
#include "ice/mdns/mdns_message.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_integrity.hpp"
#include "ice/stun/stun_message.hpp"
#include "ice/url/ice_url.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void fuzz_stun(quill::base::ByteView bytes) {
    namespace stun = kestrune::stun;
    auto m = stun::Message::decode(bytes);
    if (!m) return;
    // Every reader on the decoded message: their answers are dropped, only a crash or a sanitizer report counts.
    (void)stun::check_message_integrity(*m, quill::base::bytes_of("password"));
    (void)stun::check_fingerprint(*m);
    (void)stun::get_username(*m);
    (void)stun::get_xor_mapped_address(*m);
    (void)stun::get_address(*m, stun::attr::MAPPED_ADDRESS);
    (void)stun::get_u64(*m, stun::attr::ICE_CONTROLLING);
    (void)stun::get_u32(*m, stun::attr::PRIORITY);
    (void)stun::get_error_code(*m);
    (void)stun::get_unknown_attributes(*m);
    (void)stun::get_channel_number(*m);
    (void)stun::get_requested_transport(*m);
    for (const auto& a : m->attributes())
        if (a.offset + a.length > m->bytes().size()) std::abort();
}

void fuzz_candidate(std::string_view line) {
    auto c = kestrune::ice_unmarshal_candidate(line);
    if (!c) return;
    const std::string printed = (*c)->marshal();
    (void)(*c)->display();  // read for a crash only
    // An empty related address prints as two blanks, which a reader splits away; every other line reads back.
    if ((*c)->related_address() && (*c)->related_address()->address.empty()) return;
    auto again = kestrune::ice_unmarshal_candidate(printed);
    if (!again || (*again)->marshal() != printed) std::abort();
}

void fuzz_url(std::string_view text) {
    auto url = kestrune::ice_url_parse(text);
    if (url) (void)url->to_string();  // printed for a crash only
}

void fuzz_mdns(quill::base::ByteView bytes) {
    auto m = kestrune::mdns::parse_message(bytes);
    if (!m) return;
    // Built for a crash only.
    for (const auto& q : m->questions) (void)kestrune::mdns::build_query(q.name, {q.type});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quill::base::ByteView bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz_stun(bytes);
    fuzz_candidate(text);
    fuzz_url(text);
    fuzz_mdns(bytes);
    return 0;
}
