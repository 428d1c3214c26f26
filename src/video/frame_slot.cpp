#include "video/frame_slot.hpp"

namespace quill::video {
namespace {

bool fresh(const SlotContents& contents, Clock::time_point now) {
    return contents && now - contents->captured_at < std::chrono::seconds(1);
}

}  // namespace

std::optional<EncodedFrame> FrameSlot::take() {
    auto locked = contents_.lock();
    if (!locked) return std::nullopt;
    return std::exchange(**locked, std::nullopt);
}

WakeHandle::WakeHandle() : WakeHandle(base::async::make_channel<bool>(1)) {}

WakeHandle::WakeHandle(std::pair<base::async::Sender<bool>, base::async::Receiver<bool>> channel)
    : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

void WakeHandle::notify() { (void)sender_.try_send(true); }  // full: a wake-up is already kept

// A closed channel wakes the waiter the same.
boost::asio::awaitable<void> WakeHandle::wait() { (void)co_await receiver_.receive(); }

bool WakeHandle::try_take() { return receiver_.try_receive().has_value(); }

bool replace_pending_frame(SlotContents& contents, EncodedFrame frame) {
    if (!contents || frame.key_frame) {
        contents = std::move(frame);
        return false;
    }
    if (contents->key_frame) return true;  // the consumer still needs the key frame; the delta goes
    contents = std::move(frame);
    return true;
}

bool subscriber_has_fresh_frame(FrameSlot& slot, Clock::time_point now) {
    auto locked = slot.contents().lock();
    return locked && fresh(**locked, now);
}

bool hand_off_main(EncodedFrame frame, FrameSlot& own_slot, WakeHandle& own_wake) {
    auto list = SUBSCRIBERS.lock();
    if (!list || (*list)->empty()) {
        // Nobody subscribed (or the list is lost): the loop keeps the frame itself.
        {
            auto own = own_slot.contents().lock();
            if (own) **own = std::move(frame);
        }
        own_wake.notify();
        return false;
    }
    bool replaced = false;
    for (const auto& entry : **list) {
        {
            auto contents = entry.slot->contents().lock();
            if (contents) {
                SlotContents& slot = **contents;
                EncodedFrame copy = frame;
                if (entry.active->load() && slot) {
                    REPLACED_BEFORE_SEND.fetch_add(1);
                    if (!copy.key_frame) replaced = true;
                    if (copy.key_frame || !slot->key_frame) slot = std::move(copy);
                } else {
                    slot = std::move(copy);
                }
            }
        }
        entry.wake->notify();  // also after a poisoned slot: the consumer finds out itself
    }
    return replaced;
}

bool hand_off_single(FrameSlot& slot, WakeHandle& wake, EncodedFrame frame) {
    bool replaced = false;
    {
        auto contents = slot.contents().lock();
        if (contents) replaced = replace_pending_frame(**contents, std::move(frame));
    }
    wake.notify();
    return replaced;
}

BackPressure main_back_pressure(FrameSlot& own_slot, Clock::time_point now) {
    BackPressure pressure;
    bool list_empty = true;
    {
        auto list = SUBSCRIBERS.lock();
        if (list && !(*list)->empty()) {
            list_empty = false;
            pressure.all_pending_keys = true;
            for (const auto& entry : **list) {
                auto contents = entry.slot->contents().lock();
                const bool key_pending = contents && **contents && (**contents)->key_frame;
                if (!key_pending) pressure.all_pending_keys = false;
                if (!contents || !entry.active->load()) continue;
                if (fresh(**contents, now)) pressure.busy = true;
                if (**contents) pressure.consumer_holds_frame = true;
            }
        }
    }
    if (list_empty) {
        auto own = own_slot.contents().lock();
        pressure.consumer_holds_frame = own && (*own)->has_value();
    }
    return pressure;
}

BackPressure single_back_pressure(FrameSlot& slot, Clock::time_point now) {
    BackPressure pressure;
    auto contents = slot.contents().lock();
    if (!contents) return pressure;
    pressure.busy = fresh(**contents, now);
    pressure.all_pending_keys = **contents && (**contents)->key_frame;
    pressure.consumer_holds_frame = (*contents)->has_value();
    return pressure;
}

}  // namespace quill::video
