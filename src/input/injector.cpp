#include "input/injector.hpp"

#include "base/utf.hpp"
#include "input/key_names.hpp"
#include "video/screen_list.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

namespace quill::input {
namespace {

using platform::InputRecord;

constexpr std::uint32_t ABSOLUTE_MOVE = platform::MOUSE_MOVE | platform::MOUSE_VIRTUALDESK | platform::MOUSE_ABSOLUTE;
constexpr double WHEEL_DELTA = 120;
constexpr double NOTCHES_PER_MESSAGE = 4;
constexpr double WHEEL_REMAINDER_MAX = 720;
constexpr std::int32_t WHEEL_THRESHOLD = 24;  // a fifth of a notch
constexpr std::uint32_t MAX_DELETES = 64;
constexpr std::size_t MAX_TYPED_CHARACTERS = 48;
constexpr std::uint16_t VK_BACK = 0x08;
constexpr std::uint16_t VK_TAB = 0x09;
constexpr std::uint16_t VK_RETURN = 0x0D;

// Stamps our own injection for the watch, then sends.
void send(InputLock& lock, std::span<const InputRecord> records) {
    lock.watch().note_own_injection();
    platform::send_input(records);
}

InputRecord mouse_record(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
    InputRecord r;
    r.kind = InputRecord::Kind::mouse;
    r.dx = dx;
    r.dy = dy;
    r.mouse_data = data;
    r.flags = flags;
    r.extra = OWN_INPUT_MARK;
    return r;
}

InputRecord key_record(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    InputRecord r;
    r.kind = InputRecord::Kind::keyboard;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    r.extra = OWN_INPUT_MARK;
    return r;
}

void send_one(InputLock& lock, const InputRecord& record) { send(lock, std::span<const InputRecord>(&record, 1)); }

// A wheel amount in notches, limited to 4 a message; a NaN turns nothing (it would stick in the remainder).
double wheel_units(double notches) {
    if (std::isnan(notches)) return 0;
    return std::clamp(notches, -NOTCHES_PER_MESSAGE, NOTCHES_PER_MESSAGE) * WHEEL_DELTA;
}

// Sends the whole turns of one remainder; what is under the threshold waits for the next message.
void turn_wheel(Injector& injector, double& remainder, std::uint32_t flags) {
    const std::int32_t n = saturate_to_i32(std::trunc(remainder));
    if (n < WHEEL_THRESHOLD && n > -WHEEL_THRESHOLD) return;
    remainder -= n;
    if (!injector.lock->may_inject()) return;
    send_one(*injector.lock, mouse_record(0, 0, static_cast<std::uint32_t>(n), flags));
}

void type_unicode(InputLock& lock, char32_t scalar) {
    if (!lock.may_inject()) return;
    std::u16string units;
    if (scalar > 0xFFFF) {
        const char32_t v = scalar - 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
        units.push_back(static_cast<char16_t>(scalar));
    }
    lock.watch().note_own_injection();
    for (char16_t unit : units) {
        const std::array<InputRecord, 2> stroke{
            key_record(0, unit, platform::KEY_UNICODE),
            key_record(0, unit, platform::KEY_UNICODE | platform::KEY_UP),
        };
        platform::send_input(stroke);
    }
}

void type_text(Injector& injector, const Text& text) {
    InputLock& lock = *injector.lock;
    for (std::uint32_t i = 0; i < std::min(text.del, MAX_DELETES); ++i) tap_key(lock, VK_BACK);
    std::size_t looked_at = 0;
    for (std::size_t pos = 0; pos < text.s.size() && looked_at < MAX_TYPED_CHARACTERS; ++looked_at) {
        const auto step = base::utf8_decode(text.s, pos);
        pos += step.length;
        const char32_t c = step.scalar;
        if (c == 9) {
            tap_key(lock, VK_TAB);
        } else if (c == 10 || c == 13) {
            tap_key(lock, VK_RETURN);
        } else if (c < 32 || (c >= 127 && c <= 159)) {
            continue;
        } else {
            type_unicode(lock, c);
        }
    }
}

void press_key(Injector& injector, const Key& key) {
    const auto code = key_code_for_name(key.code);
    if (!code) return;
    std::uint32_t flags = code->extended ? platform::KEY_EXTENDED : 0;
    if (!key.down) flags |= platform::KEY_UP;
    const HeldKey held{code->vk, code->extended};
    if (!key.down && injector.keys_down.contains(held)) {
        // The release of our own press goes out whatever the lock says, or the key stays down for everyone. The
        // lock is still asked, so that a person's input shows in the action's outcome.
        (void)injector.lock->may_inject();  // asked only so that a person's input shows in the outcome
        InputSourceScope release(InputSource::release);
        send_one(*injector.lock, key_record(code->vk, 0, flags));
        injector.keys_down.erase(held);
        return;
    }
    if (injector.lock->may_inject()) send_one(*injector.lock, key_record(code->vk, 0, flags));
    if (key.down) injector.keys_down.insert(held);
}

}  // namespace

std::int32_t saturate_to_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::uint32_t button_flag(std::uint8_t button, bool down) {
    if (button == 1) return down ? platform::MOUSE_MIDDLEDOWN : platform::MOUSE_MIDDLEUP;
    if (button == 2) return down ? platform::MOUSE_RIGHTDOWN : platform::MOUSE_RIGHTUP;
    return down ? platform::MOUSE_LEFTDOWN : platform::MOUSE_LEFTUP;
}

std::pair<std::int32_t, std::int32_t> absolute_point(state::AreaRect area, platform::VirtualDesktop desktop, double x,
                                                     double y) {
    // A NaN stays NaN through the clamp and lands on the area's edge.
    const double cx = std::clamp(x, 0.0, 1.0);
    const double cy = std::clamp(y, 0.0, 1.0);
    const double span_x = area.width < 2 ? 0.0 : static_cast<double>(area.width) - 1;
    const double span_y = area.height < 2 ? 0.0 : static_cast<double>(area.height) - 1;
    const std::int64_t px = std::int64_t{area.x} + saturate_to_i32(std::round(cx * span_x));
    const std::int64_t py = std::int64_t{area.y} + saturate_to_i32(std::round(cy * span_y));
    const std::int64_t ax = (px - desktop.x) * 65535 / std::max<std::int64_t>(std::int64_t{desktop.width} - 1, 1);
    const std::int64_t ay = (py - desktop.y) * 65535 / std::max<std::int64_t>(std::int64_t{desktop.height} - 1, 1);
    return {static_cast<std::int32_t>(std::clamp<std::int64_t>(ax, 0, 65535)),
            static_cast<std::int32_t>(std::clamp<std::int64_t>(ay, 0, 65535))};
}

Injector::Injector(std::shared_ptr<state::InputArea> area_, InputLock& lock_) : area(std::move(area_)), lock(&lock_) {}

Injector::Injector(Injector&& other) noexcept
    : area(std::move(other.area)),
      keys_down(std::exchange(other.keys_down, {})),
      buttons_down(std::exchange(other.buttons_down, {})),
      wheel_h(other.wheel_h),
      wheel_v(other.wheel_v),
      last_abs(other.last_abs),
      lock(other.lock) {}

Injector::~Injector() {
    if (!keys_down.empty() || !buttons_down.empty()) release_held_input(*this);
}

Injector new_injector(std::shared_ptr<state::InputArea> area, InputLock& lock) { return Injector(std::move(area), lock); }

SharedInjector share_injector(Injector injector) {
    return std::make_shared<base::NamedLock<Injector>>("injector", std::move(injector));
}

std::optional<state::AreaRect> first_screen_rect() {
    const auto screens = video::enumerate_screens();
    if (screens.empty()) return std::nullopt;
    const auto& first = screens.front();
    return state::AreaRect{first.x, first.y, first.width, first.height};
}

Injector injector_for_first_screen(const FirstScreen& first_screen, InputLock& lock) {
    const auto rect = first_screen ? first_screen() : std::nullopt;
    return Injector(state::new_input_area(rect.value_or(state::DEFAULT_INPUT_AREA)), lock);
}

void move_pointer_to(Injector& injector, double x, double y, bool with_button, std::uint32_t button_flags) {
    const state::AreaRect area = injector.area ? injector.area->read() : state::DEFAULT_INPUT_AREA;
    const auto point = absolute_point(area, platform::virtual_desktop(), x, y);
    if (!with_button && injector.last_abs == point) return;
    // A refused move still counts as the last position.
    injector.last_abs = point;
    if (!injector.lock->may_inject()) return;
    const std::uint32_t flags = ABSOLUTE_MOVE | (with_button ? button_flags : 0);
    send_one(*injector.lock, mouse_record(point.first, point.second, 0, flags));
}

void tap_key(InputLock& lock, std::uint16_t vk) {
    if (lock.may_inject()) send_one(lock, key_record(vk, 0, 0));
    if (lock.may_inject()) send_one(lock, key_record(vk, 0, platform::KEY_UP));
}

void inject_input(Injector& injector, const InputMsg& msg) {
    if (const auto* m = std::get_if<Move>(&msg)) {
        move_pointer_to(injector, m->x, m->y, false, 0);
    } else if (const auto* d = std::get_if<Down>(&msg)) {
        move_pointer_to(injector, d->x, d->y, true, button_flag(d->b, true));
        injector.buttons_down.insert(d->b);
    } else if (const auto* u = std::get_if<Up>(&msg)) {
        if (injector.buttons_down.contains(u->b)) {
            // As for keys: a refused release of our own press would leave the button down mid-click.
            (void)injector.lock->may_inject();  // asked only so that a person's input shows in the outcome
            InputSourceScope release(InputSource::release);
            move_pointer_to(injector, u->x, u->y, true, button_flag(u->b, false));
        } else {
            move_pointer_to(injector, u->x, u->y, true, button_flag(u->b, false));
        }
        injector.buttons_down.erase(u->b);
    } else if (const auto* w = std::get_if<Wheel>(&msg)) {
        move_pointer_to(injector, w->x, w->y, false, 0);
        injector.wheel_h = std::clamp(injector.wheel_h + wheel_units(w->dx), -WHEEL_REMAINDER_MAX, WHEEL_REMAINDER_MAX);
        injector.wheel_v = std::clamp(injector.wheel_v + wheel_units(w->dy), -WHEEL_REMAINDER_MAX, WHEEL_REMAINDER_MAX);
        turn_wheel(injector, injector.wheel_v, platform::MOUSE_WHEEL);
        turn_wheel(injector, injector.wheel_h, platform::MOUSE_HWHEEL);
    } else if (const auto* k = std::get_if<Key>(&msg)) {
        press_key(injector, *k);
    } else if (const auto* t = std::get_if<Text>(&msg)) {
        type_text(injector, *t);
    }
}

void release_held_input(Injector& injector) {
    InputSourceScope release(InputSource::release);
    InputLock& lock = *injector.lock;
    const auto keys = std::exchange(injector.keys_down, {});
    for (const HeldKey& key : keys) {
        if (!lock.may_inject()) continue;
        const std::uint32_t flags = platform::KEY_UP | (key.extended ? platform::KEY_EXTENDED : 0);
        send_one(lock, key_record(key.vk, 0, flags));
    }
    const auto buttons = std::exchange(injector.buttons_down, {});
    for (std::uint8_t button : buttons) {
        if (!lock.may_inject()) continue;
        send_one(lock, mouse_record(0, 0, 0, button_flag(button, false)));
    }
}

}  // namespace quill::input
