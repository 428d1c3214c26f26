// Window control on the simulated desktop: what the two window lists keep, the "win" request's parsing (with every
// kind of bad id and move field), its targets and actions, focus, the viewer's "wins" message, and that the
// program's own windows (its control banner) are never listed and never acted on.

#include "actions/program_windows.hpp"
#include "actions/window_control.hpp"
#include "platform/sim/capture_world.hpp"
#include "platform/sim/ui_world.hpp"
#include "platform/sim/world.hpp"
#include "shell/banner.hpp"
#include "video/window_stream.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace quill::actions {
namespace {

namespace sim = platform::sim;
using nlohmann::json;
using platform::WindowId;

std::string result_text(const auto& result) { return result ? std::string("ok") : result.error().message(); }

class WindowDesk : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset_world();
        sim::reset_capture_world();
        sim::reset_ui_world();
    }
    void TearDown() override {
        sim::reset_capture_world();
        sim::reset_ui_world();
    }

    // A plain program window, added below the others.
    static WindowId add(std::u16string title, platform::EdgeRect rect = {100, 100, 500, 400},
                        std::uint32_t process = 10) {
        sim::SimWindow w;
        w.title = std::move(title);
        w.rect = rect;
        w.process = process;
        return sim::add_sim_window(w, false);
    }
    static sim::SimWindow window(WindowId id) {
        auto w = sim::capture_world();
        for (const auto& s : w->windows)
            if (s.id == id) return s;
        return {};
    }
    template <class F>
    static void change(WindowId id, F f) {
        auto w = sim::capture_world();
        for (auto& s : w->windows)
            if (s.id == id) f(s);
    }
};

std::vector<std::string> titles(const std::vector<WindowInfo>& list) {
    std::vector<std::string> out;
    for (const auto& w : list) out.push_back(w.title);
    return out;
}

std::vector<std::string> titles(const std::vector<ProgramWindow>& list) {
    std::vector<std::string> out;
    for (const auto& w : list) out.push_back(w.title);
    return out;
}

sim::SimWindow titled(std::u16string title) {
    sim::SimWindow w;
    w.title = std::move(title);
    w.process = 10;
    return w;
}

template <class F>
sim::SimWindow titled(std::u16string title, F f) {
    auto w = titled(std::move(title));
    f(w);
    return w;
}

TEST_F(WindowDesk, TheListsKeepVisibleUncloakedTitledWindowsOfOtherProgramsByStyle) {
    const WindowId shell = sim::add_sim_window(titled(u"Program Manager"), false);
    sim::capture_world()->shell_window = shell;
    const std::vector<sim::SimWindow> windows = {
        titled(u"  Notes  "),
        titled(u"hidden", [](auto& w) { w.visible = false; }),
        titled(u"tool", [](auto& w) { w.tool_window = true; }),
        titled(u"tool app", [](auto& w) { w.tool_window = true; w.app_window = true; }),
        titled(u"no activate", [](auto& w) { w.no_activate = true; }),
        titled(u"owned", [](auto& w) { w.owner = 5; }),
        titled(u"owned app", [](auto& w) { w.owner = 5; w.app_window = true; }),
        titled(u"cloaked", [](auto& w) { w.cloaked = true; }),
        titled(u" \u3000\t"),
        titled(u""),
        titled(u"mine", [](auto& w) { w.process = sim::SIM_OWN_PROCESS; }),
        titled(u"narrow", [](auto& w) { w.rect = {0, 0, 15, 100}; }),
        titled(u"A" + std::u16string(85, u'b')),
    };
    for (const auto& w : windows) sim::add_sim_window(w, false);
    const std::string long_title = "A" + std::string(79, 'b');
    EXPECT_EQ(titles(list_windows()),
              (std::vector<std::string>{"Notes", "tool app", "owned app", "narrow", long_title}));
    EXPECT_EQ(titles(list_program_windows()), (std::vector<std::string>{"Notes", "tool app", "owned app", long_title}));

    // Forty at most, in enumeration order.
    for (int i = 0; i < 45; ++i) sim::add_sim_window(titled(u"more"), false);
    EXPECT_EQ(list_windows().size(), 40u);
    EXPECT_EQ(list_program_windows().size(), 40u);
    // An enumeration that fails keeps what it had.
    sim::capture_world()->enumeration_fails_after = 3;
    EXPECT_EQ(titles(list_windows()), (std::vector<std::string>{"Notes"}));
}

