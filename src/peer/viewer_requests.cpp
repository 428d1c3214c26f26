#include "peer/viewer_requests.hpp"

#include "peer/clipboard.hpp"
#include "peer/files.hpp"
#include "peer/loss_window.hpp"

#include "video/keyframe_limiter.hpp"
#include "video/frame_slot.hpp"

#include "base/async/on_strand.hpp"
#include "base/async/run_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

namespace quill::peer {

namespace asio = boost::asio;

namespace {

// One channel's texts, between the stack's strand (which puts) and the channel's task (which takes).
struct ChannelInbox {
    std::mutex lock;
    std::deque<std::string> texts;
    std::shared_ptr<void> hold;  // the association's reading, held while the inbox is full
    bool closed = false;
    std::weak_ptr<rtc::DataChannel> channel;
    std::shared_ptr<video::WakeHandle> wake = std::make_shared<video::WakeHandle>();
};

// Gives its token back when the work it admitted ends, however it ends.
struct Permit {
    base::async::Sender<int>* tokens = nullptr;
    ~Permit() {
        if (tokens != nullptr) (void)tokens->try_send(1);  // the pool outlives its permits, so there is always room
    }
};

struct TaskCount {
    base::async::WaitGroup& group;
    ~TaskCount() { group.done(); }
};

// A token, or nothing once the session is stopping. Races on the caller's strand.
enum class Pool { transfers, requests };

asio::awaitable<bool> take_token(std::shared_ptr<ChannelHub> hub, Pool pool) {
    auto& permits = pool == Pool::transfers ? hub->transfers.permits : hub->requests.permits;
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (hub->stopping.is_closed()) co_return false;
        if (auto token = permits.try_receive(); token) co_return true;
        auto ready = permits.wait_ready();
        auto stopped = hub->stopping.wait();
        // GCC 12: named before the co_await, not built inside it
        auto race = std::move(ready) || std::move(stopped);
        // GCC 12: awaited into a local, not in the condition
        auto won = co_await std::move(race);
        if (won.index() == 1) co_return false;
    }
}

asio::awaitable<void> send_text(std::shared_ptr<rtc::DataChannel> channel, std::string text) {
    // GCC 12: named before the co_await, not built inside it
    auto sending = channel->send_text(text);
    auto sent = co_await std::move(sending);
    (void)sent;  // a failed reply is dropped
}

// What a file's chunks may have waiting in the association to go out, beyond what is on the wire: about 20 ms of
// the transfer's own rate so far, and never less than two chunks' texts. The session's other texts (the cursor's,
// replies) queue behind that much, and not behind a whole send buffer (over a second at 10 Mbit/s). Two chunks
// alone left the path idle whenever the sender woke late after the SACKs that free room: on a busy machine the get
// lost a tenth of its rate that way.
constexpr std::size_t FILE_UNSENT_FLOOR = 64 * 1024;
constexpr std::chrono::milliseconds FILE_UNSENT_TIME{20};
// The rate is taken once the transfer has run this long; before, the first chunks fill the buffer at once and
// would read as a rate far above the path's.
constexpr std::chrono::milliseconds FILE_RATE_AFTER{100};

std::size_t file_unsent_mark(std::uint64_t handed, std::chrono::steady_clock::duration elapsed) {
    if (elapsed < FILE_RATE_AFTER) return FILE_UNSENT_FLOOR;
    const double per_second = static_cast<double>(handed) / std::chrono::duration<double>(elapsed).count();
    const double mark = per_second * std::chrono::duration<double>(FILE_UNSENT_TIME).count();
    return std::max(FILE_UNSENT_FLOOR, static_cast<std::size_t>(mark));
}

asio::awaitable<void> send_file(std::shared_ptr<ChannelHub> hub, std::shared_ptr<rtc::DataChannel> channel,
                                FileToSend file) {
    // GCC 12: awaited into a local, not in the condition
    auto admitted = co_await take_token(hub, Pool::transfers);
    if (!admitted) co_return;
    Permit permit{&hub->transfers.tokens};
    // A piece of the file at a time, each read once the chunks before it have gone into SCTP's bounded send buffer
    // (a send waits there while that is full): the transfer holds one piece and the text of the chunk on its way,
    // and the reading never runs ahead of the connection. Each chunk's text is handed down as a view, which the
    // send copies.
    FileChunkTexts texts(file.id, file.name);
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t handed = 0;
    for (std::uint64_t offset = 0;; offset += FILE_PIECE) {
        auto reading = [file, offset] { return read_file_piece(file, offset); };
        auto read = co_await base::async::run_blocking(std::move(reading));
        if (!read) co_return;
        if (auto* refused = std::get_if<std::string>(&*read)) {
            // Before the first chunk this is the whole answer; later (the file became unreadable, or grew past the
            // limit, while it went out) it tells the viewer that the chunks it has are not the file.
            // GCC 12: named before the co_await, not built inside it
            auto sending = send_text(channel, std::move(*refused));
            co_await std::move(sending);
            co_return;
        }
        const auto& piece = std::get<FilePiece>(*read);
        for (std::size_t k = 0; k < piece.chunk_count(); ++k) {
            const bool last = piece.ends && k + 1 == piece.chunk_count();
            const auto mark = file_unsent_mark(handed, std::chrono::steady_clock::now() - began);
            // GCC 12: named before the co_await, not built inside it
            auto room = channel->wait_unsent_at_most(mark);
            co_await std::move(room);
            const std::string_view text = texts.text(piece.first_seq() + k, last, piece.chunk(k));
            // GCC 12: named before the co_await, not built inside it
            auto sending = channel->send_text(text);
            // GCC 12: awaited into a local, not in the condition
            auto sent = co_await std::move(sending);
            if (!sent) co_return;  // a chunk that cannot go (the channel is closing) ends the transfer
            handed += text.size();
        }
        if (piece.ends) co_return;
    }
}

asio::awaitable<void> run_files_request(std::shared_ptr<ChannelHub> hub, std::shared_ptr<rtc::DataChannel> channel,
                                        FilesRequest request) {
    if (request.kind != FilesRequest::Kind::get) {
        auto job = [request] {
            const auto roots = current_file_roots();
            return request.kind == FilesRequest::Kind::dir ? list_folder(request.id, request.path, roots)
                                                           : open_path(request.id, request.path, roots);
        };
        auto reply = co_await base::async::run_blocking(std::move(job));
        if (!reply) co_return;
        // GCC 12: named before the co_await, not built inside it
        auto sending = send_text(channel, std::move(*reply));
        co_await std::move(sending);
        co_return;
    }
    auto checking = [request] { return check_file_transfer(request.id, request.path, current_file_roots()); };
    auto checked = co_await base::async::run_blocking(std::move(checking));
    if (!checked) co_return;
    if (auto* refused = std::get_if<std::string>(&*checked)) {
        // GCC 12: named before the co_await, not built inside it
        auto sending = send_text(channel, std::move(*refused));
        co_await std::move(sending);
        co_return;
    }
    // GCC 12: named before the co_await, not built inside it
    auto sending = send_file(hub, channel, std::get<FileToSend>(std::move(*checked)));
    co_await std::move(sending);
}

asio::awaitable<void> run_clip_request(std::shared_ptr<rtc::DataChannel> channel, ClipRequest request) {
    if (request.write) {
        auto job = [text = std::move(request.text)] { return set_clipboard_text(text); };
        (void)co_await base::async::run_blocking(std::move(job));  // a failed write leaves the clipboard as it was
        co_return;
    }
    auto job = [] { return clip_reply(get_clipboard_text()); };
    auto reply = co_await base::async::run_blocking(std::move(job));
    if (!reply) co_return;
    // GCC 12: named before the co_await, not built inside it
    auto sending = send_text(channel, std::move(*reply));
    co_await std::move(sending);
}

// A clipboard request's place in line: the request before it (if any) and its own end, fired however it ends.
struct ClipTurn {
    std::optional<base::async::CloseSignal> before;
    base::async::CloseSignal mine;
};

struct TurnDone {
    base::async::CloseSignal signal;
    ~TurnDone() { signal.close(); }
};

ClipTurn take_clip_turn(ChannelHub& hub) {
    ClipTurn turn;
    std::lock_guard guard(hub.clip_lock);
    turn.before = hub.last_clip;
    hub.last_clip = turn.mine;
    return turn;
}

// A files or clipboard request as a task of its own, admitted by one of the session's request tokens.
asio::awaitable<void> run_request(std::shared_ptr<ChannelHub> hub, std::shared_ptr<rtc::DataChannel> channel,
                                  ChannelText text, ClipTurn turn) {
    TaskCount counted{hub->tasks};
    Permit permit{&hub->requests.tokens};
    TurnDone done{turn.mine};
    try {
        if (text.kind == ChannelText::Kind::files) {
            auto running = run_files_request(hub, channel, std::move(text.files));
            co_await std::move(running);
        } else {
            if (turn.before) co_await turn.before->wait();
            // GCC 12: named before the co_await, not built inside it
            auto running = run_clip_request(channel, std::move(text.clip));
            co_await std::move(running);
        }
    } catch (const std::exception&) {
        // A request that failed is dropped; the session goes on.
    }
}

// The channel's task: its texts in arrival order until the channel closes or the session stops.
asio::awaitable<void> serve_channel(std::shared_ptr<ChannelHub> hub, std::shared_ptr<ChannelInbox> inbox,
                                    std::shared_ptr<rtc::DataChannel> channel) {
    using namespace asio::experimental::awaitable_operators;
    TaskCount counted{hub->tasks};
    ChannelOrder order;
    try {
        for (;;) {
            if (hub->stopping.is_closed()) break;
            std::optional<std::string> text;
            std::shared_ptr<void> released;
            bool done = false;
            std::size_t together = 0;
            {
                std::lock_guard guard(inbox->lock);
                if (!inbox->texts.empty()) {
                    together = inbox->texts.size();
                    text = std::move(inbox->texts.front());
                    inbox->texts.pop_front();
                    if (inbox->hold && inbox->texts.size() <= INBOX_ROOM / 2) released = std::move(inbox->hold);
                } else {
                    done = inbox->closed;
                }
            }
            released.reset();  // the association reads on
            if (done) break;
            if (!text) {
                auto woken = inbox->wake->wait();
                auto stopped = hub->stopping.wait();
                // GCC 12: named before the co_await, not built inside it
                auto race = std::move(woken) || std::move(stopped);
                co_await std::move(race);
                continue;
            }
            if (order.arrived_together == 0) {
                order.arrived_by.reset();
                order.arrived_together = together;
            }
            --order.arrived_together;
            // GCC 12: named before the co_await, not built inside it
            auto handling = handle_data_channel_message(hub, channel, order, std::move(*text));
            co_await std::move(handling);
        }
    } catch (const std::exception&) {
        // The channel is given up; the session goes on.
    }
    std::shared_ptr<void> hold;
    {
        std::lock_guard guard(inbox->lock);
        inbox->closed = true;
        inbox->texts.clear();
        hold = std::move(inbox->hold);
    }
}

}  // namespace

