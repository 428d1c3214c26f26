// A peer session on the multi-threaded runtime against offers written as a browser writes them: the end before an
// offer, a refused offer, the answer with the early candidates, cancellation through the runner's race, and
// several sessions ending at once on a runtime of four threads.

#include "peer/peer_session.hpp"
#include "peer/signalling.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/output.hpp"
#include "platform/std_streams.hpp"
#include "state/connection_mode.hpp"
#include "support/capability.hpp"
#include "support/eventually.hpp"
#include "support/input_desk.hpp"
#include "support/netns.hpp"
#include "video/main_picture.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;

const std::string FINGERPRINT =
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08";

// The watch page's offer: one receive-only H.264 section and a data channel.
std::string viewer_offer() {
    const std::string common = "c=IN IP4 0.0.0.0\r\na=ice-ufrag:Ab3d\r\na=ice-pwd:0123456789abcdefghijklmn\r\n"
                               "a=ice-options:trickle\r\na=fingerprint:sha-256 " + FINGERPRINT +
                               "\r\na=setup:actpass\r\n";
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 106\r\n" + common +
           "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:106 H264/90000\r\n"
           "a=rtcp-fb:106 goog-remb\r\na=rtcp-fb:106 nack pli\r\n"
           "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + common +
           "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

std::string offer_text(const std::string& sdp) {
    return nlohmann::json{{"type", "webrtc_offer"}, {"offer", {{"sdp", sdp}}}}.dump();
}

struct Viewer {
    state::TextSender to_session;
    state::TextReceiver from_session;
    state::PeerSessionSettings settings;

    Viewer() : Viewer(state::make_text_queue(), state::make_text_queue()) {}
    Viewer(std::pair<state::TextSender, state::TextReceiver> in, std::pair<state::TextSender, state::TextReceiver> out)
        : to_session(in.first), from_session(std::move(out.second)),
          settings{{}, state::MappingMode::test_only, 0, std::nullopt, false, {}, std::move(in.second),
                   std::move(out.first), true} {
        // The sender the settings hold is the only one besides ours.
    }

    // The next text the session sent, waiting on this plain thread.
    std::optional<nlohmann::json> next_text() {
        auto text = from_session.receive_for(20s);
        if (!text) return std::nullopt;
        return nlohmann::json::parse(*text, nullptr, false);
    }
};

void expect_capture_released() {
    auto view = video::main_picture_view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->users, 0u);
    EXPECT_FALSE(view->thread_running);
}

TEST(PeerSession, AQueueClosedBeforeAnyOfferEndsWellAndReleasesEverything) {
    test::InputDesk desk;
    base::async::Runtime runtime(4);
    runtime.start();
    Viewer viewer;
    ASSERT_TRUE(viewer.to_session.try_send(R"({"type":"webrtc_ice_candidate","candidate":{"candidate":"x"}})"));
    ASSERT_TRUE(viewer.to_session.try_send("not json"));
    viewer.to_session.close();
    auto result = runtime.block_on(run_peer_session(desk.peer_services(), std::move(viewer.settings)));
    EXPECT_TRUE(result) << result.error().message();
    expect_capture_released();
}

TEST(PeerSession, AnOfferThatIsNotSdpEndsTheSessionWithTheStacksErrorAndNoAnswer) {
    test::InputDesk desk;
    base::async::Runtime runtime(4);
    runtime.start();
    Viewer viewer;
    ASSERT_TRUE(viewer.to_session.try_send(offer_text("not SDP at all")));
    auto result = runtime.block_on(run_peer_session(desk.peer_services(), std::move(viewer.settings)));
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
    auto left = viewer.from_session.try_receive();
    EXPECT_FALSE(left);
    expect_capture_released();
}

TEST(PeerSession, AnswersTheFirstOfferAndIgnoresTheSecond) {
    test::InputDesk desk;
    base::async::Runtime runtime(4);
    runtime.start();
    Viewer viewer;
    auto settings = std::move(viewer.settings);
    auto done = boost::asio::co_spawn(runtime.executor(), run_peer_session(desk.peer_services(), std::move(settings)),
                                      boost::asio::use_future);
    ASSERT_TRUE(viewer.to_session.try_send(offer_text(viewer_offer())));
    std::optional<nlohmann::json> answer;
    for (int i = 0; i < 20 && !answer; ++i) {
        auto text = viewer.next_text();
        if (!text && done.wait_for(0s) == std::future_status::ready) {
            auto ended = done.get();
            FAIL() << (ended ? std::string("ended") : ended.error().message());
        }
        ASSERT_TRUE(text);
        if ((*text)["type"] == "webrtc_answer") answer = text;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["from"], "quill");
    const std::string sdp = (*answer)["answer"]["sdp"];
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
    EXPECT_EQ(sdp.find("typ relay"), std::string::npos);
    ASSERT_TRUE(viewer.to_session.try_send(offer_text(viewer_offer())));
    viewer.to_session.close();
    auto result = done.get();
    EXPECT_TRUE(result) << result.error().message();
    expect_capture_released();
}

