#pragma once
// The injector: one input message into Windows input through SendInput, for one user of input (a viewer session,
// the program door, one website action). It maps pointer fractions onto its area of the virtual desktop, drops a
// plain move to the point it already sent, keeps wheel turns under a fifth of a notch for the next message, and
// remembers the keys and buttons it holds so that it releases them all when it goes. Every record carries
// OWN_INPUT_MARK and first asks the input lock's may_inject.

#include "base/named_lock.hpp"
#include "input/input_lock.hpp"
#include "input/input_msg.hpp"
#include "platform/input.hpp"
#include "state/input_area.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace quill::input {

// A key held through an injector, with the extended flag it went down with: released with the same flag, or
// Windows keeps a right Control or AltGr down ("Enter" and "NumpadEnter" share a virtual key).
struct HeldKey {
    std::uint16_t vk = 0;
    bool extended = false;
    friend auto operator<=>(const HeldKey&, const HeldKey&) = default;
};

class Injector {
public:
    Injector(std::shared_ptr<state::InputArea> area, InputLock& lock);
    Injector(Injector&& other) noexcept;
    Injector& operator=(Injector&&) = delete;
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;
    // Releases what is still held.
    ~Injector();

    std::shared_ptr<state::InputArea> area;
    std::set<HeldKey> keys_down;
    std::set<std::uint8_t> buttons_down;  // as the messages gave them
    double wheel_h = 0;                   // remainders in wheel units (120 a notch), within -720..720
    double wheel_v = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> last_abs;  // 0..65535 each
    InputLock* lock;
};

Injector new_injector(std::shared_ptr<state::InputArea> area, InputLock& lock);

// An injector behind a mutex, shared by reference count: a session and its input thread, or the door's agents.
using SharedInjector = std::shared_ptr<base::NamedLock<Injector>>;
SharedInjector share_injector(Injector injector);

// The first screen's rectangle, or nothing when there is no screen.
using FirstScreen = std::function<std::optional<state::AreaRect>()>;
// The first entry of the screen list. Blocks on the system's display calls: for blocking workers.
std::optional<state::AreaRect> first_screen_rect();
// An injector over a new area on the first screen (0, 0, 1920, 1080 without one): the website's actions.
Injector injector_for_first_screen(const FirstScreen& first_screen, InputLock& lock);

void inject_input(Injector& injector, const InputMsg& msg);
// One absolute move over the virtual desktop (with a button's flags, a press or release there).
void move_pointer_to(Injector& injector, double x, double y, bool with_button, std::uint32_t button_flags);
// A key-down and a key-up without the extended flag, each asking may_inject.
void tap_key(InputLock& lock, std::uint16_t vk);
// Releases every key (with its own extended flag) and button the injector holds, as release input.
void release_held_input(Injector& injector);

// The button's press or release flag: 1 middle, 2 right, any other number left.
std::uint32_t button_flag(std::uint8_t button, bool down);

// Where fractions (x, y) of the area land in SendInput's absolute coordinates over the virtual desktop.
std::pair<std::int32_t, std::int32_t> absolute_point(state::AreaRect area, platform::VirtualDesktop desktop, double x,
                                                     double y);

// A double to a signed 32-bit integer, saturating, NaN as 0: never the undefined cast.
std::int32_t saturate_to_i32(double value);

}  // namespace quill::input
