// The tray's commands and the console's Ctrl-C on the simulated desktop: Open shows the page, the sharing item
// flips the saved switch through the page's switch, and Quit and Ctrl-C stop the input hooks and end the program
// with code 0.

#include "app/tray_menu.hpp"

#include "platform/console_events.hpp"
#include "platform/sim/world.hpp"
#include "state/page_url.hpp"
#include "state/public_state.hpp"

#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quill::app {
namespace {

namespace asio = boost::asio;
namespace sim = platform::sim;
using namespace std::chrono_literals;

// The exit code of a task that ended the (simulated) process, or none when it ended otherwise.
asio::awaitable<std::optional<int>> exit_of(asio::awaitable<void> task) {
    try {
        co_await std::move(task);
    } catch (const sim::ProcessExit& e) {
        co_return e.code;
    }
    co_return std::nullopt;
}

class TrayMenu : public ::testing::Test {
protected:
    void SetUp() override {
        runtime.start();
        sim::world()->exit_throws = true;
        state::Saved saved;
        saved.sharing = true;
        state = state::make_public_state(std::move(saved));
    }

    // The sharing switch the loop is handed: it flips the record and notes the value.
    SharingSwitch recording_switch() {
        return [this](state::PublicState& shared, bool on) {
            state::lock_saved(shared)->sharing = on;
            switched.push_back(on);
        };
    }

    // Counts the program's ends that stopped the input hooks.
    StopInputHooks counting_stop() {
        return [this] { ++hooks_stopped; };
    }

    base::async::Runtime runtime;
    std::shared_ptr<state::PublicState> state;
    std::vector<bool> switched;
    std::atomic<int> hooks_stopped{0};
};

TEST_F(TrayMenu, OpenShowsThePageToggleFlipsSharingAndQuitEndsWithZero) {
    auto [sender, receiver] = shell::make_tray_channel();
    auto loop = tray_menu_loop(std::move(receiver), state, recording_switch(), counting_stop());
    auto ended = asio::co_spawn(runtime.executor(), exit_of(std::move(loop)), asio::use_future);
    (void)sender.try_send(shell::TrayCommand::Open);  // a dropped one shows as the test's wait failing
    (void)sender.try_send(shell::TrayCommand::ToggleSharing);  // a dropped one shows as the test's wait failing
    (void)sender.try_send(shell::TrayCommand::ToggleSharing);  // a dropped one shows as the test's wait failing
    (void)sender.try_send(shell::TrayCommand::Quit);  // a dropped one shows as the test's wait failing
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
    EXPECT_EQ(sim::world()->opened_documents, std::vector<std::string>{state::page_url()});
    EXPECT_EQ(switched, (std::vector<bool>{false, true}));
    EXPECT_EQ(hooks_stopped.load(), 1);
}

TEST_F(TrayMenu, AClosedChannelEndsTheLoopQuietly) {
    auto [sender, receiver] = shell::make_tray_channel();
    auto loop = tray_menu_loop(std::move(receiver), state, recording_switch(), counting_stop());
    auto ended = asio::co_spawn(runtime.executor(), exit_of(std::move(loop)), asio::use_future);
    sender.close();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), std::nullopt);
    EXPECT_EQ(hooks_stopped.load(), 0);
}

TEST_F(TrayMenu, CtrlCEndsTheProgramWithZero) {
    auto ended = asio::co_spawn(runtime.executor(), exit_of(quit_public_mode(state, counting_stop())), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sim::world()->console_handlers.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    sim::raise_console_event(platform::CONSOLE_CTRL_C);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0);
    EXPECT_EQ(hooks_stopped.load(), 1);
}

}  // namespace
}  // namespace quill::app