// What each session's end had done by the time it stopped its caret watch.
struct EndOrder {
    std::mutex lock;
    std::size_t caret_stops = 0;
    std::vector<std::string> faults;

    PeerServices services(std::shared_ptr<EndOrder> self, std::size_t sessions, test::InputDesk& desk) {
        PeerServices services = desk.peer_services();
        services.start_caret_watch = [self, sessions](std::shared_ptr<std::atomic<bool>> closed) {
            CaretWatchHandle handle;
            handle.message = [](std::uint64_t&) { return std::optional<std::string>(); };
            handle.stop = [self, sessions, closed] {
                std::lock_guard guard(self->lock);
                const std::size_t stopped = ++self->caret_stops;
                if (!closed->load()) self->faults.push_back("the caret watch stopped before the session was closed");
                // This session, and each one whose caret stopped before, has let its capture go.
                auto view = video::main_picture_view();
                if (view && view->users > sessions - stopped)
                    self->faults.push_back("the caret watch stopped before the capture was released (" +
                                           std::to_string(view->users) + " users)");
            };
            return handle;
        };
        return services;
    }
};

// The website session drops its handle: the runner loses a race and must still take every end step.
TEST(PeerSession, ACancelledSessionStillEndsInOrderAndFourEndingAtOnceLeaveTheRuntimeServing) {
    using namespace boost::asio::experimental::awaitable_operators;
    test::InputDesk desk;
    base::async::Runtime runtime(4);
    runtime.start();
    std::vector<Viewer> viewers(4);
    std::vector<base::async::CloseSignal> stops(4);
    std::vector<std::future<void>> done;
    auto order = std::make_shared<EndOrder>();
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        auto settings = std::move(viewers[i].settings);
        auto stop = stops[i];
        auto race = [](PeerServices services, state::PeerSessionSettings s,
                       base::async::CloseSignal signal) -> boost::asio::awaitable<void> {
            auto session = run_peer_session(std::move(services), std::move(s));
            auto stopped = signal.wait();
            // GCC 12: named before the co_await, not built inside it
            auto both = std::move(session) || std::move(stopped);
            (void)co_await std::move(both);  // the test reads the session's end through its own checks
        };
        auto services = order->services(order, viewers.size(), desk);
        done.push_back(boost::asio::co_spawn(runtime.executor(), race(std::move(services), std::move(settings), stop),
                                             boost::asio::use_future));
        ASSERT_TRUE(viewers[i].to_session.try_send(offer_text(viewer_offer())));
    }
    for (auto& viewer : viewers) {
        bool answered = false;
        for (int i = 0; i < 20 && !answered; ++i) {
            auto text = viewer.next_text();
            ASSERT_TRUE(text);
            answered = (*text)["type"] == "webrtc_answer";
        }
        ASSERT_TRUE(answered);
    }
    for (auto& stop : stops) stop.close();
    for (auto& d : done) EXPECT_EQ(d.wait_for(60s), std::future_status::ready);
    expect_capture_released();
    {
        std::lock_guard guard(order->lock);
        EXPECT_EQ(order->caret_stops, viewers.size());
        EXPECT_EQ(order->faults, std::vector<std::string>{});
    }
    auto alive = []() -> boost::asio::awaitable<int> { co_return 7; };
    auto got = runtime.block_on(alive());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);
}

// The router forwards one port to one place: while a mapped session holds it, a second viewer runs unmapped and
// still gets its answer; the claim goes with the first session's end.
TEST(PeerSession, OneMappedSessionHoldsTheRouterPortAtATime) {
    test::InputDesk desk;
    base::async::Runtime runtime(4);
    runtime.start();
    Viewer first;
    Viewer second;
    for (auto* v : {&first, &second}) {
        v->settings.test_mode = false;
        v->settings.mapping_mode = state::MappingMode::router_forwards;
        v->settings.udp_port = 18741;
        v->settings.external_address = "203.0.113.1";
    }
    auto first_done = boost::asio::co_spawn(
        runtime.executor(), run_peer_session(desk.peer_services(), std::move(first.settings)), boost::asio::use_future);
    ASSERT_TRUE(first.to_session.try_send(offer_text(viewer_offer())));
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        auto text = first.next_text();
        ASSERT_TRUE(text);
        answered = (*text)["type"] == "webrtc_answer";
    }
    ASSERT_TRUE(answered);
    EXPECT_TRUE(MAPPED_PORT_CLAIMED.load());

    ASSERT_TRUE(second.to_session.try_send(offer_text(viewer_offer())));
    second.to_session.close();
    auto second_result = runtime.block_on(run_peer_session(desk.peer_services(), std::move(second.settings)));
    EXPECT_TRUE(second_result) << second_result.error().message();
    EXPECT_TRUE(MAPPED_PORT_CLAIMED.load());  // still the first session's

    first.to_session.close();
    auto first_result = first_done.get();
    EXPECT_TRUE(first_result) << first_result.error().message();
    EXPECT_FALSE(MAPPED_PORT_CLAIMED.load());
}

