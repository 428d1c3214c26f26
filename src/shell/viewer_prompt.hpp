#pragma once
// The viewer prompt: asks the person at the computer whether a viewer may connect, and refuses by itself when
// nobody answers in time.

#include <chrono>

namespace quill::shell {

inline constexpr std::chrono::steady_clock::duration VIEWER_PROMPT_LIMIT = std::chrono::seconds(45);

// True only when the person chose Yes. Blocks for up to the answer; run on the blocking pool. After `limit`
// without an answer the prompt itself is answered No, which refuses.
bool ask_viewer_prompt(std::chrono::steady_clock::duration limit = VIEWER_PROMPT_LIMIT);

}  // namespace quill::shell
