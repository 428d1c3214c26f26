// The injector on the simulated desktop: where pointer fractions land, what reaches SendInput for each message,
// and what an injector that goes releases.

#include "input/injector.hpp"

#include "platform/sim/input_world.hpp"
#include "platform/sim/screen_world.hpp"
#include "platform/sim/world.hpp"

#include "watched_desktop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quill::input {
namespace {

namespace sim = platform::sim;
using platform::InputRecord;

using test::sent;
void forget_sent() { sim::input_world()->sent.clear(); }

InputRecord key_up(std::uint16_t vk, bool extended) {
    InputRecord r;
    r.kind = InputRecord::Kind::keyboard;
    r.vk = vk;
    r.flags = platform::KEY_UP | (extended ? platform::KEY_EXTENDED : 0);
    r.extra = OWN_INPUT_MARK;
    return r;
}

class InjectorTest : public testing::Test {
protected:
    test::WatchedDesktop desk{false};
    InputSourceScope viewer{InputSource::viewer};
};

TEST(InjectorArithmetic, FractionsLandOnTheVirtualDesktop) {
    struct Case {
        state::AreaRect area;
        platform::VirtualDesktop desktop;
        double x, y;
        std::int32_t ax, ay;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0.5, 0.5, 32784, 32797},  // 959.5 and 539.5 round away from 0
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, 1, 65535, 65535},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, -3, 0, 0, 0},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 7, 0, 65535, 0},
        {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, nan, nan, 0, 0},
        {{100, 0, 1, 1080}, {0, 0, 1920, 1080}, 0.9, 0, 3415, 0},  // width 1: always the left edge
        {{-100, -50, 50, 50}, {0, 0, 1920, 1080}, 0.5, 0.5, 0, 0},   // left of the desktop's origin
        {{0, 0, 1920, 1080}, {-1920, 0, 3840, 1080}, 0, 0, 32776, 0},  // a second screen on the left
        {{0, 0, 1920, 1080}, {0, 0, 1, 1}, 0.5, 0.5, 65535, 65535},     // a degenerate desktop divides by 1
    };
    for (const auto& c : cases) {
        const auto [ax, ay] = absolute_point(c.area, c.desktop, c.x, c.y);
        EXPECT_EQ(ax, c.ax) << c.x << " on " << c.area.x << "," << c.area.width;
        EXPECT_EQ(ay, c.ay) << c.y << " on " << c.area.y << "," << c.area.height;
    }
}

TEST(InjectorArithmetic, FloatToIntegerSaturatesAndNaNIsZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::int32_t>> cases = {
        {std::numeric_limits<double>::quiet_NaN(), 0}, {inf, 2147483647}, {-inf, -2147483647 - 1},
        {1e300, 2147483647},  {-1e300, -2147483647 - 1}, {2147483647.9, 2147483647},
        {-2.9, -2},           {29.99, 29},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(saturate_to_i32(in), out) << in;
}

TEST_F(InjectorTest, MovesAreAbsoluteMarkedAndNotRepeatedButPressesAlwaysGo) {
    Injector injector = new_injector(state::new_input_area(), desk.lock);
    inject_input(injector, Move{0.5, 0.5});
    inject_input(injector, Move{0.5, 0.5});
    inject_input(injector, Down{0.5, 0.5, 0});
    auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, InputRecord::Kind::mouse);
    EXPECT_EQ(records[0].dx, 32784);
    EXPECT_EQ(records[0].dy, 32797);
    EXPECT_EQ(records[0].flags, 0xC001u);
    EXPECT_EQ(records[0].mouse_data, 0u);
    EXPECT_EQ(records[0].time, 0u);
    EXPECT_EQ(records[0].extra, OWN_INPUT_MARK);
    EXPECT_EQ(records[1].flags, 0xC001u | platform::MOUSE_LEFTDOWN);
    EXPECT_EQ(sim::sim_cursor().x, 960);
    EXPECT_EQ(sim::sim_cursor().y, 540);
    EXPECT_NE(desk.watch.own_tick(), 0u);
}

