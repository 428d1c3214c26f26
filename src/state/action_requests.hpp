#pragma once
// The website's desktop-action requests that are running now. The website session raises the count before it
// starts a request's task and the task lowers it when it ends, so at most 8 run at once.

#include <atomic>
#include <cstddef>
#include <string>

namespace quill::state {

inline constexpr std::size_t MAX_ACTION_REQUESTS = 8;
inline std::atomic<std::size_t> ACTION_REQUESTS{0};

// The reply to a request that found 8 running: {"err":"busy","error":"busy","id":<id>,"ok":false,"type":"quill"}.
std::string action_busy_reply(const std::string& id);

}  // namespace quill::state
