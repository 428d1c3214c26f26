// The UI tree on scripted simulated trees: query parsing, what a listing keeps and how it prints, the stored
// listing's lifetime, one walk's bound in time, and the element actions through input's locked operations.

#include "actions/element_actions.hpp"
#include "actions/ui_tree.hpp"
#include "input/injector.hpp"
#include "input/locked_actions.hpp"
#include "platform/sim/ui_world.hpp"

#include "watched_desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace quill::actions {
namespace {

namespace sim = platform::sim;
using std::chrono::milliseconds;

constexpr std::uintptr_t WINDOW = 0x1234;

std::string error_of(const base::Result<UiQuery>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(UiQueryParse, EachParameterHasItsSentenceAndItsDefaults) {
    const std::string scope = "scope is fg or all. fg is the focused window and is the cheap call.";
    const std::string depth_syntax = "depth is a number from 1 to 6.";
    const std::string depth_range = "depth is a number from 1 to 6. Start with depth=3.";
    const std::string role = "role is button, edit, text, window, document, checkbox, radio, link, item, menu, image, "
                             "combo, slider, or tab.";
    const std::string max_syntax = "max is a number from 1 to 120.";
    const std::string max_range = "max is a number from 1 to 120. The walk stops at max.";
    struct Case {
        std::string scope, depth, role, q, max, error;
    };
    const std::vector<Case> cases = {
        {"FG", "", "", "", "", scope},
        {" fg", "", "", "", "", scope},
        {"fg", "+3", "", "", "", "ok"},
        {"fg", " 3", "", "", "", depth_syntax},
        {"fg", "-1", "", "", "", depth_syntax},
        {"fg", "+", "", "", "", depth_syntax},
        {"fg", "4294967296", "", "", "", depth_syntax},
        {"fg", "4294967295", "", "", "", depth_range},
        {"fg", "0", "", "", "", depth_range},
        {"fg", "7", "", "", "", depth_range},
        {"", "", " Button\u3000", "", "", "ok"},
        {"", "", "pane", "", "", role},
        {"", "", "", std::string(61, 'q'), "", "q is a name filter of at most 60 characters. Example: q=Save."},
        {"", "", "", " " + std::string(60, 'q') + " ", "", "ok"},
        {"", "", "", "", "0", max_range},
        {"", "", "", "", "121", max_range},
        {"", "", "", "", "18446744073709551616", max_syntax},
        {"", "", "", "", "120", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(parse_ui_query(c.scope, c.depth, c.role, c.q, c.max)), c.error)
            << c.scope << "|" << c.depth << "|" << c.role << "|" << c.max;
    }
    auto fg = parse_ui_query("", "", "", "", "").value();
    EXPECT_EQ(fg.depth, 5u);
    EXPECT_EQ(fg.max, 50u);
    EXPECT_EQ(parse_ui_query("all", "", " EDIT ", "", "").value().depth, 3u);
    EXPECT_EQ(parse_ui_query("all", "", " EDIT ", "", "").value().role, "edit");
}

TEST(UiNames, CleaningCutsThenCollapsesAndIsStable) {
    EXPECT_EQ(clean_element_name("  Say \"hi\"\tnow\x7f "), "Say hi now");
    EXPECT_EQ(clean_element_name("a\xc2\x85" "b"), "a b");  // U+0085 is a control character
    const std::string long_name = std::string(59, 'x') + "  tail";
    EXPECT_EQ(clean_element_name(long_name), std::string(59, 'x'));
    for (const std::string s : {"  Say \"hi\"\tnow ", "\xe2\x80\x83 a \xe2\x80\x83"}) {
        EXPECT_EQ(clean_element_name(clean_element_name(s)), clean_element_name(s));
    }
}

class SimTree : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset_ui_world();
        screen = input::first_screen_rect().value_or(state::AreaRect{0, 0, 1920, 1080});
    }
    void TearDown() override { sim::reset_ui_world(); }
    // An element at (x, y) relative to the first screen.
    std::shared_ptr<sim::SimUiElement> at(std::int32_t type, std::u16string name, int x, int y, int w, int h) {
        return sim::ui_element(type, std::move(name), {screen.x + x, screen.y + y, screen.x + x + w, screen.y + y + h});
    }
    void show(std::shared_ptr<sim::SimUiElement> window) {
        sim::with_ui_world([&](sim::UiWorld& w) {
            w.foreground = WINDOW;
            w.windows[WINDOW] = std::move(window);
        });
    }
    std::vector<std::string> list(std::string_view scope = "", std::string_view depth = "",
                                  std::string_view role = "", std::string_view q = "", std::string_view max = "") {
        auto lines = list_ui_tree(tree, parse_ui_query(scope, depth, role, q, max).value());
        EXPECT_TRUE(lines) << lines.error().message();
        return lines ? *lines : std::vector<std::string>{};
    }

    std::shared_ptr<::quill::test::ManualClock> ui_clock = std::make_shared<::quill::test::ManualClock>();
    StoredUiTree tree{*ui_clock};
    state::AreaRect screen;
};

