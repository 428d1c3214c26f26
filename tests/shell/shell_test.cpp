// The control banner and the viewer prompt on the simulated desktop: one banner for many viewers, the hold after
// a website action on an injected clock, the reset, and a prompt that nobody answers.

#include "shell/banner.hpp"
#include "shell/tray.hpp"
#include "shell/viewer_prompt.hpp"

#include "platform/sim/world.hpp"

#include "support/eventually.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quill::shell {
namespace {

namespace sim = platform::sim;
using namespace std::chrono_literals;

const std::string CONTROLLED = "Quillrest \u2014 this computer is being controlled";

// The banner lives on threads of its own; this waits for what they do, and only bounds a broken run.
using quill::test::eventually;

std::size_t open_banners() { return sim::world()->open_banners.size(); }
std::optional<std::string> title() { return sim::world()->console_title; }

class Banner : public ::testing::Test {
protected:
    void SetUp() override {
        set_banner_clock([this] { return now.load(); });
        reset_control_banner();
        BANNER_STARTING.store(false);
        ASSERT_TRUE(eventually([] { return open_banners() == 0; }));
    }
    void TearDown() override {
        reset_control_banner();
        set_banner_clock(nullptr);
    }
    void engage() {
        ACTIVE_CONTROLS.fetch_add(1);
        show_control_banner();
    }
    std::atomic<std::uint64_t> now{1'000'000};
};

TEST_F(Banner, OneBannerForTwoViewersGoneWithTheLast) {
    engage();
    engage();
    ASSERT_TRUE(eventually([] { return BANNER_WINDOW.load() != 0; }));
    EXPECT_EQ(open_banners(), 1u);
    EXPECT_EQ(sim::world()->banners_made, 1u);
    EXPECT_EQ(title(), CONTROLLED);
    const auto look = sim::world()->open_banners.begin()->second;
    EXPECT_EQ(look.text, "This computer is being controlled.");
    EXPECT_EQ(look.class_name, "QuillrestBanner");

    hide_control_banner();
    EXPECT_EQ(open_banners(), 1u) << "one viewer is still engaged";
    hide_control_banner();
    EXPECT_TRUE(eventually([] { return open_banners() == 0; }));
    EXPECT_EQ(title(), "Quillrest");

    // A release with nobody engaged leaves the count at 0.
    hide_control_banner();
    EXPECT_EQ(ACTIVE_CONTROLS.load(), 0u);
}

TEST_F(Banner, AWebsiteActionHoldsTheBannerForTwentySeconds) {
    hold_control_banner();
    ASSERT_TRUE(eventually([] { return BANNER_WINDOW.load() != 0; }));
    engage();
    now += 5000;
    hide_control_banner();  // the viewer goes 5 s after the action: the hold keeps the banner
    banner_watch_step();
    EXPECT_EQ(open_banners(), 1u);
    now += BANNER_HOLD_MS - 5000 - 1;
    banner_watch_step();
    EXPECT_EQ(open_banners(), 1u);
    EXPECT_EQ(title(), CONTROLLED);
    now += 1;
    banner_watch_step();
    EXPECT_TRUE(eventually([] { return open_banners() == 0; }));
    EXPECT_EQ(title(), "Quillrest");
}

// A second thread would make a second window, and the reset would close only the one it knows of.
TEST_F(Banner, AShowWhileTheWindowIsBeingMadeStartsNoSecondOne) {
    const auto threads = BANNER_THREADS_STARTED.load();
    BANNER_STARTING.store(true);  // as a banner thread leaves it until its window is made
    engage();
    EXPECT_EQ(BANNER_THREADS_STARTED.load(), threads);
    BANNER_STARTING.store(false);
    engage();
    EXPECT_EQ(BANNER_THREADS_STARTED.load(), threads + 1);
    EXPECT_TRUE(eventually([] { return open_banners() == 1; }));
    EXPECT_EQ(sim::world()->banners_made, 1u);
}

TEST_F(Banner, ResetClearsViewersHoldAndWindow) {
    engage();
    hold_control_banner();
    ASSERT_TRUE(eventually([] { return BANNER_WINDOW.load() != 0; }));
    reset_control_banner();
    EXPECT_EQ(ACTIVE_CONTROLS.load(), 0u);
    EXPECT_EQ(BANNER_HOLD_UNTIL.load(), 0u);
    EXPECT_TRUE(eventually([] { return open_banners() == 0; }));
    EXPECT_EQ(title(), "Quillrest");
}

TEST(ViewerPrompt, AnswersAndTheLookOfTheQuestion) {
    sim::world()->message_box_handler = [](const platform::MessageBoxRequest&) {
        return std::optional(platform::MessageBoxAnswer::Yes);
    };
    EXPECT_TRUE(ask_viewer_prompt());
    const auto box = sim::world()->message_boxes.back();
    EXPECT_EQ(box.caption, "Quillrest");
    EXPECT_EQ(box.buttons, platform::MessageBoxButtons::YesNo);
    EXPECT_TRUE(box.second_is_default);
    EXPECT_EQ(box.icon, platform::MessageBoxIcon::Warning);
    EXPECT_TRUE(box.text.ends_with("If you do not answer in 45 seconds, Quillrest refuses."));
    for (auto refusal : {platform::MessageBoxAnswer::No, platform::MessageBoxAnswer::Failed}) {
        sim::world()->message_box_handler = [refusal](const platform::MessageBoxRequest&) {
            return std::optional(refusal);
        };
        EXPECT_FALSE(ask_viewer_prompt());
    }
}

// Nobody answers: the prompt is answered No when its time is up, and the update question, also captioned
// "Quillrest" and open on another thread, is left alone.
TEST(ViewerPrompt, UnansweredPromptIsRefusedAndTheUpdateQuestionLeftOpen) {
    sim::world()->message_box_handler = [](const platform::MessageBoxRequest&) {
        return std::optional<platform::MessageBoxAnswer>();
    };
    std::optional<platform::MessageBoxAnswer> update_answer;
    std::thread update([&update_answer] {
        platform::MessageBoxRequest question;
        question.caption = "Quillrest";
        question.buttons = platform::MessageBoxButtons::YesNoCancel;
        update_answer = platform::show_message_box(question);
    });
    ASSERT_TRUE(eventually([] { return sim::world()->open_message_boxes.size() == 1; }));

    EXPECT_FALSE(ask_viewer_prompt(300ms));

    {
        auto w = sim::world();
        ASSERT_EQ(w->open_message_boxes.size(), 1u);
        EXPECT_FALSE(w->open_message_boxes[0].chosen) << "the update question was answered for the user";
        w->open_message_boxes[0].chosen = platform::MessageBoxAnswer::Yes;
    }
    update.join();
    EXPECT_EQ(update_answer, platform::MessageBoxAnswer::Yes);
}

}  // namespace
}  // namespace quill::shell