bool wait_for_answer(Viewer& viewer) {
    for (int i = 0; i < 40; ++i) {
        auto text = viewer.next_text();
        if (!text) return false;
        if ((*text)["type"] == "webrtc_answer") return true;
    }
    return false;
}

// A relay the stack refuses (a TURN server without credentials): one line, and the session still answers on the
// direct list.
TEST(PeerSession, ARelayTheStackRefusesLeavesTheSessionOnADirectConnection) {
    quill::test::CapturedLines lines;
    test::InputDesk desk;
    base::async::Runtime runtime(4);
    runtime.start();
    Viewer viewer;
    viewer.settings.test_mode = false;
    viewer.settings.mapping_mode = state::MappingMode::unmapped;
    viewer.settings.relay_allowed = true;
    viewer.settings.relay_servers = {state::IceServer{{"turn:127.0.0.1:3478"}, "", ""}};
    auto done = boost::asio::co_spawn(
        runtime.executor(), run_peer_session(desk.peer_services(), std::move(viewer.settings)), boost::asio::use_future);
    ASSERT_TRUE(viewer.to_session.try_send(offer_text(viewer_offer())));
    EXPECT_TRUE(wait_for_answer(viewer));
    viewer.to_session.close();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto result = done.get();
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(lines.count("Quillrest could not use the relay and will stay on a direct connection."), 1u);
    expect_capture_released();
}

// A UDP socket that stands for one of the viewer's candidates and tells when the session's checks reached it.
struct CandidateSocket {
    CandidateSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x0A4D0001);  // 10.77.0.1
        const int on = 1;
        ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        socklen_t size = sizeof address;
        if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) port = ntohs(address.sin_port);
    }
    ~CandidateSocket() {
        if (fd >= 0) ::close(fd);
    }
    // Takes what arrived; the kernel's arrival time of the first datagram is kept.
    void drain() {
        for (;;) {
            char data[1500];
            char control[256];
            iovec io{data, sizeof data};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(fd, &message, 0) < 0) return;
            if (received++ > 0) continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec at{};
                    std::memcpy(&at, CMSG_DATA(c), sizeof at);
                    first_at = std::int64_t(at.tv_sec) * 1000000000 + at.tv_nsec;
                }
            }
        }
    }
    int fd;
    bool ok = false;
    std::uint16_t port = 0;
    std::size_t received = 0;
    std::int64_t first_at = 0;
};

// 65 candidates before the offer: the first 64 are kept and added after the answer in the order they came (our
// agent checks its pairs in the order they were added), the 65th is dropped and never checked.
TEST(PeerSession, EarlyCandidatesAreCappedAt64AndAddedInTheirArrivalOrder) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(test::netns_available(&why), why);
    // One address besides loopback, so that the session has one host candidate and 64 pairs.
    test::NetNamespace ns, other;
    test::VethLink link(&ns, "10.77.0.1/24", &other, "10.77.0.2/24");
    ns.run([] {
        test::InputDesk desk;
        base::async::Runtime runtime(4);  // its threads, and so our sockets, live in the namespace
        runtime.start();
        std::vector<std::unique_ptr<CandidateSocket>> sockets;
        for (int i = 0; i < 65; ++i) {
            sockets.push_back(std::make_unique<CandidateSocket>());
            ASSERT_TRUE(sockets.back()->ok);
        }
        Viewer viewer;
        viewer.settings.test_mode = false;
        viewer.settings.mapping_mode = state::MappingMode::unmapped;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            const std::string line = "candidate:" + std::to_string(1000 + i) + " 1 udp 2130706431 10.77.0.1 " +
                                     std::to_string(sockets[i]->port) + " typ host";
            const nlohmann::json text = {{"type", "webrtc_ice_candidate"},
                                         {"candidate", {{"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
            ASSERT_TRUE(viewer.to_session.try_send(text.dump()));
        }
        ASSERT_TRUE(viewer.to_session.try_send(offer_text(viewer_offer())));
        auto done = boost::asio::co_spawn(runtime.executor(),
                                          run_peer_session(desk.peer_services(), std::move(viewer.settings)),
                                          boost::asio::use_future);
        EXPECT_TRUE(wait_for_answer(viewer));
        // Two rounds of checks reached every kept candidate, so the dropped one would have had its turn.
        const bool checked = test::eventually([&] {
            bool all = true;
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                sockets[i]->drain();
                if (i < 64) all = all && sockets[i]->received >= 2;
            }
            return all;
        }, std::chrono::seconds(60));
        EXPECT_TRUE(checked);
        sockets[64]->drain();
        EXPECT_EQ(sockets[64]->received, 0u) << "the 65th early candidate was added";
        std::vector<std::size_t> order(64);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return sockets[a]->first_at < sockets[b]->first_at; });
        std::vector<std::size_t> arrival(64);
        for (std::size_t i = 0; i < arrival.size(); ++i) arrival[i] = i;
        EXPECT_EQ(order, arrival) << "first checks did not follow the candidates' arrival order";
        viewer.to_session.close();
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
        auto result = done.get();
        EXPECT_TRUE(result) << result.error().message();
    });
}

}  // namespace
}  // namespace quill::peer