std::shared_ptr<ChannelHub> make_channel_hub(ChannelContext context, asio::any_io_executor executor) {
    return std::make_shared<ChannelHub>(std::move(context), std::move(executor));
}

void register_data_channel_handler(rtc::PeerConnection& connection, std::shared_ptr<ChannelHub> hub) {
    connection.on_data_channel([hub](std::shared_ptr<rtc::DataChannel> channel) { adopt_data_channel(hub, channel); });
}

void adopt_data_channel(std::shared_ptr<ChannelHub> hub, std::shared_ptr<rtc::DataChannel> channel) {
    {
        std::lock_guard guard(hub->context.channels->lock);
        hub->context.channels->channel = channel;
    }
    if (hub->stopping.is_closed()) return;
    auto inbox = std::make_shared<ChannelInbox>();
    inbox->channel = channel;
    channel->on_message([inbox](rtc::DataChannelMessage message) {
        // Longer texts are dropped whatever they hold: nothing past this length is any kind.
        if (message.data.size() > REQUEST_TEXT_LIMIT) return;
        {
            std::lock_guard guard(inbox->lock);
            if (inbox->closed) return;
            inbox->texts.emplace_back(message.text());
            if (inbox->texts.size() >= INBOX_ROOM && !inbox->hold) {
                if (auto held = inbox->channel.lock()) inbox->hold = held->hold_receiving();
            }
        }
        inbox->wake->notify();
    });
    channel->on_close([inbox] {
        {
            std::lock_guard guard(inbox->lock);
            inbox->closed = true;
        }
        inbox->wake->notify();
    });
    hub->tasks.add();
    base::async::spawn_on_strand(asio::make_strand(hub->executor), serve_channel, hub, inbox, channel);
}