namespace quill::shell {
namespace {

using Event = sim::World::TrayEvent;

void act(Event::Kind kind, int item = 0) { sim::world()->tray.events.push_back(Event{kind, item}); }

std::optional<TrayCommand> next_command(TrayReceiver& commands) {
    std::optional<TrayCommand> got;
    eventually([&] {
        auto c = commands.try_receive();
        if (c) got = *c;
        return got.has_value();
    });
    return got;
}

// The icon, its tip and menu, the commands they give, the taskbar's return, the end of the session, and Quit.
TEST(Tray, TipMenuCommandsAndTheBroadcastsATrayMustHear) {
    std::atomic<int> session_ends{0};
    auto [sender, commands] = make_tray_channel();
    start_tray(std::move(sender), true, [&session_ends] { ++session_ends; });
    ASSERT_TRUE(eventually([] { return sim::world()->tray.icon_shown; }));
    EXPECT_EQ(sim::world()->tray.tip, "Quillrest \u2014 sharing on");

    act(Event::Kind::ChooseFromMenu, 2);
    EXPECT_EQ(next_command(commands), TrayCommand::ToggleSharing);
    EXPECT_EQ(sim::world()->tray.last_menu,
              (std::vector<std::string>{"Open Quillrest", "Sharing: on", "Quit"}));
    update_tray_sharing(false);
    EXPECT_EQ(sim::world()->tray.tip, "Quillrest \u2014 sharing off");

    act(Event::Kind::DoubleClick);
    EXPECT_EQ(next_command(commands), TrayCommand::Open);
    act(Event::Kind::ChooseFromMenu, 1);
    EXPECT_EQ(next_command(commands), TrayCommand::Open);

    act(Event::Kind::TaskbarCreated);
    ASSERT_TRUE(eventually([] { return sim::world()->tray.icon_adds == 2; }));
    EXPECT_EQ(sim::world()->tray.tip, "Quillrest \u2014 sharing off") << "the icon comes back with the current tip";

    act(Event::Kind::SessionEnding);
    ASSERT_TRUE(eventually([&session_ends] { return session_ends == 1; }));

    act(Event::Kind::ChooseFromMenu, 3);
    EXPECT_EQ(next_command(commands), TrayCommand::Quit);
    EXPECT_TRUE(eventually([] { return !sim::world()->tray.icon_shown; }));
}

TEST(Tray, AWindowThatCannotBeMadeLeavesNoTrayAndSaysWhy) {
    sim::world()->tray.fails = true;
    auto [sender, commands] = make_tray_channel();
    quill::test::CapturedLines captured;
    start_tray(std::move(sender), false, {});
    // Without a tray the sender is dropped, so the menu task's channel ends.
    ASSERT_TRUE(eventually([&commands] { return commands.is_finished(); }));
    EXPECT_EQ(captured.err(),
              "Quillrest: the tray icon did not start (The system cannot create the window.).\n");
}

}  // namespace
}  // namespace quill::shell