TEST_F(InjectorTest, ARefusedMoveStillCountsAsTheLastPosition) {
    Injector injector = new_injector(state::new_input_area(), desk.lock);
    {
        InputSourceScope nobody(InputSource::none);
        inject_input(injector, Move{0.25, 0.25});
    }
    inject_input(injector, Move{0.25, 0.25});
    EXPECT_TRUE(sent().empty());
}

TEST_F(InjectorTest, WheelTurnsWholeFifthsOfANotchAndKeepsTheRest) {
    struct Case {
        std::vector<Wheel> messages;
        std::vector<std::pair<std::uint32_t, std::int32_t>> sent;  // flags, mouse data
    };
    const std::vector<Case> cases = {
        {{{0.5, 0.5, 0.125, 0}}, {}},
        {{{0.5, 0.5, 0.125, 0}, {0.5, 0.5, 0.125, 0}}, {{platform::MOUSE_WHEEL, 30}}},
        {{{0.5, 0.5, 10, 0}}, {{platform::MOUSE_WHEEL, 480}}},
        {{{0.5, 0.5, -0.25, 0}}, {{platform::MOUSE_WHEEL, -30}}},
        {{{0.5, 0.5, 1, -1}}, {{platform::MOUSE_WHEEL, 120}, {platform::MOUSE_HWHEEL, -120}}},
    };
    for (const auto& c : cases) {
        forget_sent();
        Injector injector = new_injector(state::new_input_area(), desk.lock);
        injector.last_abs = std::pair{32784, 32797};  // the pointer is already there
        for (const auto& m : c.messages) inject_input(injector, m);
        std::vector<std::pair<std::uint32_t, std::int32_t>> got;
        for (const auto& r : sent()) got.emplace_back(r.flags, static_cast<std::int32_t>(r.mouse_data));
        EXPECT_EQ(got, c.sent) << c.messages.front().dy;
    }
}

TEST_F(InjectorTest, KeysByNameAreHeldUntilReleasedAndUnknownNamesSendNothing) {
    {
        Injector injector = new_injector(state::new_input_area(), desk.lock);
        inject_input(injector, Key{"KeyQ", true});
        inject_input(injector, Key{"NoSuchKey", true});
        EXPECT_EQ(sent().size(), 1u);
    }
    auto records = sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].vk, 0x51);
    EXPECT_EQ(records[0].flags, 0u);
    EXPECT_EQ(records[1], key_up(0x51, false));
    EXPECT_FALSE(sim::key_held(0x51, false));
}

// A key that went down with the extended flag goes up with it: a right Control, an AltGr or the keypad's Enter
// released without it stays down on Windows.
TEST_F(InjectorTest, ReleaseOnDropUsesTheFlagEachKeyWentDownWith) {
    {
        Injector injector = new_injector(state::new_input_area(), desk.lock);
        inject_input(injector, Key{"ControlRight", true});
        inject_input(injector, Key{"AltRight", true});
        inject_input(injector, Key{"Enter", true});
        inject_input(injector, Key{"NumpadEnter", true});
        EXPECT_TRUE(sim::key_held(0xA3, true));
        EXPECT_TRUE(sim::key_held(0x0D, true));
        EXPECT_TRUE(sim::key_held(0x0D, false));
        forget_sent();
    }
    auto released = sent();
    EXPECT_EQ(released.size(), 4u);
    EXPECT_NE(std::find(released.begin(), released.end(), key_up(0xA3, true)), released.end());
    EXPECT_NE(std::find(released.begin(), released.end(), key_up(0x0D, true)), released.end());
    EXPECT_NE(std::find(released.begin(), released.end(), key_up(0x0D, false)), released.end());
    EXPECT_TRUE(sim::input_world()->keys_down.empty());
}