asio::awaitable<void> handle_data_channel_message(std::shared_ptr<ChannelHub> hub,
                                                  std::shared_ptr<rtc::DataChannel> channel, ChannelOrder& order,
                                                  std::string text) {
    using namespace asio::experimental::awaitable_operators;
    auto& c = hub->context;
    ChannelText classified = classify_channel_text(text);
    switch (classified.kind) {
        case ChannelText::Kind::ignored:
            co_return;
        case ChannelText::Kind::ping: {
            // GCC 12: named before the co_await, not built inside it
            auto sending = send_text(channel, std::move(classified.pong));
            co_await std::move(sending);
            co_return;
        }
        case ChannelText::Kind::files:
        case ChannelText::Kind::clip: {
            // GCC 12: awaited into a local, not in the condition
            auto admitted = co_await take_token(hub, Pool::requests);
            if (!admitted) co_return;
            hub->tasks.add();
            ClipTurn turn;
            if (classified.kind == ChannelText::Kind::clip) {
                turn = take_clip_turn(*hub);
                if (classified.clip.write) order.clip_write = turn.mine;
            }
            base::async::spawn_on_strand(asio::make_strand(hub->executor), run_request, hub, channel,
                                         std::move(classified), std::move(turn));
            co_return;
        }
        case ChannelText::Kind::mon:
            c.screen_state->next_screen.store(true);
            co_return;
        case ChannelText::Kind::quality:
            c.picture_settings->level.store(std::min<std::uint8_t>(classified.quality.level, 3));
            c.picture_settings->fps.store(static_cast<std::uint8_t>(classified.quality.fps));
            co_return;
        case ChannelText::Kind::keyframe: {
            const auto now = std::chrono::steady_clock::now();
            // A refused request is granted later by the limiter.
            (void)request_keyframe(*c.main_keyframe_flag, *c.main_limiter, now);
            (void)video::note_keyframe_request(c.session_id, now);  // only counted here
            co_return;
        }
        case ChannelText::Kind::loss:
            start_loss_window(c.test_viewer);
            co_return;
        case ChannelText::Kind::audio:
            c.sound_on->store(classified.audio_on);
            co_return;
        case ChannelText::Kind::control: {
            // In the channel's order, so a "focus" right after a "surface" finds its stream.
            auto streams = c.streams;
            auto job = [streams, request = classified.control] { return apply_surface_request(*streams, request); };
            (void)co_await base::async::run_blocking(std::move(job));  // a failed request leaves its stream as it was
            co_return;
        }
        case ChannelText::Kind::input: {
            if (order.clip_write) {
                // A paste right after a put must paste the text just put: wait for the channel's write to land.
                if (!order.clip_write->is_closed()) {
                    auto written = order.clip_write->wait();
                    auto stopped = hub->stopping.wait();
                    // GCC 12: named before the co_await, not built inside it
                    auto race = std::move(written) || std::move(stopped);
                    co_await std::move(race);
                    if (!order.clip_write->is_closed()) co_return;  // the session is stopping
                }
                order.clip_write.reset();
            }
            use_focused_geometry(*c.streams);
            if (!order.arrived_by) order.arrived_by = input::input_arrival_now(*c.input, *c.input_stamp);
            auto waiting = input::queue_input_text(*c.input, *c.input_stamp, std::move(text), *order.arrived_by);
            if (waiting) co_await std::move(*waiting);
            co_return;
        }
    }
}

asio::awaitable<void> stop_channel_hub(std::shared_ptr<ChannelHub> hub) {
    hub->stopping.close();
    co_await hub->tasks.wait();
}

}  // namespace quill::peer