TEST_F(SimTree, AListingKeepsReadableNamedElementsAndPrintsThemInWalkOrder) {
    auto window = at(50032, u"Editor", 0, 0, 800, 600);
    auto off = at(50000, u"Hidden", 10, 10, 50, 20);
    off->offscreen = true;
    off->children.push_back(at(50000, u"Under hidden", 10, 40, 50, 20));  // still visited
    auto broken = at(50000, u"x", 0, 0, 5, 5);
    broken->unreadable = true;
    auto pane = at(50033, u"Pane", 0, 0, 100, 100);  // not one of the roles, children still visited
    pane->children.push_back(at(50004, u"", 5, 6, 70, 20));               // edit without a name is listed
    pane->children.push_back(at(50000, u"", 5, 30, 70, 20));              // button without one is not
    pane->children.push_back(at(50000, u"Tiny", 5, 60, 1, 20));           // too narrow
    pane->children.push_back(at(50000, u"Say \"hi\"\n\xD800", -300, 2, 40, 20));  // quote, control, lone surrogate
    window->children = {off, broken, pane};
    show(window);

    EXPECT_EQ(list(), (std::vector<std::string>{
                          R"(e1 window "Editor" 0,0,800,600)",
                          R"(e2 button "Under hidden" 10,40,50,20)",
                          R"(e3 edit "" 5,6,70,20)",
                          "e4 button \"Say hi \xEF\xBF\xBD\" -300,2,40,20",
                      }));
    EXPECT_EQ(list("", "1"), (std::vector<std::string>{R"(e1 window "Editor" 0,0,800,600)"}));
    EXPECT_EQ(list("", "", "button", "HIDDEN", "1"), (std::vector<std::string>{R"(e1 button "Under hidden" 10,40,50,20)"}));
    EXPECT_EQ(tree.lookup("e1").value().name, "Under hidden");
    EXPECT_EQ(tree.lookup("e1").value().window, WINDOW);

    // Only the first 48 children of an element are visited.
    auto wide = at(50032, u"Wide", 0, 0, 800, 600);
    for (int i = 0; i < 60; ++i) wide->children.push_back(at(50000, u"b" + std::u16string(1, u'0' + i % 10), i, 0, 5, 5));
    show(wide);
    EXPECT_EQ(list("", "", "", "", "120").size(), 49u);

    sim::with_ui_world([](sim::UiWorld& w) { w.foreground.reset(); });
    auto none = list_ui_tree(tree, parse_ui_query("", "", "", "", "").value());
    EXPECT_EQ(none.error().message(), "No window is focused. Click a window, or call GET /ui?scope=all.");
    sim::with_ui_world([](sim::UiWorld& w) { w.available = false; });
    auto missing = list_ui_tree(tree, parse_ui_query("all", "", "", "", "").value());
    EXPECT_EQ(missing.error().message(), "UI Automation is not available on this computer. Use snapshot or OCR.");
    EXPECT_EQ(tree.lookup("e49").value().name, "b7");  // the 48th child  // failures leave the stored listing
}

TEST_F(SimTree, IdsLastThirtySecondsAndNameTheLatestListing) {
    EXPECT_EQ(tree.lookup("e1").error().message(), "No tree is stored. Call GET /ui first. Ids last 30 seconds.");
    auto window = at(50032, u"One", 0, 0, 800, 600);
    show(window);
    list();
    ui_clock->advance(milliseconds(29'999));
    EXPECT_TRUE(tree.lookup("e1"));
    EXPECT_EQ(tree.lookup("e2").error().message(),
              "Unknown element id. Call GET /ui again and use an id from that tree.");
    ui_clock->advance(milliseconds(1));
    EXPECT_EQ(tree.lookup("e1").error().message(),
              "That element id expired. Call GET /ui again. Ids last 30 seconds and change on the next tree.");
    window->name = u"Two";
    list();
    EXPECT_EQ(tree.lookup("e1").value().name, "Two");
    EXPECT_FALSE(StoredUiTree(*ui_clock).lookup("e1")) << "a listing is kept by the tree that made it";
    EXPECT_EQ(list("", "", "edit").size(), 0u);  // an empty listing is stored too
    EXPECT_EQ(tree.lookup("e1").error().message(),
              "Unknown element id. Call GET /ui again and use an id from that tree.");
}

// A wide tree whose every read costs 1 ms: a filter that matches nothing walks until the deadline.
TEST_F(SimTree, OneWalkStopsAtItsDeadline) {
    auto root = at(50032, u"Browser", 0, 0, 800, 600);
    for (int i = 0; i < 48; ++i) {
        auto group = at(50033, u"group", 0, 0, 10, 10);
        for (int j = 0; j < 48; ++j) {
            auto row = at(50033, u"row", 0, 0, 10, 10);
            for (int k = 0; k < 48; ++k) row->children.push_back(at(50020, u"cell", k, j, 4, 4));
            group->children.push_back(row);
        }
        root->children.push_back(group);
    }
    show(root);
    list("", "1");  // a listing to keep
    sim::with_ui_world([this](sim::UiWorld& w) { w.on_read = [this] { ui_clock->advance(milliseconds(1)); }; });

    auto slow = list_ui_tree(tree, parse_ui_query("", "5", "", "nothing matches", "").value());
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), std::string(TREE_UNREADABLE));
    EXPECT_EQ(tree.lookup("e1").value().name, "Browser");
    EXPECT_FALSE(wait_probe_element(*ui_clock, "nothing matches"));
    std::size_t reads = 0;
    sim::with_ui_world([&](sim::UiWorld& w) { reads = w.reads; });
    EXPECT_LT(reads, 2u * 48 * 48 * 48);  // far fewer reads than the whole tree's
}