TEST_F(InjectorTest, ButtonsOtherThanMiddleAndRightAreTheLeftAndAreReleasedOnDrop) {
    {
        Injector injector = new_injector(state::new_input_area(), desk.lock);
        inject_input(injector, Down{0.1, 0.1, 7});
        inject_input(injector, Down{0.1, 0.1, 2});
        EXPECT_EQ(injector.buttons_down, (std::set<std::uint8_t>{2, 7}));
        inject_input(injector, Up{0.1, 0.1, 7});
        EXPECT_EQ(injector.buttons_down, (std::set<std::uint8_t>{2}));
    }
    auto records = sent();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].flags & 0xFFu, platform::MOUSE_MOVE | platform::MOUSE_LEFTDOWN);
    EXPECT_EQ(records[2].flags & 0xFFu, platform::MOUSE_MOVE | platform::MOUSE_LEFTUP);
    // The drop's release: the button's flag only, no move.
    EXPECT_EQ(records[3].flags, platform::MOUSE_RIGHTUP);
    EXPECT_EQ(sim::input_world()->buttons_down, 0u);
}

TEST_F(InjectorTest, TextIsTypedAsUnicodeStrokesWithTabsEntersAndLimits) {
    Injector injector = new_injector(state::new_input_area(), desk.lock);
    struct Case {
        Text text;
        std::size_t backspaces;
        std::size_t enters;
        std::u16string typed;
    };
    const std::vector<Case> cases = {
        {{"", 100}, 64, 0, u""},
        {{std::string(60, 'x'), 0}, 0, 0, std::u16string(48, u'x')},
        {{"a\r\nb", 0}, 0, 2, u"ab"},
        {{"\xC3\xA9", 0}, 0, 0, u"\u00e9"},
        {{"\xF0\x9F\x98\x80", 0}, 0, 0, u"\xD83D\xDE00"},  // high surrogate first
        {{"\x01\x7F\xC2\x80z", 1}, 1, 0, u"z"},            // controls skipped
    };
    for (const auto& c : cases) {
        forget_sent();
        sim::input_world()->typed.clear();
        inject_input(injector, c.text);
        std::size_t backspaces = 0, enters = 0, strokes = 0;
        for (const auto& r : sent()) {
            if (r.flags & platform::KEY_UNICODE) {
                ++strokes;
                continue;
            }
            if (r.flags & platform::KEY_UP) continue;
            backspaces += r.vk == 0x08;
            enters += r.vk == 0x0D;
        }
        EXPECT_EQ(backspaces, c.backspaces) << c.text.s;
        EXPECT_EQ(enters, c.enters) << c.text.s;
        EXPECT_EQ(strokes, 2 * c.typed.size()) << c.text.s;
        EXPECT_EQ(sim::input_world()->typed, c.typed) << c.text.s;
    }
    EXPECT_TRUE(injector.keys_down.empty());
}

// Two simulated screens, the second left of the first: the virtual desktop spans both, and a point on the second
// screen's area lands on that screen's pixel.
TEST_F(InjectorTest, MovesLandOnTheSimulatedScreensVirtualDesktop) {
    sim::add_sim_screen(sim::world()->screens, u"\\\\.\\DISPLAY2", -1280, 100, 1280, 800);
    EXPECT_EQ(platform::virtual_desktop(), (platform::VirtualDesktop{-1280, 0, 3200, 1080}));
    Injector injector = new_injector(state::new_input_area(state::AreaRect{-1280, 100, 1280, 800}), desk.lock);
    inject_input(injector, Move{0.5, 0.25});
    // 640 and 200 from the area's corner, to within the rounding of 0..65535.
    EXPECT_NEAR(sim::sim_cursor().x, -1280 + 640, 1);
    EXPECT_NEAR(sim::sim_cursor().y, 100 + 200, 1);
}

TEST_F(InjectorTest, FirstScreenInjectorTakesTheFirstScreenOrTheDefault) {
    Injector listed = injector_for_first_screen(first_screen_rect, desk.lock);
    EXPECT_EQ(listed.area->read(), (state::AreaRect{0, 0, 1920, 1080}));
    Injector on_screen = injector_for_first_screen([] { return std::optional(state::AreaRect{1920, 0, 1280, 800}); },
                                                   desk.lock);
    EXPECT_EQ(on_screen.area->read(), (state::AreaRect{1920, 0, 1280, 800}));
    Injector without = injector_for_first_screen([] { return std::optional<state::AreaRect>(); }, desk.lock);
    EXPECT_EQ(without.area->read(), state::DEFAULT_INPUT_AREA);
}

}  // namespace
}  // namespace quill::input
