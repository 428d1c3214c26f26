#pragma once
// What the Chromium viewer tests share: one viewer page (tests/support/pages/rtc_viewer.html) and our answering
// peer connection, signalled through the Chromium peer's page server: the offer, the answer and candidates both
// ways travel as the page's reports and commands.

#include "rtc/peer_connection.hpp"

#include "support/chromium_peer.hpp"
#include "support/netns.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"
#include "base/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>

namespace quill::rtc::browser_test {

namespace asio = boost::asio;
namespace async = base::async;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using quill::test::in;

// The first IPv4 UDP host address among Chromium's candidates: where our agent may gather too.
inline std::optional<std::string> first_ipv4_host(const std::vector<std::string>& reports) {
    for (const auto& r : reports) {
        std::istringstream fields(Json::parse(r).value("candidate", ""));
        std::string foundation, component, protocol, priority, address, port, typ, type;
        if (!(fields >> foundation >> component >> protocol >> priority >> address >> port >> typ >> type)) continue;
        if (type == "host" && protocol == "udp" && address.find('.') != std::string::npos &&
            !address.ends_with(".local")) {
            return address;
        }
    }
    return std::nullopt;
}

inline std::string corrupt_fingerprint(std::string sdp) {
    for (std::size_t at = 0; (at = sdp.find("a=fingerprint:sha-256 ", at)) != std::string::npos; ++at) {
        auto& c = sdp[at + 22];
        c = c == '0' ? '1' : '0';
    }
    return sdp;
}

struct SessionOptions {
    bool corrupt_offer_fingerprint = false;   // we are given a fingerprint Chromium's certificate does not match
    bool corrupt_answer_fingerprint = false;  // Chromium is given one that ours does not match
    // Chromium, its page server and our runtime's threads (so our sockets) in this namespace; null: ours.
    const test::NetNamespace* netns = nullptr;
    // Chromium hides its host addresses behind .local names (only inside a namespace); our agent queries them.
    bool mdns_host_names = false;
    // Our candidates are told to Chromium; without, it learns our address from our checks alone.
    bool send_our_candidates = true;
    // Where our agent may gather: null, the address of Chromium's first IPv4 host candidate.
    std::optional<std::string> our_address;
    // Non-zero: the viewer ignores our a=max-message-size and lets itself send messages up to this size.
    std::uint32_t viewer_max_message_size = 0;
};

// One viewer and our answering side, connected (or not) as a test asks.
class Session {
public:
    using Options = SessionOptions;

    ~Session() {
        if (pc_) runtime_.block_on(pc_->close());
    }

    void start(Options options = Options()) {
        test::ChromiumPeerOptions peer_options;
        peer_options.page = "rtc_viewer.html";
        peer_options.netns = options.netns;
        peer_options.mdns_host_names = options.mdns_host_names;
        auto started = test::ChromiumPeer::start(peer_options);
        ASSERT_TRUE(started) << started.error().message();
        peer_ = std::move(*started);
        auto offer = peer_->wait_for_report("offer", 0, in(30s));
        ASSERT_TRUE(offer) << offer.error().message();
        auto done = peer_->wait_for_report("end-of-candidates", 0, in(30s));
        ASSERT_TRUE(done) << done.error().message();
        const auto candidates = peer_->reports_of("candidate");
        const auto address = options.our_address ? options.our_address : first_ipv4_host(candidates);
        ASSERT_TRUE(address) << "Chromium gathered no IPv4 host candidate";
        const auto only = *kestrune::IpAddress::parse(*address);
        // Started inside the namespace, the runtime's threads make every socket of ours there.
        if (options.netns != nullptr) options.netns->run([this] { runtime_.start(); });

        SettingEngine settings;
        settings.mdns_mode =
            options.mdns_host_names ? kestrune::MulticastDnsMode::QueryOnly : kestrune::MulticastDnsMode::Disabled;
        settings.candidate_types = {kestrune::CandidateType::Host};
        settings.network_types = {kestrune::NetworkType::Udp4};
        settings.ip_filter = [only](const kestrune::IpAddress& ip) { return ip == only; };
        settings.dtls_handshake_timeout = 10s;
        auto made = runtime_.block_on(PeerConnection::create({}, settings));
        ASSERT_TRUE(made) << made.error().message();
        pc_ = *made;

        auto [ctx, crx] = async::make_channel<std::shared_ptr<DataChannel>>(4);
        channels_tx_.emplace(std::move(ctx));
        channels_rx_.emplace(std::move(crx));
        // A dropped one shows as the test's wait failing.
        pc_->on_data_channel([this](std::shared_ptr<DataChannel> c) { (void)channels_tx_->try_send(c); });
        pc_->on_connection_state_change([s = states_](PeerConnectionState state) {
            std::lock_guard lock(s->mutex);
            s->seen.push_back(state);
            if (state == PeerConnectionState::Closed) s->closed.close();
            if (state == PeerConnectionState::Failed) s->failed.close();
        });
        test::ChromiumPeer* peer = peer_.get();
        pc_->on_ice_candidate([peer, send = options.send_our_candidates](std::optional<IceCandidateInit> c) {
            if (c && send) {
                peer->command(Json{{"type", "candidate"}, {"candidate", c->candidate}, {"mid", c->sdp_mid}}.dump());
            }
        });

        std::string offer_sdp = Json::parse(*offer).value("sdp", "");
        if (options.corrupt_offer_fingerprint) offer_sdp = corrupt_fingerprint(offer_sdp);
        auto set = runtime_.block_on(pc_->set_remote_offer(offer_sdp));
        ASSERT_TRUE(set) << set.error().message();
        for (const auto& r : candidates) {
            auto added = runtime_.block_on(pc_->add_ice_candidate(Json::parse(r).value("candidate", "")));
            EXPECT_TRUE(added) << added.error().message();
        }
        auto answer = runtime_.block_on(pc_->create_answer());
        ASSERT_TRUE(answer) << answer.error().message();
        peer_->command(Json{{"type", "answer"}, {"sdp", *answer},
                            {"corrupt_fingerprint", options.corrupt_answer_fingerprint},
                            {"max_message_size", options.viewer_max_message_size}}
                           .dump());
    }

