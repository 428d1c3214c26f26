#include "peer/stream_control.hpp"

#include "video/main_picture.hpp"

namespace quill::peer {

std::shared_ptr<StreamControl> new_stream_control() { return std::make_shared<StreamControl>(); }

void stop_stream(StreamControl& control, int which) {
    std::thread thread;
    {
        std::lock_guard guard(control.lock);
        auto& stream = control.streams.at(static_cast<std::size_t>(which));
        if (stream.stop) video::set_stop(*stream.stop);
        stream.stop.reset();
        thread = std::move(stream.thread);
    }
    if (thread.joinable()) thread.join();
}

void stop_all_streams(StreamControl& control) {
    control.closing.store(true);
    stop_stream(control, 1);
    stop_stream(control, 2);
}

}  // namespace quill::peer
