// The screen list: device names, the sources' faults, dedupe, order, output matching, keys and labels, and the
// published screen state.

#include "platform/screens.hpp"
#include "platform/sim/world.hpp"
#include "video/screen_list.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quill::video {
namespace {

namespace sim = platform::sim;

TEST(DeviceName, ReadsToTheFirstZeroAndReplacesWhatIsNotUtf16) {
    struct Case {
        std::u16string units;
        std::string text;
    };
    const Case cases[] = {
        {u"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY1"},
        {std::u16string(u"AB\0CD", 5), "AB"},
        {u"", "Display"},
        {std::u16string(1, u'\0'), "Display"},
        {u"A\xD800" u"B", "A\xEF\xBF\xBD" "B"},  // unpaired high surrogate
        {u"\xDC00", "\xEF\xBF\xBD"},             // unpaired low surrogate
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},   // a pair
        // A full array without a zero: 32 units and no more, even when more follow in memory.
        {std::u16string(40, u'x'), std::string(32, 'x')},
    };
    for (const auto& c : cases) {
        std::array<char16_t, 40> buffer{};
        std::copy(c.units.begin(), c.units.end(), buffer.begin());
        const std::size_t length = std::max<std::size_t>(c.units.size(), 1);
        EXPECT_EQ(platform::utf16_to_string(std::span<const char16_t>(buffer.data(), length)), c.text);
    }
}

MonitorRecord monitor(const char* name, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    return MonitorRecord{name, x, y, w, h};
}
OutputRecord output(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t a, std::uint32_t o) {
    return OutputRecord{"out", x, y, w, h, a, o};
}

TEST(ScreenList, MirrorsMergeAndScreensAreOrderedByRowThenColumn) {
    const auto screens = build_screen_list(
        {monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080), monitor("\\\\.\\DISPLAY2", -1920, 0, 1920, 1080),
         monitor("\\\\.\\DISPLAY3", 0, 0, 1920, 1080), monitor("\\\\.\\DISPLAY4", 1920, 0, 1920, 1080),
         monitor("\\\\.\\DISPLAY5", 0, -1080, 1920, 1080), monitor("\\\\.\\DISPLAY6", 5, 5, 0, 100)},
        {});
    ASSERT_EQ(screens.size(), 4u);
    EXPECT_EQ(screens[0].label, "Screen 1 of 4 \u00B7 DISPLAY5");
    EXPECT_EQ(screens[1].label, "Screen 2 of 4 \u00B7 DISPLAY2");
    EXPECT_EQ(screens[2].label, "Screen 3 of 4 \u00B7 DISPLAY1");  // the mirror DISPLAY3 came later
    EXPECT_EQ(screens[3].label, "Screen 4 of 4 \u00B7 DISPLAY4");
    EXPECT_EQ(screens[1].key, "4294967295:4294967295:-1920,0,1920x1080");
    EXPECT_TRUE(screens[1].gdi_only);
}

TEST(ScreenList, MonitorsMatchOutputsExactlyOrAtADisplayScaling) {
    struct Case {
        MonitorRecord monitor;
        std::string key;
    };
    const Case cases[] = {
        {monitor("A", 0, 0, 1920, 1080), "0:1:0,0,1920x1080"},
        {monitor("A", 0, 0, 1536, 864), "0:1:0,0,1920x1080"},                        // 1.25 both ways
        {monitor("A", 0, 0, 1477, 831), "4294967295:4294967295:0,0,1477x831"},       // 1.3
        {monitor("A", 0, 0, 1536, 1080), "4294967295:4294967295:0,0,1536x1080"},     // 1.25 one way only
        {monitor("A", 10, 0, 1536, 864), "4294967295:4294967295:10,0,1536x864"},     // another corner
    };
    for (const auto& c : cases) {
        const auto screens = build_screen_list({c.monitor}, {output(0, 0, 1920, 1080, 0, 1)});
        ASSERT_EQ(screens.size(), 1u);
        EXPECT_EQ(screens[0].key, c.key) << c.monitor.width << "x" << c.monitor.height;
        EXPECT_EQ(screens[0].gdi_only, c.key.starts_with("4294967295"));
    }
    // An output serves one monitor only; the exact pass comes before the scaled one.
    const auto two = build_screen_list({monitor("A", 0, 0, 1536, 864), monitor("B", 0, 0, 1536, 864)},
                                       {output(0, 0, 1920, 1080, 0, 0)});
    ASSERT_EQ(two.size(), 1u);  // same rectangle: a mirror
    std::vector<bool> used;
    const std::vector<OutputRecord> outs{output(0, 0, 1920, 1080, 0, 0), output(0, 0, 1536, 864, 1, 0)};
    EXPECT_EQ(match_output_for_monitor(monitor("A", 0, 0, 1536, 864), outs, used), 1u);
    EXPECT_EQ(match_output_for_monitor(monitor("A", 0, 0, 1536, 864), outs, used), 0u);
    EXPECT_EQ(match_output_for_monitor(monitor("A", 0, 0, 1536, 864), outs, used), std::nullopt);
}