    // Connected, with the viewer's channel open on both sides.
    void connect(Options options = Options()) {
        ASSERT_NO_FATAL_FAILURE(start(options));
        auto up = runtime_.block_on(pc_->wait_connected(30000ms));
        ASSERT_TRUE(up && *up) << "state " << peer_connection_state_name(pc_->connection_state()) << ": " << pc_->failure();
        auto got = runtime_.block_on(async::with_timeout(channels_rx_->receive(), 10s));
        ASSERT_TRUE(got) << "the viewer's channel never reached us";
        channel_ = *got;
        auto [mtx, mrx] = async::make_channel<DataChannelMessage>(100000);
        messages_rx_.emplace(std::move(mrx));
        channel_->on_message([tx = std::make_shared<async::Sender<DataChannelMessage>>(std::move(mtx))](
                                 // A dropped one shows as the test's wait failing.
                                 DataChannelMessage m) { (void)tx->try_send(std::move(m)); });
        channel_->on_close([c = channel_closed_] { c->close(); });
        auto open = peer_->wait_for_report("channel-open", 0, in(10s));
        ASSERT_TRUE(open) << open.error().message();
    }

    // The next channel the viewer opens after the first.
    std::shared_ptr<DataChannel> next_channel(std::chrono::seconds limit = 10s) {
        auto got = runtime_.block_on(async::with_timeout(channels_rx_->receive(), limit));
        return got ? *got : nullptr;
    }

    DataChannelMessage next_message(std::chrono::seconds limit = 10s) {
        auto got = runtime_.block_on(async::with_timeout(messages_rx_->receive(), limit));
        EXPECT_TRUE(got) << "no message from the viewer";
        return got ? std::move(*got) : DataChannelMessage{};
    }

    bool wait(const async::CloseSignal& signal, std::chrono::seconds limit) {
        return bool(runtime_.block_on(async::with_timeout(signal.wait(), limit)));
    }

    test::ChromiumPeer& peer() { return *peer_; }
    async::Runtime& runtime() { return runtime_; }
    PeerConnection& pc() { return *pc_; }
    DataChannel& channel() { return *channel_; }
    std::shared_ptr<DataChannel> channel_ptr() { return channel_; }
    const async::CloseSignal& channel_closed() const { return *channel_closed_; }
    const async::CloseSignal& pc_closed() const { return states_->closed; }
    const async::CloseSignal& pc_failed() const { return states_->failed; }
    std::vector<PeerConnectionState> states() const {
        std::lock_guard lock(states_->mutex);
        return states_->seen;
    }

private:
    struct States {
        std::mutex mutex;
        std::vector<PeerConnectionState> seen;
        async::CloseSignal closed;
        async::CloseSignal failed;
    };
    std::unique_ptr<test::ChromiumPeer> peer_;
    async::Runtime runtime_;
    std::shared_ptr<PeerConnection> pc_;
    std::shared_ptr<States> states_ = std::make_shared<States>();
    std::optional<async::Sender<std::shared_ptr<DataChannel>>> channels_tx_;
    std::optional<async::Receiver<std::shared_ptr<DataChannel>>> channels_rx_;
    std::shared_ptr<DataChannel> channel_;
    std::optional<async::Receiver<DataChannelMessage>> messages_rx_;
    std::shared_ptr<async::CloseSignal> channel_closed_ = std::make_shared<async::CloseSignal>();
};

inline std::string b64(std::span<const std::uint8_t> bytes) {
    return base::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quill::rtc::browser_test
