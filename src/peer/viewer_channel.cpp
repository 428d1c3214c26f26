#include "peer/viewer_channel.hpp"

#include "peer/sound.hpp"

#include "base/async/run_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quill::peer {

namespace asio = boost::asio;

void start_viewer_channel(ViewerChannelRun& run, rtc::PeerConnection& connection, asio::any_io_executor executor,
                          const ViewerChannelShares& shares) {
    shares.streams->main_area = shares.capture->capture_area;
    shares.streams->input_area = shares.input_area;
    shares.streams->picture_settings = shares.capture->picture_settings;
    shares.streams->focus_window = run.services.focus_window;

    ChannelContext context;
    context.input = shares.input;
    context.input_stamp = shares.capture->last_input_stamp;
    context.screen_state = shares.capture->screen_state;
    context.picture_settings = shares.capture->picture_settings;
    context.sound_on = run.sound_on;
    context.channels = run.channels;
    context.streams = shares.streams;
    context.main_keyframe_flag = shares.main_keyframe_flag;
    context.main_limiter = shares.main_limiter;
    context.session_id = shares.session_id;
    context.test_viewer = shares.test_viewer;
    run.hub = make_channel_hub(std::move(context), std::move(executor));
    register_data_channel_handler(connection, run.hub);
}

base::Result<void> start_viewer_workers(ViewerChannelRun& run, asio::any_io_executor executor,
                                        const SessionTracks& tracks, const video::CaptureSubscription& capture) {
    run.session_closed = std::make_shared<std::atomic<bool>>(false);
    run.updates_stop = std::make_shared<std::atomic<bool>>(false);
    auto sound = start_audio_thread(executor, tracks.sound, run.sound_on, run.session_closed);
    if (!sound) return sound.error();
    run.sound_thread.emplace(std::move(*sound));
    run.caret.emplace(run.services.start_caret_watch(run.session_closed));

    UpdateSources sources;
    sources.stop = run.updates_stop;
    sources.channels = run.channels;
    sources.screen_state = capture.screen_state;
    sources.caret_message = run.caret->message;
    sources.encoder_info = capture.encoder_info;
    sources.cursor_state = capture.cursor_state;
    sources.agent_cursors_message = run.services.agent_cursors_message;
    sources.wins_message = run.services.wins_message;
    sources.clock = run.services.clock;
    asio::co_spawn(executor, send_viewer_updates(std::move(sources)), asio::detached);
    return {};
}

asio::awaitable<void> end_viewer_workers(ViewerChannelRun& run) {
    if (run.updates_stop) run.updates_stop->store(true);
    if (run.session_closed) run.session_closed->store(true);
    run.sound_on->store(false);
    auto caret = std::move(run.caret);
    run.caret.reset();
    std::shared_ptr<std::thread> sound;
    if (run.sound_thread) sound = std::make_shared<std::thread>(std::move(*run.sound_thread));
    run.sound_thread.reset();
    auto joins = [caret = std::move(caret), sound]() mutable {
        if (caret && caret->stop) caret->stop();
        if (sound && sound->joinable()) sound->join();
    };
    (void)co_await base::async::run_blocking(std::move(joins));  // the threads end with the session either way
}

asio::awaitable<void> end_viewer_channel(ViewerChannelRun& run) {
    if (!run.hub) co_return;
    // GCC 12: named before the co_await, not built inside it
    auto stopping = stop_channel_hub(run.hub);
    co_await std::move(stopping);
}

}  // namespace quill::peer
