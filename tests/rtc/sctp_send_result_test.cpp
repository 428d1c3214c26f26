#include "rtc/sctp_send_result.hpp"
#include "rtc/sctp_transport.hpp"

#include "memory_conn.hpp"

#include "base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quill::rtc {
namespace {

using Outcome = SctpSendResult::Outcome;

// A send that found no room is tried again; any other failure ends the send with its errno.
TEST(SctpSendResult, KeepsTheNoRoomCodesApartFromFailures) {
    struct Case {
        int code;
        Outcome outcome;
        bool no_room;
    };
    const Case cases[] = {
        {EWOULDBLOCK, Outcome::would_block, true},
        // On Linux EAGAIN is EWOULDBLOCK's number; where it is not, it keeps its own outcome.
        {EAGAIN, EAGAIN == EWOULDBLOCK ? Outcome::would_block : Outcome::try_again, true},
        {ENOBUFS, Outcome::no_buffer_space, true},
        {ENOTCONN, Outcome::failed, false},
        {EMSGSIZE, Outcome::failed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto result = SctpSendResult::of_errno(c.code);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.no_room(), c.no_room);
        EXPECT_FALSE(result.sent());
        EXPECT_EQ(result.error, c.code);
    }
    EXPECT_TRUE(SctpSendResult{}.sent());
    EXPECT_FALSE(SctpSendResult{}.no_room());
}

// A socket option the stack refuses names itself in the error, so a failed set-up says which one.
TEST(SctpTransportCreate, ARefusedSocketOptionNamesItself) {
    base::async::Runtime runtime(1);
    auto [conn, other] = test::MemoryConn::pair();
    auto certificate = Certificate::generate();
    auto peers = Certificate::generate();
    ASSERT_TRUE(certificate && peers);
    auto dtls = DtlsTransport::create(runtime.executor(), conn, {*certificate, DtlsRole::Client, {peers->fingerprint()}});
    ASSERT_TRUE(dtls);
    SctpConfig config;
    config.mtu = 100;  // below the smallest path MTU SCTP takes
    auto made = SctpTransport::create(runtime.executor(), *dtls, config);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message().find("socket option SCTP_PEER_ADDR_PARAMS"), std::string::npos)
        << made.error().message();
}

}  // namespace
}  // namespace quill::rtc
