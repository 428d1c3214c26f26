// The door's fixed ports, in a network namespace of the test's own so that other programs' ports and parallel
// tests are out of the way: with 18742 to 18748 taken it listens on 18749; with all eight unusable it stays closed
// and its line gives the error of the last port tried.

#include "door/program_door.hpp"

#include "door_fixture.hpp"
#include "state/public_state.hpp"
#include "support/capability.hpp"
#include "support/netns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace quill::door::test {
namespace {

namespace asio = boost::asio;

// A listening socket on 127.0.0.1:port, as another program holds it.
struct TakenPort {
    explicit TakenPort(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    }
    ~TakenPort() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    bool ok = false;
};

// The calling thread alone loses the right to bind ports below the namespace's unprivileged start.
bool drop_bind_service_capability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

struct DoorThread {
    explicit DoorThread(bool without_bind_service) : thread([this, without_bind_service] {
          dropped = !without_bind_service || drop_bind_service_capability();
          io.run();
      }) {}
    ~DoorThread() {
        work.reset();
        io.stop();
        thread.join();
    }
    void restart(const std::shared_ptr<state::PublicState>& state) {
        asio::co_spawn(io, restart_program_door(state, instances.services()), asio::use_future).get();
    }
    DoorInstances instances;  // before the io: the door's jobs use them until it stops
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    bool dropped = false;
    std::thread thread;
};

std::shared_ptr<state::PublicState> programs_on() {
    state::Saved saved;
    saved.agent = true;
    saved.agent_token = TOKEN;
    return state::make_public_state(std::move(saved));
}

class DoorPorts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    }
};

TEST_F(DoorPorts, WithTheFirstSevenTakenTheDoorListensOnTheLast) {
    quill::test::NetNamespace ns;
    ns.run([] {
        input::test::CapturedLines lines;
        std::vector<std::unique_ptr<TakenPort>> taken;
        for (std::uint16_t port = FIRST_DOOR_PORT; port < LAST_DOOR_PORT; ++port) {
            taken.push_back(std::make_unique<TakenPort>(port));
            ASSERT_TRUE(taken.back()->ok) << port;
        }
        DoorThread door(false);  // its io goes after the door the state holds
        auto state = programs_on();
        door.restart(state);
        EXPECT_EQ(slot_port(*state), LAST_DOOR_PORT);
        EXPECT_EQ(lines.count("Programs on this computer can connect at http://127.0.0.1:18749"), 1u);
        auto health = http_exchange(LAST_DOOR_PORT, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:18749\r\nAuthorization: Bearer " +
                                                        TOKEN + "\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200u);
    });
}

// Ports 18742 to 18748 are refused to the door ("Permission denied": they lie below the namespace's unprivileged
// start and the door's thread may not bind those), while 18749 is held by another program ("Address already in
// use"): the line must carry the last port's error, not the first's.
TEST_F(DoorPorts, WithAllEightUnusableTheLineGivesTheLastPortsErrorAndTheDoorStaysClosed) {
    quill::test::NetNamespace ns;
    ASSERT_EQ(ns.exec("sysctl -q -w net.ipv4.ip_unprivileged_port_start=" + std::to_string(LAST_DOOR_PORT)), 0);
    ns.run([] {
        input::test::CapturedLines lines;
        TakenPort last(LAST_DOOR_PORT);
        ASSERT_TRUE(last.ok);
        DoorThread door(true);
        auto state = programs_on();
        door.restart(state);
        ASSERT_TRUE(door.dropped);
        EXPECT_FALSE(slot_port(*state));
        const auto printed = lines.take();
        EXPECT_EQ(printed, std::vector<std::string>{
                               "Quillrest could not open the local program door: Address already in use\n"});
    });
}

}  // namespace
}  // namespace quill::door::test
