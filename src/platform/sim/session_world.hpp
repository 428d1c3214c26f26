#pragma once
// The simulated computer's Windows sessions: which one is on the console and who is signed in to each. A start
// as a session's user really runs the program as a child process; the session pipe is a Unix-domain socket in
// the abstract namespace named after the pipe.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quill::platform::sim {

struct SimSession {
    std::optional<std::string> user_sid;  // none: nobody signed in
};

struct SessionWorld {
    std::optional<std::uint32_t> console = 1;
    std::map<std::uint32_t, SimSession> sessions{{1, {"S-1-5-21-1000-1001-1002-1001"}}};
    bool descriptor_fails = false;
    bool process_start_fails = false;
    // Program starts as a session user, in order: the command lines.
    std::vector<std::string> started;
    // Their process ids, in the same order.
    std::vector<int> pids;
    // Listening ends of session pipes made and not yet closed: a reader that ended has closed its own.
    int open_pipes = 0;
};

std::pair<std::unique_lock<std::mutex>, SessionWorld*> session_world();
void reset_session_world();

}  // namespace quill::platform::sim