class SimActions : public SimTree {
protected:
    void SetUp() override {
        SimTree::SetUp();
        register_element_actions(actions, tree);
        field = at(50004, u"Name", 10, 10, 200, 20);
        field->value_settable = true;
        button = at(50000, u"OK", 10, 40, 60, 20);
        button->invoke_works = true;
        auto window = at(50032, u"Form", 0, 0, 800, 600);
        window->children = {field, button};
        show(window);
        list();  // e1 window, e2 field, e3 button
    }
    input::test::WatchedDesktop desk;
    input::LockedActions actions{desk.lock, [] { return input::first_screen_rect(); }};
    std::shared_ptr<sim::SimUiElement> field;
    std::shared_ptr<sim::SimUiElement> button;
};

using Kind = input::UiActionResult::Kind;

TEST_F(SimActions, SetInvokeAndFocusActOnTheLiveElementUnderTheLock) {
    EXPECT_EQ(actions.locked_ui_set("bot", "e2", "hello").kind, Kind::done);
    EXPECT_EQ(field->value, u"hello");
    EXPECT_EQ(actions.locked_ui_invoke("bot", "e3").kind, Kind::done);
    EXPECT_EQ(button->invoked, 1);
    EXPECT_EQ(actions.locked_ui_action("bot", "focus", "e2", "").kind, Kind::done);
    EXPECT_TRUE(field->focused);
    EXPECT_FALSE(desk.lock.status().holder);  // taken for each call and given back

    struct Case {
        std::string what;
        std::function<input::UiActionResult()> act;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"long text", [&] { return actions.locked_ui_set("bot", "e2", std::string(501, 'x')); },
         "text is longer than 500 characters. Send a shorter string."},
        {"no value", [&] { return actions.locked_ui_set("bot", "e3", "x"); },
         "That element has no text value. POST /ui/click, or GET /ui?role=edit."},
        {"no invoke", [&] { return actions.locked_ui_invoke("bot", "e2"); },
         "That element cannot be invoked without the pointer. Nothing was clicked."},
        {"unknown", [&] { return actions.locked_ui_invoke("bot", " e3 "); },
         "Unknown element id. Call GET /ui again and use an id from that tree."},
    };
    for (const auto& c : cases) {
        const auto r = c.act();
        EXPECT_EQ(r.kind, Kind::failed) << c.what;
        EXPECT_EQ(r.sentence, c.sentence) << c.what;
    }
    field->value_settable = false;
    EXPECT_EQ(actions.locked_ui_set("bot", "e2", "x").sentence, "That text could not be set. The field may be read-only.");
    button->invoke_works = false;
    EXPECT_EQ(actions.locked_ui_invoke("bot", "e3").sentence, "That element did not invoke. Nothing was clicked.");

    // Moved or renamed elements, and another foreground window, are not acted on.
    button->invoke_works = true;
    button->bounds.left += 1;
    EXPECT_EQ(actions.locked_ui_invoke("bot", "e3").sentence, "That element is gone. Call GET /ui again. Ids last 30 seconds.");
    sim::with_ui_world([](sim::UiWorld& w) { w.foreground = WINDOW + 1; });
    EXPECT_EQ(actions.locked_ui_set("bot", "e2", "y").sentence,
              "That window changed. Call GET /ui again. Nothing was changed.");
    EXPECT_EQ(field->value, u"hello");
}

TEST_F(SimActions, AReFindPastTheDeadlineFindsNothing) {
    sim::with_ui_world([this](sim::UiWorld& w) { w.on_read = [this] { ui_clock->advance(milliseconds(4000)); }; });
    const auto r = actions.locked_ui_invoke("bot", "e3");
    EXPECT_EQ(r.sentence, "That element is gone. Call GET /ui again. Ids last 30 seconds.");
    EXPECT_EQ(button->invoked, 0);
}

TEST(ElementTarget, IdsAreShortAndStartWithE) {
    const std::string refused = R"(id is required, like {"id":"e3"}. Call GET /ui and copy an id. Ids last 30 seconds.)";
    for (const std::string bad : {"", "  ", "x1", "e1a", "e123456789", "E1"}) {
        EXPECT_EQ(parse_element_target(bad).error().message(), refused) << bad;
    }
    EXPECT_EQ(parse_element_target("e").value(), "e");
    EXPECT_EQ(parse_element_target(" e12 ").value(), "e12");
    EXPECT_EQ(parse_element_target("e1234567").value(), "e1234567");
}

}  // namespace
}  // namespace quill::actions