TEST_F(WindowDesk, AListedWindowCarriesItsProcessPlaceAndFocus) {
    sim::world()->screens = sim::two_screen_world();
    {
        auto w = sim::world();
        w->screens.monitors.clear();
        w->screens.adapters.clear();
        sim::add_sim_screen(w->screens, u"\\\\.\\DISPLAY1", -1280, 100, 1280, 1024);
    }
    const WindowId a = sim::add_sim_window(titled(u"Editor", [](auto& w) { w.rect = {-1000, 150, -500, 550}; w.process = 77; }), false);
    const WindowId b = sim::add_sim_window(titled(u"Other", [](auto& w) { w.process = 78; }), false);
    {
        auto w = sim::capture_world();
        w->process_paths[77] = u"C:\\Program Files\\Edit\\" + std::u16string(60, u'e') + u".exe";
        w->process_paths[78] = u"C:/tools/other.exe";
    }
    sim::with_ui_world([&](sim::UiWorld& u) { u.foreground = b; });
    const auto list = list_windows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (WindowInfo{static_cast<std::int64_t>(a), "Editor", std::string(48, 'e'), 280, 50, 500, 400, false}));
    EXPECT_EQ(list[1].process, "other.exe");
    EXPECT_TRUE(list[1].focused);
    EXPECT_EQ(process_name_of(0), "");
    EXPECT_EQ(process_name_of(99), "") << "a process that cannot be opened";
    EXPECT_EQ(window_items_json({list[1]}),
              json::parse(R"([{"f":1,"h":300,"id":")" + std::to_string(b) +
                          R"(","p":"other.exe","t":"Other","w":400,"x":1380,"y":0}])"));
}

