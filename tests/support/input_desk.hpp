#pragma once
// An input watch and lock of a test's own, made as the program makes its one pair, for what runs a viewer's
// session. The watch never starts, as in a test copy. Keep it alive longer than the sessions given its lock (declare
// it before their runtime).

#include "input/input_lock.hpp"
#include "input/input_watch.hpp"
#include "peer/peer_services.hpp"

namespace quill::test {

struct InputDesk {
    input::InputWatch watch{base::async::steady_clock()};
    input::InputLock lock{watch, base::async::steady_clock()};

    // A peer session's services with this lock and every other entry at its default.
    peer::PeerServices peer_services() {
        peer::PeerServices services;
        services.input_lock = &lock;
        return services;
    }
};

}  // namespace quill::test
