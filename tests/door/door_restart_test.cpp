// Restarts of the door against the saved switches: on, the same token again, off, and two overlapping restarts
// that read "on" then "off".

#include "door/program_door.hpp"

#include "door_fixture.hpp"
#include "state/public_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace quill::door::test {
namespace {

namespace asio = boost::asio;

std::shared_ptr<state::PublicState> programs(bool on, std::string token) {
    state::Saved saved;
    saved.agent = on;
    saved.agent_token = std::move(token);
    return state::make_public_state(std::move(saved));
}

void set_programs(state::PublicState& state, bool on, std::string token) {
    auto saved = state::lock_saved(state);
    saved->agent = on;
    saved->agent_token = std::move(token);
}

// An ephemeral port: the fixed range is left to the program itself.
const DoorPorts ANY_PORT{0, 0};

// One thread runs the door's tasks, so that tasks posted in turn start in that order.
struct OneThread {
    OneThread() : thread([this] { io.run(); }) {}
    ~OneThread() {
        work.reset();
        io.stop();
        thread.join();
    }
    template <class T>
    std::future<void> spawn(T task) {
        return asio::co_spawn(io, std::move(task), asio::use_future);
    }
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    std::thread thread;
};

TEST(DoorRestart, OnKeepsTheSameDoorForTheSameTokenAndOffClosesIt) {
    input::test::CapturedLines lines;
    DoorInstances door;
    auto state = programs(true, TOKEN);
    OneThread runtime;
    auto run = [&](auto task) { runtime.spawn(std::move(task)).get(); };
    run(restart_program_door_on(state, door.services(), ANY_PORT));
    const auto port = slot_port(*state);
    ASSERT_TRUE(port);
    run(restart_program_door_on(state, door.services(), ANY_PORT));
    EXPECT_EQ(slot_port(*state), port);
    set_programs(*state, false, "");
    run(restart_program_door_on(state, door.services(), ANY_PORT));
    EXPECT_FALSE(slot_port(*state));
    EXPECT_EQ(lines.count("Programs on this computer can connect at http://127.0.0.1:" + std::to_string(*port)), 1u);
    EXPECT_EQ(lines.count("Programs on this computer are off."), 1u);
    EXPECT_FALSE(http_exchange(*port, "GET /health HTTP/1.1\r\n\r\n"));
}

// The first restart reads "on" with a new token and waits for the old door to stop; meanwhile programs are turned
// off and a second restart runs. The door ends closed, as the last switch says.
TEST(DoorRestart, OverlappingRestartsEndAsTheLastOneAskedSays) {
    input::test::CapturedLines lines;
    DoorInstances door;
    auto state = programs(true, TOKEN);
    OneThread runtime;
    runtime.spawn(restart_program_door_on(state, door.services(), ANY_PORT)).get();
    ASSERT_TRUE(slot_port(*state));

    set_programs(*state, true, "another-token");
    // Posted in turn on the one thread: the first restart, the switch turned off, the second restart.
    std::promise<void> go;
    std::future<void> on, off;
    asio::post(runtime.io, [&] {
        on = runtime.spawn(restart_program_door_on(state, door.services(), ANY_PORT));
        asio::post(runtime.io, [&] { set_programs(*state, false, ""); });
        off = runtime.spawn(restart_program_door_on(state, door.services(), ANY_PORT));
        go.set_value();
    });
    go.get_future().get();
    on.get();
    off.get();
    EXPECT_FALSE(slot_port(*state));
}

}  // namespace
}  // namespace quill::door::test
