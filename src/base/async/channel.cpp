#include "base/async/channel.hpp"

namespace quill::base::async {

Error channel_closed_error() { return Error("the channel is closed"); }

Error channel_full_error() { return Error("the channel is full"); }

Error channel_empty_error() { return Error("the channel is empty"); }

}  // namespace quill::base::async
