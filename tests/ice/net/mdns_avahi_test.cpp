// The mDNS querier against a real responder: avahi-daemon, inside a network namespace made for the test, holds
// port 5353 there and publishes a host name; our connection shares the port and resolves the name.

#include "ice/mdns/mdns_conn.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"
#include "support/capability.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <future>

#include <filesystem>
#include <fstream>

namespace kestrune {
namespace {

namespace asio = boost::asio;
using quill::base::async::CloseSignal;
using quill::base::async::Runtime;
using quill::base::async::with_timeout;
using quill::test::NetNamespace;
using quill::test::VethLink;

// Only a bound on a broken run: an answer normally comes within avahi's start-up (about a second).
constexpr auto GIVE_UP = std::chrono::seconds(30);

class AvahiPeer {
public:
    AvahiPeer(const NetNamespace& ns, const std::string& interface, const std::string& host_name)
        : dir_(std::filesystem::temp_directory_path() / ("quill-avahi-" + ns.name())) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "avahi.conf") << "[server]\nhost-name=" << host_name
                                           << "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=no\n"
                                              "allow-interfaces="
                                           << interface
                                           << "\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-addresses=yes\n"
                                              "publish-hinfo=no\npublish-aaaa-on-ipv4=no\npublish-workstation=no\npublish-domain=no\n";
        std::vector<std::string> args = quill::test::words(ns.prefix());
        args.insert(args.end(), {"avahi-daemon", "-f", (dir_ / "avahi.conf").string(), "--no-drop-root",
                                 "--no-chroot", "--no-rlimits", "--no-proc-title"});
        auto started = quill::test::start_logged_child(std::move(args), (dir_ / "log").string());
        if (started) pid_ = *started;
    }
    ~AvahiPeer() {
        // The child is killed if it does not stop in time.
        if (pid_ > 0) (void)quill::test::stop_child(pid_, std::chrono::seconds(5));
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool started() const { return pid_ > 0; }
    std::string log() const { return quill::test::read_all(dir_ / "log"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

TEST(MdnsAvahi, SharesThePortWithAvahiAndResolvesItsHostName) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    QUILL_REQUIRE_CAPABILITY(quill::test::run_command("command -v avahi-daemon >/dev/null") == 0,
                             "avahi-daemon is not installed (scripts/setup-deps)");

    // avahi and our connection live in `host`; the link to `other` gives them a multicast interface.
    NetNamespace host, other;
    VethLink link(&host, "10.77.0.1/24", &other, "10.77.0.2/24");
    AvahiPeer avahi(host, link.end_a(), "quillpeer");
    ASSERT_TRUE(avahi.started());

    Runtime rt{4};
    // Real time for avahi's start-up, which our queries ask through at their usual pace; moved on by the test
    // where the test only waits for a query to ask again.
    auto clock = std::make_shared<quill::test::ManualClock>();
    clock->follow_real_time();
    auto conn = host.run([&] {
        return mdns::MdnsConn::start(rt.executor(), SocketAddress{IpAddress{}, mdns::MDNS_PORT}, {}, clock);
    });
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ((*conn)->local_addr().port, mdns::MDNS_PORT);

    auto answer = rt.block_on(with_timeout((*conn)->query("QuillPeer.local.", CloseSignal{}), GIVE_UP));
    ASSERT_TRUE(answer) << avahi.log();
    ASSERT_TRUE(*answer) << answer->error().text;
    EXPECT_EQ((*answer)->address.ip, *IpAddress::parse("10.77.0.1"));
    EXPECT_TRUE(mdns::names_equal((*answer)->record.name, "quillpeer.local"));

    // Nobody answers this one: the query asks again until its cancel signal fires.
    CloseSignal cancel;
    auto unanswered = [](std::shared_ptr<mdns::MdnsConn> c, CloseSignal stop) -> asio::awaitable<mdns::MdnsResult<mdns::QueryAnswer>> {
        co_return co_await c->query("nobody-here.local", std::move(stop));
    };
    std::promise<mdns::MdnsResult<mdns::QueryAnswer>> cancelled_result;
    auto cancelled_task = [](auto task, std::promise<mdns::MdnsResult<mdns::QueryAnswer>>& out) -> asio::awaitable<void> {
        out.set_value(co_await std::move(task));
    }(unanswered(*conn, cancel), cancelled_result);
    asio::co_spawn(rt.executor(), std::move(cancelled_task), asio::detached);

    // ...or until the connection closes.
    std::promise<mdns::MdnsResult<mdns::QueryAnswer>> closed_result;
    auto closed_task = [](auto task, std::promise<mdns::MdnsResult<mdns::QueryAnswer>>& out) -> asio::awaitable<void> {
        out.set_value(co_await std::move(task));
    }(unanswered(*conn, CloseSignal{}), closed_result);
    asio::co_spawn(rt.executor(), std::move(closed_task), asio::detached);

    auto cancelled = cancelled_result.get_future();
    auto closed = closed_result.get_future();
    // Both have asked and wait; past their interval each asks again and goes on waiting.
    ASSERT_TRUE(clock->wait_for_state([&] { return clock->due().size() == 2; }));
    const auto asked = clock->sleeps_begun();
    clock->advance(mdns::QUERY_INTERVAL);
    ASSERT_TRUE(clock->wait_for_state([&] { return clock->sleeps_begun() >= asked + 2 && clock->due().size() == 2; }));
    EXPECT_EQ(cancelled.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    cancel.close();
    const auto c1 = cancelled.get();
    ASSERT_FALSE(c1);
    EXPECT_EQ(c1.error().text, mdns::QUERY_CANCELED_TEXT);

    (*conn)->close();
    const auto c2 = closed.get();
    ASSERT_FALSE(c2);
    EXPECT_EQ(c2.error().text, mdns::CONN_CLOSED_TEXT);

    // A closed connection refuses new queries at once.
    auto late = rt.block_on(unanswered(*conn, CloseSignal{})).value();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, mdns::CONN_CLOSED_TEXT);
}

}  // namespace
}  // namespace kestrune