TEST(WinParse, OpIdTitleAndMoveFieldsAreCheckedInOrder) {
    const std::string ops = "win action must be focus, min, max, restore, or move. There is no launch action. Allow "
                            "programs stays off unless it is turned on at http://127.0.0.1:18740.";
    const std::string pass_id = "Pass id from GET /windows, or title as a substring of the window name.";
    const std::string long_title = "title is longer than 80 characters. Use a shorter substring, or pass id from GET /windows.";
    const std::string range = R"(move needs x, y, w, h in pixels of the first screen. w and h are 16 to 7680. Example: {"id":"123","x":10,"y":10,"w":800,"h":600}.)";
    const auto integer = [](const std::string& key) { return "move " + key + " must be an integer pixel."; };
    struct Case {
        std::string op;
        std::string params;
        std::string want;  // "id=N", "title", or the error
    };
    const std::vector<Case> cases = {
        {"Focus", R"({"id":1})", ops},
        {"launch", R"({"id":1})", ops},
        {"min", R"({"id":123})", "id=123"},
        {"min", R"({"id":"+123"})", "id=123"},
        {"min", R"({"id":"-9223372036854775808"})", "id=-9223372036854775808"},
        {"min", R"({"id":9223372036854775807})", "id=9223372036854775807"},
        {"min", R"({"id":"9223372036854775808"})", pass_id},
        {"min", R"({"id":9223372036854775808})", pass_id},
        {"min", R"({"id":"12a"})", pass_id},
        {"min", R"({"id":12.5})", pass_id},
        {"min", R"({"id":" 12"})", pass_id},
        {"min", R"({"id":"1 2"})", pass_id},
        {"min", R"({"id":"+"})", pass_id},
        {"min", R"({"id":"-"})", pass_id},
        {"min", R"({"id":"+-1"})", pass_id},
        {"min", R"({"id":""})", pass_id},
        {"min", R"({"id":true})", pass_id},
        {"min", R"({"id":[1]})", pass_id},
        {"min", R"({"id":null})", pass_id},
        {"min", R"({"title":"  "})", pass_id},
        {"min", R"({"title":5})", pass_id},
        {"min", R"({"title":" note "})", "title"},
        {"min", R"({"id":1,"title":")" + std::string(81, 'x') + R"("})", long_title},
        {"min", R"({"title":")" + std::string(80, 'x') + R"("})", "title"},
        {"min", "[]", pass_id},
        {"move", R"({"id":1,"x":10,"y":10,"w":800})", R"(move needs h. Example: {"id":"123","x":10,"y":10,"w":800,"h":600}.)"},
        {"move", R"({"id":1,"x":10.5,"y":10,"w":800,"h":600})", integer("x")},
        {"move", R"({"id":1,"x":"10","y":"-10","w":"+800","h":600})", "id=1"},
        {"move", R"({"id":1,"x":"10.5","y":10,"w":800,"h":600})", integer("x")},
        {"move", R"({"id":1,"x":10,"y":1e3,"w":800,"h":600})", integer("y")},
        {"move", R"({"id":1,"x":10,"y":10,"w":null,"h":600})", integer("w")},
        {"move", R"({"id":1,"x":10,"y":10,"w":800,"h":99999999999999999999})", integer("h")},
        {"move", R"({"id":1,"x":10,"y":10,"w":800,"h":9223372036854775807})", range},
        {"move", R"({"id":1,"x":-7680,"y":-4320,"w":16,"h":4320})", "id=1"},
        {"move", R"({"id":1,"x":-7681,"y":0,"w":16,"h":16})", range},
        {"move", R"({"id":1,"x":0,"y":4321,"w":16,"h":16})", range},
        {"move", R"({"id":1,"x":0,"y":0,"w":15,"h":16})", range},
        {"move", R"({"id":1,"x":0,"y":0,"w":7680,"h":4321})", range},
    };
    for (const auto& c : cases) {
        auto got = parse_win_action(c.op, json::parse(c.params));
        std::string text;
        if (!got) {
            text = got.error().message();
        } else if (got->id) {
            text = "id=" + std::to_string(*got->id);
        } else {
            text = "title";
        }
        EXPECT_EQ(text, c.want) << c.op << " " << c.params;
    }
    auto moved = parse_win_action("move", json::parse(R"({"title":"x","x":"+10","y":-20,"w":800,"h":600})"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, (WinAction{std::nullopt, "x", WinOp::move, 10, -20, 800, 600}));
}

TEST_F(WindowDesk, WinActsOnItsTargetByIdOrByTitle) {
    const WindowId a = sim::add_sim_window(titled(u"Notes 1"), false);
    const WindowId b = sim::add_sim_window(titled(u"notes 2"), false);
    const WindowId narrow = sim::add_sim_window(titled(u"Ruler", [](auto& w) { w.rect = {0, 0, 15, 100}; }), false);
    const auto run = [](WinOp op, std::optional<std::int64_t> id, std::string title, std::int32_t x = 0,
                        std::int32_t y = 0, std::int32_t w = 0, std::int32_t h = 0) {
        return result_text(run_window_action(WinAction{id, std::move(title), op, x, y, w, h}));
    };
    EXPECT_EQ(run(WinOp::max, std::nullopt, "NOTE"), "ok");
    EXPECT_EQ(window(a).done, (std::vector<std::string>{"show_maximized"}));
    EXPECT_EQ(run(WinOp::min, std::nullopt, "nothing like it"),
              "No window title contains that text. Call GET /windows and pass id or a shorter title.");
    EXPECT_EQ(run(WinOp::min, static_cast<std::int64_t>(b), "Notes 1"), "ok") << "an id wins over a title";
    EXPECT_EQ(window(b).done, (std::vector<std::string>{"minimize"}));
    EXPECT_EQ(window(a).done, (std::vector<std::string>{"show_maximized"}));
    EXPECT_EQ(run(WinOp::min, 0, ""), std::string(NOT_A_WINDOW));
    EXPECT_EQ(run(WinOp::min, 999999, ""), std::string(NOT_A_WINDOW));

    // A narrow window is no program window: focus leaves it, the other actions work on it.
    EXPECT_EQ(run(WinOp::focus, static_cast<std::int64_t>(narrow), ""), "ok");
    EXPECT_TRUE(window(narrow).done.empty());
    EXPECT_EQ(run(WinOp::restore, static_cast<std::int64_t>(narrow), ""), "ok");
    EXPECT_EQ(window(narrow).done, (std::vector<std::string>{"restore"}));

    // Four matches: only focus may choose, and it takes the foreground one.
    sim::add_sim_window(titled(u"Notes 3"), false);
    const WindowId d = sim::add_sim_window(titled(u"Notes 4"), false);
    EXPECT_EQ(run(WinOp::min, std::nullopt, "notes"),
              "title matches 4 windows. Pass id from GET /windows so the right one is used.");
    sim::with_ui_world([&](sim::UiWorld& u) { u.foreground = d; });
    EXPECT_EQ(run(WinOp::focus, std::nullopt, "notes"), "ok");
    EXPECT_TRUE(sim::capture_world()->thread_attachments.empty()) << "the foreground window is left as it is";

    // A minimised window is restored, then placed relative to the first screen's corner.
    change(b, [](sim::SimWindow& s) { s.minimised = true; });
    EXPECT_EQ(run(WinOp::move, static_cast<std::int64_t>(b), "", -10, 20, 800, 600), "ok");
    EXPECT_EQ(window(b).done, (std::vector<std::string>{"minimize", "restore", "place -10,20,800,600"}));
    sim::capture_world()->place_fails_with = 1400;
    EXPECT_EQ(run(WinOp::move, static_cast<std::int64_t>(b), "", 0, 0, 800, 600),
              "That window could not be moved. Call GET /windows and try the id again.");
    sim::capture_world()->place_fails_with = 0;
    EXPECT_EQ(run(WinOp::move, static_cast<std::int64_t>(b), "", 0, 0, 800, 600), "ok")
        << "a failure without an error code is not reported";
}

TEST_F(WindowDesk, FocusRestoresAndBringsAProgramWindowForwardAttachedToTheForegroundThread) {
    const WindowId front = sim::add_sim_window(titled(u"Front", [](auto& w) { w.thread = 31; }), false);
    const WindowId back = sim::add_sim_window(titled(u"Back", [](auto& w) { w.minimised = true; }), false);
    sim::with_ui_world([&](sim::UiWorld& u) { u.foreground = front; });
    focus_window(back);
    EXPECT_EQ(window(back).done, (std::vector<std::string>{"restore", "front"}));
    const std::string mine = std::to_string(platform::current_ui_thread());
    EXPECT_EQ(sim::capture_world()->thread_attachments,
              (std::vector<std::string>{"attach " + mine + " 31", "detach " + mine + " 31"}));
    EXPECT_TRUE(wait_probe_window(" BAC "));
    EXPECT_FALSE(wait_probe_window("  "));
    EXPECT_FALSE(wait_probe_window("nothing"));
}

TEST_F(WindowDesk, WinsMessagesComeOnlyWhenTheListChanges) {
    std::uint64_t last = 0;
    EXPECT_EQ(wins_message(last), R"({"t":"wins","items":[]})");
    EXPECT_EQ(wins_message(last), std::nullopt);
    const WindowId a = sim::add_sim_window(titled(u"Say \"hi\"\u00e9"), false);
    EXPECT_EQ(wins_message(last), R"({"t":"wins","items":[{"id":)" + std::to_string(a) + R"(,"title":"Say \"hi\"é"}]})");
    EXPECT_EQ(wins_message(last), std::nullopt);
    EXPECT_TRUE(is_program_window(a));
    EXPECT_FALSE(is_program_window(0));
    change(a, [](sim::SimWindow& s) { s.exists = false; });
    EXPECT_FALSE(is_program_window(a));
    // The window picture asks through the registered check.
    register_program_window_check();
    EXPECT_FALSE(video::is_program_window(a));
}

TEST_F(WindowDesk, TheProgramsOwnBannerIsNeverListedAndNeverATarget) {
    sim::add_sim_window(titled(u"Notes"), false);
    shell::ACTIVE_CONTROLS.fetch_add(1);
    shell::show_control_banner();
    WindowId banner = 0;
    for (int i = 0; i < 1000 && banner == 0; ++i) {
        banner = shell::BANNER_WINDOW.load();
        if (banner == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(banner, 0u);
    EXPECT_EQ(titles(list_windows()), (std::vector<std::string>{"Notes"}));
    EXPECT_EQ(titles(list_program_windows()), (std::vector<std::string>{"Notes"}));
    for (const WinOp op : {WinOp::focus, WinOp::min, WinOp::max, WinOp::restore, WinOp::move}) {
        EXPECT_EQ(result_text(run_window_action(WinAction{static_cast<std::int64_t>(banner), "", op, 5000, 4000, 16, 16})),
                  std::string(NOT_A_WINDOW));
    }
    EXPECT_TRUE(sim::capture_world()->other_window_actions.empty()) << "nothing was done to the banner";
    shell::reset_control_banner();
}

}  // namespace
}  // namespace quill::actions
