#pragma once
// The peers' programs as child processes of a test: each in a process group of its own, with its output in a log
// file, stopped with everything it started.

#include "base/error.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::test {

// Starts the command (the program looked up on PATH) with standard input from /dev/null and its output appended to
// `log_path`, in a process group of its own that one kill reaches whole. It is killed when the thread that started
// it ends, so a test never leaves it behind.
base::Result<pid_t> start_logged_child(std::vector<std::string> args, const std::string& log_path);

// Whether the child has ended. It stays unreaped, so its process group id cannot pass to a stranger before
// stop_child has killed what is left of the group.
bool child_ended(pid_t pid);

// Asks the child's group to end (SIGTERM), waits up to `grace` for the child to go, kills whatever is left of the
// group and reaps the child. Gives its wait status; none when it had been reaped already.
std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace);

// A command line prefix or flag list split at white space, for the args of start_logged_child.
std::vector<std::string> words(std::string_view text);

}  // namespace quill::test