TEST(ScreenList, OutputsStandInWhenNoMonitorIsReported) {
    const auto screens =
        build_screen_list({monitor("A", 0, 0, 0, 0)}, {output(1920, 0, 1280, 1024, 0, 1), output(0, 0, 1920, 1080, 0, 0),
                                                        output(0, 0, 1920, 1080, 1, 0)});
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].key, "0:0:0,0,1920x1080");
    EXPECT_EQ(screens[1].key, "0:1:1920,0,1280x1024");
    EXPECT_EQ(screens[1].label, "Screen 2 of 2 \u00B7 out");
}

TEST(EnumerateScreens, TheDefaultComputerHasOneFullHdScreen) {
    const auto screens = enumerate_screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].key, "0:0:0,0,1920x1080");
    EXPECT_EQ(screens[0].label, "Screen 1 of 1 \u00B7 DISPLAY1");
    EXPECT_FALSE(screens[0].gdi_only);
}

TEST(EnumerateScreens, TheSourcesFaultsLeaveWhatCanStillBeCaptured) {
    {
        auto w = sim::world();
        auto& s = w->screens;
        s = sim::ScreenWorld{};
        // A software adapter whose output has the monitor's rectangle, then a detached output, then the real one.
        s.adapters.push_back(sim::SimAdapter{platform::DXGI_ADAPTER_SOFTWARE_FLAG, false,
                                             {sim::SimOutput{u"SW", {0, 0, 1920, 1080}, true, false}}});
        s.adapters.push_back(sim::SimAdapter{0, true,
                                             {sim::SimOutput{u"D", {0, 0, 1920, 1080}, false, false},
                                              sim::SimOutput{u"E", {0, 0, 1920, 1080}, true, true},
                                              sim::SimOutput{u"R", {1920, 0, 3840, 1080}, true, false}}});
        s.monitors = {
            sim::SimMonitor{u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, false},
            sim::SimMonitor{u"\\\\.\\DISPLAY2", {1920, 0, 3840, 1080}, false},
            sim::SimMonitor{u"\\\\.\\BROKEN", {0, 0, 800, 600}, true},      // GetMonitorInfoW fails
            sim::SimMonitor{u"\\\\.\\INVERTED", {100, 100, 50, 200}, false},  // right before left
            sim::SimMonitor{u"\\\\.\\HUGE", {-2147483647 - 1, 0, 2147483647, 10}, false},
        };
    }
    const auto screens = enumerate_screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].key, "4294967295:4294967295:0,0,1920x1080");  // only the software and detached outputs
    EXPECT_TRUE(screens[0].gdi_only);
    EXPECT_EQ(screens[1].key, "1:2:1920,0,1920x1080");
    EXPECT_EQ(screens[1].label, "Screen 2 of 2 \u00B7 DISPLAY2");

    sim::world()->screens.dxgi_fails = true;
    const auto without_dxgi = enumerate_screens();
    ASSERT_EQ(without_dxgi.size(), 2u);
    EXPECT_TRUE(without_dxgi[1].gdi_only);
    EXPECT_EQ(without_dxgi[1].key, "4294967295:4294967295:1920,0,1920x1080");

    sim::world()->screens = sim::ScreenWorld{};
    EXPECT_TRUE(enumerate_screens().empty());
}

TEST(ScreenStateRecord, PublishesAChangeOnceAndTheMessageFollowsTheVersion) {
    auto state = new_screen_state(-1);
    std::uint64_t seen = 0;
    EXPECT_EQ(screens_message(*state, seen), std::nullopt);  // nothing published yet

    publish_screen_state(*state, "Screen 1 of 2 \u00B7 \"A\"", 0, 2, false);
    publish_screen_state(*state, "Screen 1 of 2 \u00B7 \"A\"", 0, 2, false);
    EXPECT_EQ((*state->published().lock())->version, 1u);
    EXPECT_EQ(screens_message(*state, seen),
              "{\"t\":\"screens\",\"index\":0,\"count\":2,\"label\":\"Screen 1 of 2 \u00B7 \\\"A\\\"\",\"off\":false}");
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(screens_message(*state, seen), std::nullopt);

    publish_screen_state(*state, "Screens are off", 0, 0, true);
    EXPECT_EQ(screens_message(*state, seen),
              "{\"t\":\"screens\",\"index\":0,\"count\":0,\"label\":\"Screens are off\",\"off\":true}");
}

TEST(SimScreens, FramesMoveUnlessStillAndTheCursorIsScripted) {
    std::vector<std::uint8_t> a, b, c;
    sim::read_sim_frame(0, 0, 1920, 1080, a);
    sim::read_sim_frame(0, 0, 1920, 1080, b);
    ASSERT_EQ(a.size(), 4u * 1920 * 1080);
    EXPECT_NE(a, b);
    sim::world()->screens.still = true;
    sim::read_sim_frame(0, 0, 1920, 1080, a);
    sim::read_sim_frame(0, 0, 1920, 1080, c);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, b);  // still mode holds the last moving frame

    sim::move_sim_cursor(-5, 700);
    sim::set_sim_cursor_shape(sim::SimCursorShape::IBeam);
    EXPECT_EQ(sim::sim_cursor().shape, sim::SimCursorShape::IBeam);
    const auto at = platform::pointer_position();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, -5);
    EXPECT_EQ(at->y, 700);
    sim::world()->cursor.position_fails = true;
    EXPECT_FALSE(platform::pointer_position());
}

}  // namespace
}  // namespace quill::video
