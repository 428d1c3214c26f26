#pragma once
// Frame slots: the one-place mailbox through which an encoded picture travels from the thread that encodes it to
// a consumer's sender, always holding the newest access unit not yet taken; a pending key frame is never replaced
// by a delta frame. Also the main picture's subscriber list and the hand-off of one encoded frame to it.

#include "base/async/channel.hpp"
#include "base/named_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quill::video {

using Clock = std::chrono::steady_clock;

// One encoded frame with what the sender needs to write it.
struct EncodedFrame {
    std::vector<std::uint8_t> bytes;  // one H.264 access unit, Annex-B
    std::chrono::nanoseconds duration{0};
    Clock::time_point captured_at{};
    bool key_frame = false;
};

// What a slot holds: a frame, or nothing when it was taken or nothing was stored yet.
using SlotContents = std::optional<EncodedFrame>;

class FrameSlot {
public:
    FrameSlot() : contents_("frame slot", std::nullopt) {}
    base::NamedLock<SlotContents>& contents() { return contents_; }

    // Moves the frame out, leaving the slot empty; nothing when it is empty or its lock is poisoned.
    std::optional<EncodedFrame> take();

private:
    base::NamedLock<SlotContents> contents_;
};

// The consumer's wake-up: a notify keeps one wake-up for the next wait when nobody waits, and may come from a
// plain thread without a runtime.
class WakeHandle {
public:
    WakeHandle();
    void notify();
    // Ends at the next notify (at once when one is kept).
    boost::asio::awaitable<void> wait();
    // Takes a kept wake-up without waiting; false when there was none.
    bool try_take();

private:
    explicit WakeHandle(std::pair<base::async::Sender<bool>, base::async::Receiver<bool>> channel);
    base::async::Sender<bool> sender_;
    base::async::Receiver<bool> receiver_;
};

// One subscription's entry in the subscriber list; the shared parts are held by the subscription too.
struct SubscriberEntry {
    std::shared_ptr<FrameSlot> slot;
    std::shared_ptr<WakeHandle> wake;
    // Raised by the subscriber while it takes frames for a live video track. Only active subscribers' unsent
    // frames count as back pressure, keep their pending key frames and count as replaced.
    std::shared_ptr<std::atomic<bool>> active;
    std::uint64_t id = 0;
};

// The main picture's subscribers in subscription order.
inline base::NamedLock<std::vector<SubscriberEntry>> SUBSCRIBERS{"subscribers", {}};

// Raised each time the main picture's hand-off finds an active subscriber's previous frame unsent.
inline std::atomic<std::uint64_t> REPLACED_BEFORE_SEND{0};

// Stores `frame` under the key-frame rule; true when a pending frame was replaced or kept (the new frame is not
// a key frame and the slot was not empty).
bool replace_pending_frame(SlotContents& contents, EncodedFrame frame);

// The slot still holds a frame captured less than one second before `now`. A poisoned slot is not fresh.
bool subscriber_has_fresh_frame(FrameSlot& slot, Clock::time_point now);

// Hands one encoded frame to every subscriber (a copy each), or to the loop's own slot while there are none.
// True when an active subscriber's unsent frame was replaced or kept.
bool hand_off_main(EncodedFrame frame, FrameSlot& own_slot, WakeHandle& own_wake);

// Hands one encoded frame to a monitor stream's slot; the result of replace_pending_frame.
bool hand_off_single(FrameSlot& slot, WakeHandle& wake, EncodedFrame frame);

// What the picture loop must know of its consumers before it encodes.
struct BackPressure {
    bool busy = false;               // a consumer still holds a fresh frame
    bool all_pending_keys = false;   // every pending frame is a key frame
    bool consumer_holds_frame = false;  // some consumer's slot holds any frame (a slow-frame sign)
};

// Main mode: over the active subscribers (all subscribers for all_pending_keys; the loop's own slot while the
// list is empty, for consumer_holds_frame).
BackPressure main_back_pressure(FrameSlot& own_slot, Clock::time_point now);
// Monitor mode: the stream's own slot.
BackPressure single_back_pressure(FrameSlot& slot, Clock::time_point now);

}  // namespace quill::video
