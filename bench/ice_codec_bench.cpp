// The ICE agent's hot codecs: every connectivity check builds and reads a STUN message with MESSAGE-INTEGRITY and
// FINGERPRINT, and every remote candidate passes the line parser.

#include "ice/candidate/candidate_line.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_integrity.hpp"
#include "ice/stun/stun_message.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace stun = kestrune::stun;

const std::string PASSWORD = "VOkJxbRl1RmTxUk/WvJxBtqWmWpvRrHm";

stun::Message check_request() {
    return *stun::MessageBuilder({stun::method::BINDING, stun::StunClass::Request}, stun::new_transaction_id())
                .add_text(stun::attr::USERNAME, "aBcDeFgHiJkLmNoP:qRsTuVwXyZaBcDeF")
                .add_u64(stun::attr::ICE_CONTROLLING, 0x932ff9b151263b36)
                .add_u32(stun::attr::PRIORITY, 2130706431)
                .add_message_integrity(quill::base::bytes_of(PASSWORD))
                .add_fingerprint()
                .build();
}

void BM_StunEncodeCheckRequest(benchmark::State& state) {
    const auto id = stun::new_transaction_id();
    for (auto _ : state) {
        auto m = stun::MessageBuilder({stun::method::BINDING, stun::StunClass::Request}, id)
                     .add_text(stun::attr::USERNAME, "aBcDeFgHiJkLmNoP:qRsTuVwXyZaBcDeF")
                     .add_u64(stun::attr::ICE_CONTROLLING, 0x932ff9b151263b36)
                     .add_u32(stun::attr::PRIORITY, 2130706431)
                     .add_message_integrity(quill::base::bytes_of(PASSWORD))
                     .add_fingerprint()
                     .build();
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_StunEncodeCheckRequest);

void BM_StunDecodeAndVerify(benchmark::State& state) {
    const auto request = check_request();
    const std::vector<std::uint8_t> bytes(request.bytes().begin(), request.bytes().end());
    for (auto _ : state) {
        auto m = stun::Message::decode(bytes);
        auto user = stun::get_username(*m);
        auto ok = stun::check_message_integrity(*m, quill::base::bytes_of(PASSWORD));
        benchmark::DoNotOptimize(user);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_StunDecodeAndVerify);

void BM_StunDecodeOnly(benchmark::State& state) {
    const auto request = check_request();
    const std::vector<std::uint8_t> bytes(request.bytes().begin(), request.bytes().end());
    for (auto _ : state) {
        auto m = stun::Message::decode(bytes);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_StunDecodeOnly);

void BM_CandidateLineParse(benchmark::State& state) {
    const std::string lines[] = {
        "2432910648 1 udp 2130706431 192.168.1.5 18741 typ host",
        "3993743021 1 udp 1694498815 203.0.113.7 18741 typ srflx raddr 192.168.1.5 rport 18741",
        "1 1 udp 2122262783 2001:db8:1234:5678:11:2233:4455:6677 51234 typ host",
    };
    std::size_t i = 0;
    for (auto _ : state) {
        auto c = kestrune::ice_unmarshal_candidate(lines[i++ % 3]);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_CandidateLineParse);

void BM_CandidateMarshal(benchmark::State& state) {
    auto c = *kestrune::ice_unmarshal_candidate("0 1 udp 0 203.0.113.7 18741 typ srflx raddr 192.168.1.5 rport 18741");
    for (auto _ : state) {
        auto line = c->marshal();
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_CandidateMarshal);

}  // namespace
