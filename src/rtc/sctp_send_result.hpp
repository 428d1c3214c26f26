#pragma once
// How a send of one message into the SCTP socket ended. The codes of a send that found no room stay apart, so a
// caller can tell them apart: a full send buffer (EWOULDBLOCK), a try-again (EAGAIN, the same number as
// EWOULDBLOCK on Linux and another one on Windows) and the system out of buffer space (ENOBUFS). Each of the three
// means: wait for room and send the message again.

#include <cerrno>
#include <cstdint>

namespace quill::rtc {

struct [[nodiscard]] SctpSendResult {
    enum class Outcome : std::uint8_t { sent, would_block, try_again, no_buffer_space, failed };

    Outcome outcome = Outcome::sent;
    int error = 0;  // the errno of any outcome but sent

    static constexpr SctpSendResult of_errno(int code) {
        if (code == EWOULDBLOCK) return {Outcome::would_block, code};
        if (code == EAGAIN) return {Outcome::try_again, code};
        if (code == ENOBUFS) return {Outcome::no_buffer_space, code};
        return {Outcome::failed, code};
    }

    constexpr bool sent() const { return outcome == Outcome::sent; }
    // No room now: the message was not taken, and may be sent again once there is.
    constexpr bool no_room() const {
        return outcome == Outcome::would_block || outcome == Outcome::try_again ||
               outcome == Outcome::no_buffer_space;
    }
};

}  // namespace quill::rtc
