// Our stack beside Chromium's own, in one run and on the same path: headless Chromium offers to our peer
// connection over its IPv4 host address, and two RTCPeerConnections inside the same page connect over that same
// address (tests/support/pages/rtc_pair.html). Each iteration measures both ways and the counters give the
// figures and the ratio ours/Chromium:
//  - set-up: from just before the offer is made to the offerer's data channel opening (the page's clock, so the
//    figure for ours includes signalling through the page's server, which Chromium-to-Chromium does not need).
//    Two fairer figures beside it: the pair with its offer sent out and back through the same server (one report
//    and one command, as ours has), and ours from the offer's arrival to the viewer's channel reaching us (our
//    clock), set beside the pair signalled directly;
//  - bulk throughput: a 20 MiB burst of 32 KiB messages, the browser sender keeping its bufferedAmount under
//    1 MiB, in either direction (offerer to answerer: Chromium to ours; answerer to offerer: ours to Chromium);
//  - offer to first frame: the program's own watch page (unchanged) in Chromium, from just before its createOffer
//    to its video's first frame shown, read over DevTools from marks a script added to each new document keeps
//    (the optimised program as a test copy in a network namespace, tests/app/watch_copy.hpp); beside the page's
//    pair with the offerer sending a canvas capture stream of the same size, signalled directly and with the offer
//    out and back through the server;
//  - relayed round trip: both ways forced through one coturn on the same address (relay candidates only, as
//    iceTransportPolicy "relay" does), a 1000-byte message out and echoed back, one at a time: ours to Chromium's
//    viewer and back (our clock), beside the page's own pair (the page's clock).
// Skipped when Chromium is missing.

#include "rtc/peer_connection.hpp"

#include "goal.hpp"
#include "ice/util/log.hpp"

#include "watch_copy.hpp"

#include "platform/folders.hpp"
#include "support/chromium_peer.hpp"
#include "support/coturn_peer.hpp"
#include "support/numbered_burst.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace async = quill::base::async;
using namespace quill::rtc;
using namespace std::chrono_literals;
using quill::base::Error;
using quill::base::Result;
using quill::test::ChromiumPeer;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BURST_SIZE = 32 * 1024;
constexpr std::size_t BURST_COUNT = 640;  // 20 MiB
constexpr double BURST_MIB = double(BURST_SIZE * BURST_COUNT) / (1024.0 * 1024.0);

using quill::test::in;

struct HostCandidate {
    std::string address;
    std::uint16_t port = 0;
};

// The IPv4 UDP host address and port of a "candidate:..." line, if it is one.
std::optional<HostCandidate> ipv4_host_candidate(const std::string& line) {
    std::istringstream fields(line);
    std::string foundation, component, protocol, priority, address, port, typ, type;
    if (!(fields >> foundation >> component >> protocol >> priority >> address >> port >> typ >> type)) {
        return std::nullopt;
    }
    if (type != "host" || (protocol != "udp" && protocol != "UDP") || address.find('.') == std::string::npos ||
        address.ends_with(".local")) {
        return std::nullopt;
    }
    return HostCandidate{address, static_cast<std::uint16_t>(std::stoul(port))};
}
std::optional<std::string> ipv4_host(const std::string& line) {
    auto c = ipv4_host_candidate(line);
    if (!c) return std::nullopt;
    return c->address;
}

// Calls fn(port, inode, receive_queue, drops) for each IPv4 UDP socket of this namespace, from /proc/net/udp: the
// bytes waiting in its receive buffer (as the kernel charges them against the buffer's size) and the datagrams the
// kernel dropped so far because that buffer was full.
template <class Fn>
void each_udp_socket(Fn fn) {
    std::FILE* f = std::fopen("/proc/net/udp", "r");
    if (f == nullptr) return;
    char line[512];
    (void)std::fgets(line, sizeof line, f);  // the heading
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // sl local rem st tx_queue:rx_queue tr retrnsmt uid timeout inode ref pointer drops
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues, tr, retransmits, uid, timeout, inode, ref, pointer, dropped;
        if (!(fields >> slot >> local >> remote >> st >> queues >> tr >> retransmits >> uid >> timeout >> inode >>
              ref >> pointer >> dropped)) {
            continue;
        }
        const auto colon = local.find(':');
        const auto queue_colon = queues.find(':');
        if (colon == std::string::npos || queue_colon == std::string::npos) continue;
        fn(static_cast<std::uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16)),
           std::strtoull(inode.c_str(), nullptr, 10), std::strtoull(queues.c_str() + queue_colon + 1, nullptr, 16),
           std::strtoull(dropped.c_str(), nullptr, 10));
    }
    std::fclose(f);
}

// The datagrams dropped so far at the sockets `wanted` picks (by local port and inode): a receiver's socket buffer
// that overflowed while its reader was busy.
template <class Wanted>
std::uint64_t udp_drops(Wanted wanted) {
    std::uint64_t drops = 0;
    each_udp_socket([&](std::uint16_t port, std::uint64_t inode, std::uint64_t, std::uint64_t dropped) {
        if (wanted(port, inode)) drops += dropped;
    });
    return drops;
}

// The bytes waiting unread at the sockets bound to `port`.
std::uint64_t udp_queue_at(std::uint16_t port) {
    std::uint64_t queued = 0;
    each_udp_socket([&](std::uint16_t p, std::uint64_t, std::uint64_t waiting, std::uint64_t) {
        if (port != 0 && p == port) queued += waiting;
    });
    return queued;
}

// While it lives, looks every millisecond at what waits unread in the socket at `port`: where our data on the wire
// sits when the receiver is slow to read it. Its largest and mean figures once stopped.
class QueueWatch {
public:
    explicit QueueWatch(std::uint16_t port)
        : thread_([this, port](std::stop_token stop) {
              try {
                  while (!stop.stop_requested()) {
                      const auto q = udp_queue_at(port);
                      peak_ = std::max(peak_, q);
                      sum_ += q;
                      ++looks_;
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
              } catch (...) {
                  // the figures so far stand
              }
          }) {}
    struct Figures {
        double peak_kB = 0;
        double mean_kB = 0;
    };
    Figures stop() {
        thread_.request_stop();
        thread_.join();
        const double mean = looks_ ? static_cast<double>(sum_) / static_cast<double>(looks_) : 0;
        return {static_cast<double>(peak_) / 1024, mean / 1024};
    }

private:
    std::uint64_t peak_ = 0;
    std::uint64_t sum_ = 0;
    std::uint64_t looks_ = 0;
    std::jthread thread_;  // last: it starts once the figures above exist
};

// Drops at every UDP socket of the namespace.
std::uint64_t all_udp_drops() {
    return udp_drops([](std::uint16_t, std::uint64_t) { return true; });
}

// Drops at the UDP sockets bound to `port`.
std::uint64_t udp_drops_at(std::uint16_t port) {
    return udp_drops([port](std::uint16_t p, std::uint64_t) { return port != 0 && p == port; });
}

// Drops at this process's own UDP sockets (found by their inodes among its open files).
std::uint64_t own_udp_drops() {
    std::set<std::uint64_t> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(e.path(), link_ec).string();
        if (!link_ec && target.starts_with("socket:[")) inodes.insert(std::strtoull(target.c_str() + 8, nullptr, 10));
    }
    return udp_drops([&inodes](std::uint16_t, std::uint64_t inode) { return inodes.contains(inode); });
}

// Where our side's set-up time goes: each step's first time, in ms from the offer's arrival here. The benchmark's
// own steps, the connection's handlers, and what the agent's diagnostic lines tell while a sink reads them.
class OurSteps {
public:
    void begin(Clock::time_point origin) {
        std::lock_guard lock(mutex_);
        origin_ = origin;
        origin_epoch_ms_ = std::chrono::duration<double, std::milli>(
                               std::chrono::system_clock::now().time_since_epoch() - (Clock::now() - origin))
                               .count();
        marks_.clear();
        checks_in_ = checks_out_ = peer_reflexive_ = held_ = 0;
    }
    void mark(const std::string& name) { mark_at(name, Clock::now()); }
    void mark_at(const std::string& name, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        if (!origin_ || marks_.contains(name)) return;
        marks_[name] = std::chrono::duration<double, std::milli>(at - *origin_).count();
    }
    // One of the agent's lines: a step when it is one the breakdown names.
    void line(const kestrune::log::Record& r) {
        const auto at = Clock::now();
        const std::string_view m = r.message;
        const bool selected = [&] {
            std::lock_guard lock(mutex_);
            return marks_.contains("selected");
        }();
        if (m.find("Setting new connection state: Checking") != std::string_view::npos) mark_at("checking", at);
        if (m.find("ping STUN from") != std::string_view::npos) {
            mark_at("check_out", at);
            if (!selected) count(checks_out_);
        }
        if (m.find("inbound STUN (Request)") != std::string_view::npos) {
            mark_at("check_in", at);
            if (!selected) count(checks_in_);
        }
        // A check from an address the viewer's signalling has not brought yet.
        if (m.find("adding a new peer-reflexive candidate") != std::string_view::npos && !selected) {
            count(peer_reflexive_);
        }
        // The viewer's nomination came before our check on its pair had succeeded; that check's success answers it.
        if (m.find("nomination held until our check succeeds") != std::string_view::npos && !selected) {
            count(held_);
        }
        if (m.find("inbound STUN (SuccessResponse)") != std::string_view::npos) mark_at("response_in", at);
        if (m.find("Found valid candidate pair") != std::string_view::npos) mark_at("succeeded", at);
        if (m.find("Set selected candidate pair") != std::string_view::npos && !m.ends_with(": None")) {
            mark_at("selected", at);
        }
    }
    // The origin on the wall clock, in ms since the epoch: what puts these marks on the page's timeline.
    double origin_epoch_ms() const {
        std::lock_guard lock(mutex_);
        return origin_epoch_ms_;
    }
    // The marks, the checks each way before a pair was selected, and the viewer's addresses first met in a check.
    std::map<std::string, double> marks() const {
        std::lock_guard lock(mutex_);
        auto out = marks_;
        out["checks_in_before_selection"] = checks_in_;
        out["checks_out_before_selection"] = checks_out_;
        out["peer_reflexive_before_selection"] = peer_reflexive_;
        out["nominations_held_before_selection"] = held_;
        return out;
    }

private:
    void count(int& n) {
        std::lock_guard lock(mutex_);
        ++n;
    }
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> origin_;
    double origin_epoch_ms_ = 0;
    std::map<std::string, double> marks_;
    int checks_in_ = 0;
    int checks_out_ = 0;
    int peer_reflexive_ = 0;
    int held_ = 0;
};

// Round trips run on the runtime, as the page's pair sends from its own message handler: each message goes out
// once the last echo is in, with no thread of the benchmark's between the two.
boost::asio::awaitable<Result<void>> echoed_round_trips(DataChannel& channel, const std::vector<std::uint8_t>& message,
                                                        quill::base::async::Receiver<int>& echoed, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto sent = co_await channel.send_binary(message);
        if (!sent) co_return Error("our relayed message was not sent: " + sent.error().message());
        // GCC 12: awaited into a local, not in the condition
        auto echo = co_await echoed.receive();
        if (!echo) co_return Error("the viewer's echo did not come back");
    }
    co_return Result<void>{};
}

// What our side's handlers hand to the benchmark's thread.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<DataChannel> channel;
    Clock::time_point channel_at;
    // The burst being received.
    std::size_t expect = 0;
    std::size_t got = 0;
    bool ok = true;
    std::optional<Clock::time_point> done_at;

    // Messages that came outside a burst, the viewer's echoes, are told to the round-trip loop.
    std::optional<quill::base::async::Sender<int>> echo_told;

    void take(const DataChannelMessage& m) {
        std::lock_guard lock(mutex);
        if (expect == 0) {
            if (echo_told) (void)echo_told->try_send(0);
            return;
        }
        const auto& d = m.data;
        if (d.size() != BURST_SIZE) {
            ok = false;
        } else {
            const std::uint32_t index =
                (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
            if (index != got) ok = false;
            for (std::size_t j = 4; j < d.size(); j += 997) {
                if (d[j] != static_cast<std::uint8_t>(index + j)) ok = false;
            }
        }
        if (++got == expect) {
            done_at = Clock::now();
            changed.notify_all();
        }
    }
};

double ms_of(const std::string& report, const char* field) { return Json::parse(report).value(field, -1.0); }

// One Chromium for the whole run, with either our connection to its viewer or its own pair up, as asked.
class Fixture {
public:
    Fixture() {
        quill::test::ChromiumPeerOptions options;
        options.page = "rtc_pair.html";
        auto started = ChromiumPeer::start(options);
        if (!started) {
            error_ = started.error().message();
            return;
        }
        peer_ = std::move(*started);
        if (auto loaded = peer_->wait_for_report("loaded", 0, in(30s)); !loaded) {
            error_ = loaded.error().message();
            return;
        }
        // The first connection finds the address both paths then use, and warms both browser and stack up.
        if (auto up = connect_ours(); !up) error_ = "first connection: " + up.error().message();
    }

    ~Fixture() {
        close_other();
        close_ours();
        close_pair();
    }

    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }
    // Of the last connect_ours: from the offer's arrival here to the viewer's channel reaching us, in ms.
    double ours_from_offer_ms() const { return ours_from_offer_ms_; }
    // Of the last connect_ours: our side's steps, and the viewer's as its page saw them (ms from its offer).
    std::map<std::string, double> our_steps() const { return steps_->marks(); }
    // The viewer's steps, with ours among them (as "ours_..."), moved onto the page's clock by the two wall
    // clocks, the offer's arrival here as "ours_offer_in".
    Json viewer_steps() const {
        const auto open = Json::parse(last_open_);
        Json marks = open.value("marks", Json::object());
        const double began = open.value("began_epoch_ms", 0.0);
        if (began > 0) {
            const double shift = steps_->origin_epoch_ms() - began;
            marks["ours_offer_in"] = shift;
            for (const auto& [name, ms] : steps_->marks()) {
                if (!name.ends_with("_before_selection")) marks["ours_" + name] = ms + shift;
            }
        }
        return marks;
    }
    // Of the last open_pair: the offerer's steps as the page saw them.
    Json pair_steps() const { return Json::parse(last_pair_open_).value("marks", Json::object()); }
    // The DTLS version the viewer's connection to ours, and the page's pair, settled on (getStats' names).
    std::string viewer_dtls() const { return Json::parse(last_open_).value("dtls", ""); }
    std::string pair_dtls() const { return Json::parse(last_pair_open_).value("dtls", ""); }
    // While it lives, the agent's lines mark our side's steps.
    class AgentLines {
    public:
        explicit AgentLines(std::shared_ptr<OurSteps> steps) {
            kestrune::log::set_sink([steps](const kestrune::log::Record& r) { steps->line(r); },
                                    kestrune::log::Level::Trace);
        }
        ~AgentLines() { kestrune::log::set_sink({}, kestrune::log::Level::Error); }
        AgentLines(const AgentLines&) = delete;
        AgentLines& operator=(const AgentLines&) = delete;
    };
    AgentLines read_agent_lines() { return AgentLines(steps_); }

    // Set-up of a fresh connection from Chromium's viewer to ours, in ms; it stays up. Relayed: both ends take
    // only relay candidates, from the coturn of start_relay().
    Result<double> connect_ours(bool relayed = false) {
        close_other();
        close_ours();
        const int session = ++sessions_;
        // Our connection is made before the viewer's offer is asked for, as the product's session makes its own
        // before it waits for the offer, and as the page makes its pair's answerer before the offer. Only the first
        // time does it wait for the offer: the address it keeps to comes with the viewer's candidates.
        if (!address_.empty()) {
            if (auto made = make_ours(relayed); !made) return std::move(made).error();
        }
        Json offer_command{{"type", "viewer-offer"}, {"session", session}};
        if (relayed) offer_command["relay"] = turn_servers();
        peer_->command(offer_command.dump());
        auto offer = peer_->wait_for_report("offer", session - 1, in(20s));
        if (!offer) return std::move(offer).error();
        const auto offer_arrived = Clock::now();
        steps_->begin(offer_arrived);

        if (address_.empty()) {
            // Only the first time: wait for a host address to share with Chromium.
            const auto deadline = in(20s);
            while (address_.empty()) {
                for (const auto& r : peer_->reports_of("candidate")) {
                    if (auto a = ipv4_host(Json::parse(r).value("candidate", ""))) {
                        address_ = *a;
                        break;
                    }
                }
                if (address_.empty()) {
                    if (Clock::now() > deadline) return Error("Chromium gathered no IPv4 host candidate");
                    std::this_thread::sleep_for(5ms);
                }
            }
            if (auto made = make_ours(relayed); !made) return std::move(made).error();
        }

        // Chromium's candidates go across as they come, from the moment our connection has the offer, while the
        // answer is made and the connection comes up, as the pair's do inside the page.
        std::atomic<bool> offer_set{false};
        std::jthread forwarder([this, session, &offer_set](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (offer_set.load()) forward_candidates(session);
                // Only a pause between looks: the candidates are read from the reports above.
                (void)peer_->wait_for_report("candidate", candidates_seen_, Clock::now() + 5ms);
            }
        });
        auto answer = runtime_.block_on(answer_offer(pc_, Json::parse(*offer).value("sdp", ""), &offer_set));
        if (!answer) return std::move(answer).error();
        steps_->mark("answered");
        {
            std::lock_guard lock(trickle_->mutex);
            peer_->command(Json{{"type", "answer"}, {"sdp", *answer}}.dump());
            trickle_->answer_sent = true;
            for (const auto& command : std::exchange(trickle_->held, {})) peer_->command(command);
        }

        auto open = peer_->wait_for_report("viewer-open", session - 1, in(30s));
        if (!open) {
            return Error("the viewer's channel never opened: " + open.error().message() + "; ours " +
                         std::string(peer_connection_state_name(pc_->connection_state())) + " " + pc_->failure());
        }
        forwarder.request_stop();
        forwarder.join();
        std::unique_lock lock(inbox_->mutex);
        if (!inbox_->changed.wait_for(lock, 10s, [this] { return inbox_->channel != nullptr; })) {
            return Error("the viewer's channel never reached us");
        }
        ours_from_offer_ms_ = std::chrono::duration<double, std::milli>(inbox_->channel_at - offer_arrived).count();
        last_open_ = *open;
        return ms_of(*open, "setup_ms");
    }

    // Our connection for the next set-up, with its handlers (pc_).
    Result<void> make_ours(bool relayed) {
        SettingEngine settings;
        settings.mdns_mode = kestrune::MulticastDnsMode::Disabled;
        settings.candidate_types = {kestrune::CandidateType::Host};
        settings.network_types = {kestrune::NetworkType::Udp4};
        const auto only = *kestrune::IpAddress::parse(address_);
        settings.ip_filter = [only](const kestrune::IpAddress& ip) { return ip == only; };
        settings.dtls_handshake_timeout = 10s;
        RtcConfiguration configuration;
        if (relayed) {
            settings.candidate_types = {kestrune::CandidateType::Relay};
            configuration.ice_servers.push_back({{turn_url()}, coturn_->options().user, coturn_->options().password});
        }
        inbox_ = std::make_shared<Inbox>();
        trickle_ = std::make_shared<Trickle>();
        auto made = runtime_.block_on(PeerConnection::create(std::move(configuration), std::move(settings)));
        if (!made) return std::move(made).error().with_context("our peer connection");
        pc_ = std::move(*made);
        pc_->on_data_channel([inbox = inbox_, steps = steps_](std::shared_ptr<DataChannel> c) {
            steps->mark("channel");
            c->on_message([inbox](DataChannelMessage m) { inbox->take(m); });
            std::lock_guard lock(inbox->mutex);
            inbox->channel_at = Clock::now();
            inbox->channel = std::move(c);
            inbox->changed.notify_all();
        });
        pc_->on_connection_state_change([steps = steps_](PeerConnectionState state) {
            if (state == PeerConnectionState::Connected) steps->mark("connected");
        });
        pc_->on_ice_candidate([peer = peer_.get(), trickle = trickle_](std::optional<IceCandidateInit> c) {
            if (!c) return;
            auto command = Json{{"type", "candidate"}, {"candidate", c->candidate}, {"mid", c->sdp_mid}}.dump();
            std::lock_guard lock(trickle->mutex);
            if (trickle->answer_sent) {
                peer->command(command);
            } else {
                trickle->held.push_back(std::move(command));
            }
        });
        return {};
    }

    // A coturn on the address both paths use, once.
    Result<void> start_relay() {
        if (coturn_) return {};
        quill::test::CoturnOptions options;
        options.listen_ip = address_;
        auto coturn = std::make_unique<quill::test::CoturnPeer>(options);
        std::string why;
        if (!coturn->wait_ready(10s, &why)) return Error("coturn: " + why);
        coturn_ = std::move(coturn);
        return {};
    }

    // Mean round trip in ms of `count` messages from ours to Chromium's viewer and back, one at a time, over a
    // fresh relayed connection.
    Result<double> ours_relayed_round_trips(std::size_t count) {
        auto up = connect_ours(true);
        if (!up) return std::move(up).error().with_context("relayed connection");
        peer_->command(Json{{"type", "echo"}}.dump());
        (void)signalling_round_trip();  // the page has taken the command before the first message goes
        auto [told, echoed] = quill::base::async::make_channel<int>(4);
        std::shared_ptr<DataChannel> channel;
        {
            std::lock_guard lock(inbox_->mutex);
            channel = inbox_->channel;
            inbox_->echo_told.emplace(std::move(told));
        }
        const std::vector<std::uint8_t> message(ROUND_TRIP_SIZE, 0x42);
        const auto began = Clock::now();
        auto done = runtime_.block_on(
            quill::base::async::with_timeout(echoed_round_trips(*channel, message, echoed, count), 60s));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        close_ours();
        if (!done) return std::move(done).error().with_context("relayed round trips");
        return ms / static_cast<double>(count);
    }

    // The same between the page's own pair, both through the same coturn.
    Result<double> pair_relayed_round_trips(std::size_t count) {
        peer_->command(Json{{"type", "relayed-pair-open"}, {"servers", turn_servers()}}.dump());
        auto open = peer_->wait_for_report("relayed-pair-open", relayed_pairs_, in(30s));
        if (!open) return std::move(open).error().with_context("relayed pair");
        peer_->command(Json{{"type", "relayed-round-trips"}, {"count", count}, {"size", ROUND_TRIP_SIZE}}.dump());
        auto done = peer_->wait_for_report("relayed-round-trips", relayed_pairs_, in(60s));
        peer_->command(Json{{"type", "close-relayed-pair"}}.dump());
        // The round trips are already measured; a close that is not reported changes nothing of them.
        (void)peer_->wait_for_report("relayed-pair-closed", relayed_pairs_, in(10s));
        ++relayed_pairs_;
        if (!done) return std::move(done).error();
        return ms_of(*done, "ms") / static_cast<double>(count);
    }

    void close_ours() {
        if (!pc_) return;
        runtime_.block_on(pc_->close());
        pc_.reset();
        inbox_.reset();
        peer_->command(Json{{"type", "close-viewer"}}.dump());
        (void)peer_->wait_for_report("viewer-closed", viewer_closes_++, in(10s));  // ours is closed either way
    }

    // Set-up of a fresh pair inside the page, in ms; it stays up. Signalled: its offer goes out to us as a report
    // and comes back as a command.
    Result<double> open_pair(bool signalled = false) {
        close_pair();
        peer_->command(Json{{"type", "pair-open"}, {"address", address_}, {"signalled", signalled}}.dump());
        if (signalled) {
            auto offer = peer_->wait_for_report("pair-offer", pair_offers_++, in(30s));
            if (!offer) return std::move(offer).error();
            peer_->command(Json{{"type", "pair-offer-back"}, {"sdp", Json::parse(*offer).value("sdp", "")}}.dump());
        }
        auto open = peer_->wait_for_report("pair-open", pairs_++, in(30s));
        if (!open) return std::move(open).error();
        pair_up_ = true;
        last_pair_open_ = *open;
        return ms_of(*open, "setup_ms");
    }

    // A fresh pair inside the page with the offerer sending a width x height canvas as video: its report
    // ({ms from just before the offer to the answerer's first frame shown, width, height, codec}); it stays up.
    Result<Json> open_video_pair(bool signalled, int width, int height) {
        close_pair();
        peer_->command(Json{{"type", "video-pair"},
                            {"address", address_},
                            {"signalled", signalled},
                            {"width", width},
                            {"height", height}}
                           .dump());
        pair_up_ = true;
        if (signalled) {
            auto offer = peer_->wait_for_report("pair-offer", pair_offers_++, in(30s));
            if (!offer) return std::move(offer).error();
            peer_->command(Json{{"type", "pair-offer-back"}, {"sdp", Json::parse(*offer).value("sdp", "")}}.dump());
        }
        auto frame = peer_->wait_for_report("video-pair-frame", video_pairs_++, in(30s));
        if (!frame) return std::move(frame).error();
        return Result<Json>(boost::system::in_place_value, Json::parse(*frame));
    }

    void close_pair() {
        if (!pair_up_) return;
        pair_up_ = false;
        peer_->command(Json{{"type", "close-pair"}}.dump());
        (void)peer_->wait_for_report("pair-closed", pair_closes_++, in(10s));  // the next pair is a fresh one
    }

    Result<void> ensure_ours() {
        if (pc_ && pc_->connection_state() == PeerConnectionState::Connected) return {};
        auto up = connect_ours();
        if (!up) return std::move(up).error();
        return {};
    }
    Result<void> ensure_pair() {
        if (pair_up_) return {};
        auto up = open_pair();
        if (!up) return std::move(up).error();
        return {};
    }

    // One command to the page and its report back, in ms: what a signalling exchange costs our path.
    Result<double> signalling_round_trip() {
        const auto began = Clock::now();
        peer_->command(Json{{"type", "ping"}}.dump());
        auto pong = peer_->wait_for_report("pong", pings_++, in(10s));
        if (!pong) return std::move(pong).error();
        return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }

    // A burst from Chromium's viewer to ours, in MiB/s: from our command to our last message.
    Result<double> burst_to_ours() {
        {
            std::lock_guard lock(inbox_->mutex);
            inbox_->expect = BURST_COUNT;
            inbox_->got = 0;
            inbox_->ok = true;
            inbox_->done_at.reset();
        }
        const auto drops_before = own_udp_drops();
        const auto began = Clock::now();
        peer_->command(Json{{"type", "send-burst"}, {"count", BURST_COUNT}, {"size", BURST_SIZE}}.dump());
        std::unique_lock lock(inbox_->mutex);
        if (!inbox_->changed.wait_for(lock, 60s, [this] { return inbox_->done_at.has_value(); })) {
            return Error("the burst to us stalled at " + std::to_string(inbox_->got) + " messages");
        }
        last_burst_drops_ = own_udp_drops() - drops_before;
        if (!inbox_->ok) return Error("the burst to us came damaged or out of order");
        inbox_->expect = 0;
        const double s = std::chrono::duration<double>(*inbox_->done_at - began).count();
        return BURST_MIB / s;
    }

    // A burst from ours to Chromium's viewer, in MiB/s: from our first send to the page's report of the last.
    Result<double> burst_from_ours() {
        peer_->command(Json{{"type", "expect-burst"}, {"count", BURST_COUNT}, {"size", BURST_SIZE}}.dump());
        if (auto ready = peer_->wait_for_report("burst-ready", bursts_out_, in(10s)); !ready) {
            return std::move(ready).error();
        }
        std::shared_ptr<DataChannel> channel;
        {
            std::lock_guard lock(inbox_->mutex);
            channel = inbox_->channel;
        }
        const auto viewer_port = viewer_socket_port();
        const auto drops_before = udp_drops_at(viewer_port);
        sctpstat before{};
        usrsctp_get_stat(&before);
        // Looking costs a little CPU beside our sender, so only when asked.
        std::optional<QueueWatch> watch;
        if (std::getenv("QUILL_BENCH_RECEIVER_QUEUE") != nullptr) watch.emplace(viewer_port);
        const auto began = Clock::now();
        auto sent = runtime_.block_on(quill::test::send_numbered_burst(channel, BURST_COUNT, BURST_SIZE));
        if (!sent) return std::move(sent).error().with_context("our burst");
        auto received = peer_->wait_for_report("burst-received", bursts_out_++, in(60s));
        if (!received) return std::move(received).error();
        const double s = std::chrono::duration<double>(Clock::now() - began).count();
        last_burst_queue_ = watch ? std::optional(watch->stop()) : std::nullopt;
        sctpstat after{};
        usrsctp_get_stat(&after);
        last_burst_out_ = {after.sctps_sendretransdata - before.sctps_sendretransdata,
                           after.sctps_timodata - before.sctps_timodata};
        last_burst_drops_ = udp_drops_at(viewer_port) - drops_before;
        if (!Json::parse(*received).value("ok", false)) return Error("our burst came damaged: " + *received);
        return BURST_MIB / s;
    }

    // What usrsctp counted during the last burst_from_ours (its counters are the process's, and ours is the only
    // association sending then): DATA chunks sent again, and retransmission timeouts.
    struct Resent {
        std::uint32_t chunks = 0;
        std::uint32_t timeouts = 0;
    };
    Resent last_burst_out() const { return last_burst_out_; }
    // Datagrams the receiver's socket dropped during the last burst to or from ours (its buffer overflowed).
    std::uint64_t last_burst_drops() const { return last_burst_drops_; }
    // What waited unread in the viewer's socket during the last burst_from_ours, when QUILL_BENCH_RECEIVER_QUEUE
    // asked for it.
    std::optional<QueueWatch::Figures> last_burst_queue() const { return last_burst_queue_; }
    // Datagrams dropped at the pair's sockets during its last burst: what the yardstick's own sender lost there.
    std::uint64_t last_pair_drops() const { return last_pair_drops_; }

    // The port of the viewer's host candidate on the shared address in the current session: the socket Chromium
    // receives our datagrams on.
    std::uint16_t viewer_socket_port() const {
        for (const auto& r : peer_->reports_of("candidate")) {
            const auto j = Json::parse(r);
            if (j.value("session", 0) != sessions_) continue;
            if (auto c = ipv4_host_candidate(j.value("candidate", "")); c && c->address == address_) return c->port;
        }
        return 0;
    }

    // A fresh connection from the viewer to a second Chromium, which answers in place of ours: a sender that, as
    // ours, runs in processes other than the viewer's. The page's pair sends from inside the viewer's browser,
    // where a busy moment holds its sends back as well as the viewer's reading.
    Result<void> connect_other() {
        close_ours();
        close_other();
        if (!other_) {
            quill::test::ChromiumPeerOptions options;
            options.page = "rtc_pair.html";
            auto started = ChromiumPeer::start(options);
            if (!started) return std::move(started).error().with_context("the other Chromium");
            other_ = std::move(*started);
            if (auto loaded = other_->wait_for_report("loaded", 0, in(30s)); !loaded) return std::move(loaded).error();
        }
        const int session = ++sessions_;
        peer_->command(Json{{"type", "viewer-offer"}, {"session", session}}.dump());
        auto offer = peer_->wait_for_report("offer", session - 1, in(20s));
        if (!offer) return std::move(offer).error();
        other_->command(Json{{"type", "answer-offer"},
                             {"sdp", Json::parse(*offer).value("sdp", "")},
                             {"address", address_}}
                            .dump());
        auto answer = other_->wait_for_report("answerer-answer", other_connections_, in(20s));
        if (!answer) return std::move(answer).error();
        other_up_ = true;
        peer_->command(Json{{"type", "answer"}, {"sdp", Json::parse(*answer).value("sdp", "")}}.dump());
        // Candidates go across both ways, the viewer's on the shared address only, as the pair's do, until both
        // ends have the channel.
        std::size_t viewer_sent = 0, other_seen = other_candidates_seen_;
        const auto deadline = in(30s);
        for (;;) {
            std::size_t of_session = 0;
            for (const auto& r : peer_->reports_of("candidate")) {
                const auto j = Json::parse(r);
                if (j.value("session", 0) != session) continue;
                auto c = ipv4_host_candidate(j.value("candidate", ""));
                if (!c || c->address != address_ || of_session++ < viewer_sent) continue;
                ++viewer_sent;
                other_->command(Json{{"type", "answerer-candidate-in"},
                                     {"candidate", j.value("candidate", "")},
                                     {"mid", j.value("mid", "")}}
                                    .dump());
            }
            const auto from_other = other_->reports_of("answerer-candidate");
            for (; other_seen < from_other.size(); ++other_seen) {
                const auto j = Json::parse(from_other[other_seen]);
                peer_->command(Json{{"type", "candidate"},
                                    {"candidate", j.value("candidate", "")},
                                    {"mid", j.value("mid", "")}}
                                   .dump());
            }
            other_candidates_seen_ = other_seen;
            if (peer_->reports_of("viewer-open").size() >= static_cast<std::size_t>(session) &&
                other_->reports_of("answerer-channel").size() > other_connections_) {
                break;
            }
            if (Clock::now() > deadline) return Error("the viewer's channel to the other Chromium never opened");
            // Only a pause between looks: the reports are read above.
            (void)peer_->wait_for_report("viewer-open", session - 1, Clock::now() + 5ms);
        }
        ++other_connections_;
        return {};
    }

    void close_other() {
        if (!other_up_) return;
        other_up_ = false;
        peer_->command(Json{{"type", "close-viewer"}}.dump());
        (void)peer_->wait_for_report("viewer-closed", viewer_closes_++, in(10s));  // the next is a fresh one
        other_->command(Json{{"type", "close-answerer"}}.dump());
        (void)other_->wait_for_report("answerer-closed", other_closes_++, in(10s));
    }

    // Ends the other Chromium, so that it costs the later benchmarks nothing.
    void drop_other() {
        close_other();
        other_.reset();
        other_connections_ = other_candidates_seen_ = other_closes_ = 0;
    }

    // A burst from the other Chromium to the viewer, in MiB/s: from our command to the page's report of the last
    // message, so the command's way to the other page counts against it.
    Result<double> burst_from_other() {
        peer_->command(Json{{"type", "expect-burst"}, {"count", BURST_COUNT}, {"size", BURST_SIZE}}.dump());
        if (auto ready = peer_->wait_for_report("burst-ready", bursts_out_, in(10s)); !ready) {
            return std::move(ready).error();
        }
        const auto viewer_port = viewer_socket_port();
        const auto drops_before = udp_drops_at(viewer_port);
        const auto began = Clock::now();
        other_->command(Json{{"type", "answerer-send-burst"}, {"count", BURST_COUNT}, {"size", BURST_SIZE}}.dump());
        auto received = peer_->wait_for_report("burst-received", bursts_out_++, in(60s));
        if (!received) return std::move(received).error();
        const double s = std::chrono::duration<double>(Clock::now() - began).count();
        last_burst_drops_ = udp_drops_at(viewer_port) - drops_before;
        if (!Json::parse(*received).value("ok", false)) return Error("the other's burst came damaged: " + *received);
        return BURST_MIB / s;
    }

    // A burst between the page's own pair, in MiB/s; forward: the offerer sends.
    Result<double> pair_burst(bool forward) {
        // Only the pair sends meanwhile, so every drop in the namespace is at one of its sockets.
        const auto drops_before = all_udp_drops();
        peer_->command(
            Json{{"type", "pair-burst"}, {"forward", forward}, {"count", BURST_COUNT}, {"size", BURST_SIZE}}.dump());
        auto done = peer_->wait_for_report("pair-burst", pair_bursts_++, in(60s));
        if (!done) return std::move(done).error();
        last_pair_drops_ = all_udp_drops() - drops_before;
        if (!Json::parse(*done).value("ok", false)) return Error("the pair's burst came damaged: " + *done);
        return BURST_MIB / (ms_of(*done, "ms") / 1000.0);
    }

private:
    static constexpr std::size_t ROUND_TRIP_SIZE = 1000;

    // Our side of the offer in one task on the runtime, as the product's session answers a viewer: the offer set
    // and the answer made, with no trip back to the benchmark's thread between the steps.
    static asio::awaitable<Result<std::string>> answer_offer(std::shared_ptr<PeerConnection> pc, std::string offer,
                                                             std::atomic<bool>* offer_set) {
        auto set = co_await pc->set_remote_offer(std::move(offer));
        if (!set) co_return std::move(set).error().with_context("the offer");
        offer_set->store(true);
        auto answer = co_await pc->create_answer();
        if (!answer) co_return std::move(answer).error().with_context("the answer");
        co_return answer;
    }

    std::string turn_url() const {
        return "turn:" + address_ + ":" + std::to_string(coturn_->port()) + "?transport=udp";
    }
    Json turn_servers() const {
        return Json::array({Json{{"urls", turn_url()},
                                 {"username", coturn_->options().user},
                                 {"credential", coturn_->options().password}}});
    }

    void forward_candidates(int session) {
        const auto all = peer_->reports_of("candidate");
        for (; candidates_seen_ < all.size(); ++candidates_seen_) {
            auto j = Json::parse(all[candidates_seen_]);
            if (j.value("session", 0) != session) continue;
            steps_->mark("candidate_seen");
            // A refused candidate shows as the connection not coming up.
            (void)runtime_.block_on(pc_->add_ice_candidate(j.value("candidate", "")));
            steps_->mark("candidate_added");
        }
    }

    std::string error_;
    std::unique_ptr<ChromiumPeer> peer_;
    // The second Chromium of connect_other, once asked for.
    std::unique_ptr<ChromiumPeer> other_;
    bool other_up_ = false;
    std::size_t other_connections_ = 0;
    std::size_t other_candidates_seen_ = 0;
    std::size_t other_closes_ = 0;
    std::unique_ptr<quill::test::CoturnPeer> coturn_;
    std::size_t relayed_pairs_ = 0;
    // Declared before the connection, so the connection goes first.
    async::Runtime runtime_;
    std::shared_ptr<PeerConnection> pc_;
    std::shared_ptr<Inbox> inbox_;
    // Our candidates follow the answer, as a browser's signalling has them: a candidate that reaches the viewer
    // first is refused there, and the page's poll would bring the answer only on its next round.
    struct Trickle {
        std::mutex mutex;
        bool answer_sent = false;
        std::vector<std::string> held;
    };
    std::shared_ptr<Trickle> trickle_ = std::make_shared<Trickle>();
    std::string address_;
    int sessions_ = 0;
    std::size_t candidates_seen_ = 0;
    std::size_t viewer_closes_ = 0;
    bool pair_up_ = false;
    std::size_t pairs_ = 0;
    std::size_t pair_offers_ = 0;
    std::size_t video_pairs_ = 0;
    double ours_from_offer_ms_ = 0;
    std::shared_ptr<OurSteps> steps_ = std::make_shared<OurSteps>();
    std::string last_open_ = "{}";
    std::string last_pair_open_ = "{}";
    std::size_t pair_closes_ = 0;
    std::size_t pair_bursts_ = 0;
    std::size_t bursts_out_ = 0;
    Resent last_burst_out_;
    std::uint64_t last_burst_drops_ = 0;
    std::optional<QueueWatch::Figures> last_burst_queue_;
    std::uint64_t last_pair_drops_ = 0;
    std::size_t pings_ = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Each iteration one measure of ours and then one of Chromium's; the counters give their means (times `scale`, in
// `unit`) and the ratio ours/Chromium. The first failure ends the run with its reason.
template <class Ours, class Chromium>
void side_by_side(benchmark::State& state, Ours measure_ours, Chromium measure_chromium, const std::string& unit,
                  double scale) {
    double ours = 0;
    double chromium = 0;
    for (auto _ : state) {
        auto a = measure_ours();
        if (!a) {
            state.SkipWithError(("ours: " + a.error().message()).c_str());
            break;
        }
        auto b = measure_chromium();
        if (!b) {
            state.SkipWithError(("Chromium pair: " + b.error().message()).c_str());
            break;
        }
        ours += *a;
        chromium += *b;
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ours_" + unit] = scale * ours / n;
    state.counters["chromium_" + unit] = scale * chromium / n;
    state.counters["ours/chromium"] = chromium > 0 ? ours / chromium : 0;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) return *middle;
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

// Each step's times over the iterations, for their medians.
class StepTimes {
public:
    void add(const std::string& side, const std::map<std::string, double>& marks) {
        for (const auto& [name, ms] : marks) times_[side + "." + name].push_back(ms);
    }
    void add(const std::string& side, const Json& marks) {
        for (const auto& [name, ms] : marks.items()) {
            if (ms.is_number()) times_[side + "." + name].push_back(ms.get<double>());
        }
    }
    // The medians as counters, and a table on stderr in the order of each side's median times, with every
    // iteration's figures when QUILL_BENCH_EACH is set.
    void report(benchmark::State& state) const {
        std::map<std::string, std::vector<std::pair<double, std::string>>> by_side;
        for (const auto& [key, times] : times_) {
            const double m = median(times);
            state.counters["step." + key] = m;
            by_side[key.substr(0, key.find('.'))].emplace_back(m, key);
        }
        const bool each = std::getenv("QUILL_BENCH_EACH") != nullptr;
        std::fprintf(stderr, "set-up steps, median ms (ours: from the offer's arrival, our clock; viewer and pair: "
                             "from just before the offer, the page's clock)\n");
        for (auto& [side, steps] : by_side) {
            std::sort(steps.begin(), steps.end());
            for (const auto& [m, key] : steps) {
                std::fprintf(stderr, "  %-40s %8.2f", key.c_str(), m);
                if (each) {
                    for (double t : times_.at(key)) std::fprintf(stderr, " %.1f", t);
                }
                std::fprintf(stderr, "\n");
            }
        }
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

// The offerer's set-up cut into its phases, in ms, from the page's marks of one set-up: the offer out and the answer
// in (signalling and the answerer's work), ICE until the offerer's pair is selected, the DTLS handshake, and SCTP
// until the channel is open. Each iteration's own differences, so that their medians add up as a median of sums
// would not.
std::map<std::string, double> set_up_phases(const Json& marks) {
    const auto at = [&marks](const char* name) { return marks.value(name, -1.0); };
    std::map<std::string, double> phases;
    const auto phase = [&](const char* name, const char* from, const char* to) {
        if (at(from) >= 0 && at(to) >= 0) phases[name] = at(to) - at(from);
    };
    phase("1_offer_to_answer", "offer_set", "answer_in");
    phase("2_ice", "answer_in", "pair_selected");
    phase("3_dtls", "pair_selected", "dtls_connected");
    phase("4_sctp", "dtls_connected", "open");
    return phases;
}

// Both set-ups each iteration: a fresh connection to ours, then a fresh pair inside the page.
void BM_SetUpSideBySide(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    const auto agent_lines = f.read_agent_lines();
    StepTimes steps;
    int nominated_again = 0;
    int nominations_held = 0;
    int nominated_again_unsignalled = 0;
    std::vector<double> nominated_again_waits;
    double ours = 0;
    double chromium = 0;
    double signalling = 0;
    double ours_from_offer = 0;
    double chromium_signalled = 0;
    std::vector<double> each_ours, each_signalled;
    // A DTLS 1.3 handshake takes one round trip less than 1.2's, so which each side used is part of the picture.
    std::map<std::string, int> dtls_versions;
    for (auto _ : state) {
        auto rtt = f.signalling_round_trip();
        if (!rtt) {
            state.SkipWithError(("signalling: " + rtt.error().message()).c_str());
            break;
        }
        signalling += *rtt;
        auto a = f.connect_ours();
        if (!a) {
            state.SkipWithError(("ours: " + a.error().message()).c_str());
            break;
        }
        ours_from_offer += f.ours_from_offer_ms();
        auto b = f.open_pair();
        if (!b) {
            state.SkipWithError(("Chromium pair: " + b.error().message()).c_str());
            break;
        }
        auto c = f.open_pair(true);
        if (!c) {
            state.SkipWithError(("Chromium pair, signalled: " + c.error().message()).c_str());
            break;
        }
        ours += *a;
        chromium += *b;
        chromium_signalled += *c;
        each_ours.push_back(*a);
        each_signalled.push_back(*c);
        const auto our_steps = f.our_steps();
        // Every check the viewer sends nominates. When its first found the pair not yet succeeded on our side (our
        // own check still unanswered, or not sent because the viewer's candidate had not come), it was held, and
        // answered once our check succeeded.
        if (our_steps.at("nominations_held_before_selection") > 0) ++nominations_held;
        // More than one check from the viewer before our selection: our check did not succeed before the viewer
        // nominated again on its own next round.
        if (our_steps.at("checks_in_before_selection") > 1) {
            ++nominated_again;
            // What it cost: from the viewer's first check reaching us to our selection at its next nomination.
            if (our_steps.contains("check_in") && our_steps.contains("selected")) {
                nominated_again_waits.push_back(our_steps.at("selected") - our_steps.at("check_in"));
            }
            // Its first check came from an address its candidates had not brought us yet: no check of ours could
            // have been on that pair before it.
            if (our_steps.at("peer_reflexive_before_selection") > 0) ++nominated_again_unsignalled;
        }
        steps.add("ours", our_steps);
        steps.add("viewer", f.viewer_steps());
        steps.add("pair_signalled", f.pair_steps());
        steps.add("phase_viewer", set_up_phases(f.viewer_steps()));
        steps.add("phase_pair", set_up_phases(f.pair_steps()));
        ++dtls_versions["ours " + f.viewer_dtls()];
        ++dtls_versions["pair " + f.pair_dtls()];
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ours_ms"] = ours / n;
    state.counters["chromium_ms"] = chromium / n;
    state.counters["ours/chromium"] = chromium > 0 ? ours / chromium : 0;
    // The same signalling path for both: the pair's offer out and back through the page's server.
    state.counters["chromium_signalled_ms"] = chromium_signalled / n;
    state.counters["ours/chromium_signalled"] = chromium_signalled > 0 ? ours / chromium_signalled : 0;
    // Ours without the signalling before it: from the offer's arrival, beside the pair signalled directly.
    state.counters["ours_from_offer_ms"] = ours_from_offer / n;
    state.counters["ours_from_offer/chromium"] = chromium > 0 ? ours_from_offer / chromium : 0;
    // Our path signals through the page's server and Chromium's pair does not: this is what one exchange costs.
    state.counters["signalling_rtt_ms"] = signalling / n;
    // The typical set-up beside the mean: a check the viewer sends again (tens of ms later, on either side) moves
    // the mean of a few set-ups by more than everything else.
    const double ours_median = median(each_ours);
    const double signalled_median = median(each_signalled);
    state.counters["ours_median_ms"] = ours_median;
    state.counters["chromium_signalled_median_ms"] = signalled_median;
    quill::bench::at_most(state, "ours/chromium_signalled_median",
                          signalled_median > 0 ? ours_median / signalled_median : 0, 1.2);
    state.counters["set_ups_nomination_held"] = nominations_held;
    state.counters["set_ups_nominated_again"] = nominated_again;
    state.counters["set_ups_nominated_again_from_unsignalled_address"] = nominated_again_unsignalled;
    state.counters["nominated_again_wait_median_ms"] = median(nominated_again_waits);
    steps.report(state);
    std::fprintf(stderr, "DTLS versions (FEFD: 1.2, FEFC: 1.3), set-ups of each:");
    for (const auto& [side, count] : dtls_versions) std::fprintf(stderr, " %s x%d;", side.c_str(), count);
    std::fprintf(stderr, "\n");
    state.SetLabel("offer to offerer's channel open, over " + f.address());
}
BENCHMARK(BM_SetUpSideBySide)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0) 0: the offerer sends (Chromium to ours, beside Chromium to Chromium); 1: the answerer sends (ours to
// Chromium, beside Chromium to Chromium the other way). Each iteration one burst of ours and then one of the pair;
// the counters give every iteration's figures and ratio (a stall in one burst shows there instead of vanishing in
// a ratio of sums), and the median and lowest ratio beside their goals.
void BM_BulkSideBySide(benchmark::State& state) {
    const bool offerer_sends = state.range(0) == 0;
    auto& f = fixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    if (auto up = f.ensure_ours(); !up) {
        state.SkipWithError(("ours: " + up.error().message()).c_str());
        return;
    }
    if (auto up = f.ensure_pair(); !up) {
        state.SkipWithError(("Chromium pair: " + up.error().message()).c_str());
        return;
    }
    std::vector<double> each_ours, each_chromium, ratios;
    std::vector<Fixture::Resent> resent;
    std::vector<std::uint64_t> drops, pair_drops;
    std::vector<std::optional<QueueWatch::Figures>> queues;
    for (auto _ : state) {
        auto a = offerer_sends ? f.burst_to_ours() : f.burst_from_ours();
        if (!a) {
            state.SkipWithError(("ours: " + a.error().message()).c_str());
            break;
        }
        auto b = f.pair_burst(offerer_sends);
        if (!b) {
            state.SkipWithError(("Chromium pair: " + b.error().message()).c_str());
            break;
        }
        each_ours.push_back(*a);
        each_chromium.push_back(*b);
        resent.push_back(f.last_burst_out());
        drops.push_back(f.last_burst_drops());
        queues.push_back(offerer_sends ? std::nullopt : f.last_burst_queue());
        pair_drops.push_back(f.last_pair_drops());
        ratios.push_back(*b > 0 ? *a / *b : 0);
    }
    for (std::size_t i = 0; i < ratios.size(); ++i) {
        const auto n = std::to_string(i + 1);
        state.counters["ours_MiB/s_" + n] = each_ours[i];
        state.counters["chromium_MiB/s_" + n] = each_chromium[i];
        state.counters["ratio_" + n] = ratios[i];
        // Datagrams the receiving side's socket dropped (its buffer overflowed): Chromium's viewer when ours sends,
        // ours when Chromium sends.
        state.counters["receiver_drops_" + n] = static_cast<double>(drops[i]);
        state.counters["pair_receiver_drops_" + n] = static_cast<double>(pair_drops[i]);
        if (!offerer_sends) {
            // A lost retransmission waits out the retransmission timeout: where a slow burst of ours lost its time.
            state.counters["ours_resent_chunks_" + n] = resent[i].chunks;
            state.counters["ours_timeouts_" + n] = resent[i].timeouts;
            // Our data on the wire waiting unread in the viewer's socket (kB as the kernel charges them against its
            // 128 KiB): a full window waiting there means the burst was held by the receiver's reading, not by us.
            if (queues[i]) {
                state.counters["receiver_queue_peak_kB_" + n] = queues[i]->peak_kB;
                state.counters["receiver_queue_mean_kB_" + n] = queues[i]->mean_kB;
            }
        }
    }
    state.counters["ours_median_MiB/s"] = median(each_ours);
    state.counters["chromium_median_MiB/s"] = median(each_chromium);
    quill::bench::at_least(state, "ratio_median", median(ratios), 1.0);
    if (!offerer_sends) {
        quill::bench::at_least(state, "ratio_lowest", ratios.empty() ? 0 : *std::ranges::min_element(ratios), 0.9);
    }
    state.SetLabel(offerer_sends ? "Chromium to ours | offerer to answerer" : "ours to Chromium | answerer to offerer");
}
BENCHMARK(BM_BulkSideBySide)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Added to each new document of the watch page's browser: the time of the first createOffer and of the video's first
// frame shown, both on the page's clock, in window.quillFirstFrame, with the steps between as the page sees them
// (descriptions, ICE, the selected pair, DTLS, the track, the channel open, and the first frame's last packet in and
// its decode).
// The page itself is served unchanged.
constexpr const char* FIRST_FRAME_MARKS = R"JS((() => {
  const t = {offer: null, frame: null, width: 0, height: 0, marks: {}};
  window.quillFirstFrame = t;
  if (typeof RTCPeerConnection === "undefined") return;
  const mark = (name, at) => { if (!(name in t.marks)) t.marks[name] = at === undefined ? performance.now() : at; };
  const watch_transport = (pc) => {
    const receiver = pc.getReceivers().find((r) => r.transport);
    const dtls = receiver && receiver.transport;
    if (!dtls || t.watched) return;
    t.watched = true;
    const on_dtls = () => mark("dtls_" + dtls.state);
    const on_pair = () => mark("pair_selected");
    dtls.addEventListener("statechange", on_dtls);
    dtls.iceTransport.addEventListener("selectedcandidatepairchange", on_pair);
    if (dtls.state !== "new") on_dtls();
    if (dtls.iceTransport.getSelectedCandidatePair()) on_pair();
  };
  const proto = RTCPeerConnection.prototype;
  const create = proto.createOffer;
  proto.createOffer = function (...args) {
    if (t.offer === null) {
      t.offer = performance.now();
      this.addEventListener("iceconnectionstatechange", () => mark("ice_" + this.iceConnectionState));
      this.addEventListener("connectionstatechange", () => mark("pc_" + this.connectionState));
    }
    return create.apply(this, args);
  };
  // The viewer's channel open: our association is up (the program's connection is connected) by then.
  const create_channel = proto.createDataChannel;
  proto.createDataChannel = function (...args) {
    const channel = create_channel.apply(this, args);
    channel.addEventListener("open", () => mark("channel_open"));
    return channel;
  };
  const set_local = proto.setLocalDescription;
  proto.setLocalDescription = function (...args) {
    return set_local.apply(this, args).then((r) => { mark("offer_set"); return r; });
  };
  const set_remote = proto.setRemoteDescription;
  proto.setRemoteDescription = function (...args) {
    mark("answer_in");
    return set_remote.apply(this, args).then((r) => {
      mark("answer_set");
      watch_transport(this);
      return r;
    });
  };
  document.addEventListener("DOMContentLoaded", () => {
    const v = document.querySelector("video");
    if (!v || !v.requestVideoFrameCallback) return;
    v.requestVideoFrameCallback((now, meta) => {
      t.frame = performance.now();
      t.width = v.videoWidth;
      t.height = v.videoHeight;
      if (meta.receiveTime) mark("frame_received", meta.receiveTime);
      if (meta.processingDuration) t.decode_ms = meta.processingDuration * 1000;
    });
  });
})())JS";

// The page's marks as ms from its offer; absent ones are left out.
Json marks_from_offer(const Json& page) {
    Json out = Json::object();
    const double offer = page.value("offer", 0.0);
    if (page.contains("marks")) {
        for (const auto& [name, at] : page["marks"].items()) {
            if (at.is_number()) out[name] = at.get<double>() - offer;
        }
    }
    out["frame_shown"] = page.value("frame", 0.0) - offer;
    return out;
}

// Where the first frame's time goes, from the offer: descriptions, ICE, DTLS, then the picture (from DTLS done to
// the first frame's last packet in) and its showing (from there to the frame shown).
std::map<std::string, double> first_frame_phases(const Json& marks) {
    const auto at = [&marks](const char* name) { return marks.value(name, -1.0); };
    std::map<std::string, double> phases;
    const auto phase = [&](const char* name, double from, double to) {
        if (from >= 0 && to >= 0) phases[name] = to - from;
    };
    phase("1_offer_to_answer", 0, at("answer_in"));
    phase("2_ice", at("answer_in"), at("pair_selected"));
    phase("3_dtls", at("pair_selected"), at("dtls_connected"));
    phase("4_to_first_frame_in", at("dtls_connected"), at("frame_received"));
    phase("5_to_shown", at("frame_received"), at("frame_shown"));
    return phases;
}

// One visit of the watch page: its marks once the first frame is shown.
Result<Json> watch_first_frame(quill::test::CdpBrowser& browser, quill::app::test::WatchCopy& copy, int visit) {
    const std::string path =
        "/watch/boot?once=" + copy.boot_token() + "&phase=first-frame-" + std::to_string(visit) + "&seconds=30";
    auto went = browser.command("Page.navigate", {{"url", quill::app::test::WatchCopy::url(path)}});
    if (!went) return std::move(went).error();
    if (auto shown = browser.wait_until("window.quillFirstFrame && window.quillFirstFrame.frame !== null", 30s);
        !shown) {
        return std::move(shown).error();
    }
    auto marks = browser.evaluate("JSON.stringify(window.quillFirstFrame)");
    if (!marks) return std::move(marks).error();
    // Off the page, so the copy's viewer is gone before the next visit.
    (void)browser.command("Page.navigate", {{"url", "about:blank"}});  // the marks are read already
    std::this_thread::sleep_for(1s);
    return Result<Json>(boost::system::in_place_value, Json::parse(marks->get<std::string>()));
}

// Each iteration: the watch page on a fresh visit, then the page's video pair signalled directly and through the
// server, at the size the watch page's first frame had.
void BM_FirstFrameSideBySide(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    std::string why;
    if (!quill::app::test::WatchCopy::available(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    quill::app::test::WatchCopy copy(quill::platform::temp_folder() / "rtc-bench-first-frame");
    if (!copy.program().wait_for_log("Quillrest is running.", 60s)) {
        state.SkipWithError("the copy did not start");
        return;
    }
    auto started = copy.driven_browser();
    if (!started) {
        state.SkipWithError(("watch browser: " + started.error().message()).c_str());
        return;
    }
    auto& browser = **started;
    if (auto added = browser.command("Page.addScriptToEvaluateOnNewDocument", {{"source", FIRST_FRAME_MARKS}});
        !added) {
        state.SkipWithError(added.error().message().c_str());
        return;
    }
    double ours = 0, direct = 0, signalled = 0, signalled_open = 0;
    int visit = 0;
    std::string sizes, codec;
    // Each side's steps (ms from its offer) and phases, every iteration's.
    std::map<std::string, std::vector<double>> steps;
    const auto add_steps = [&steps](const std::string& side, const Json& marks) {
        for (const auto& [name, ms] : marks.items()) {
            if (ms.is_number()) steps[side + "." + name].push_back(ms.get<double>());
        }
        for (const auto& [name, ms] : first_frame_phases(marks)) steps["phase_" + side + "." + name].push_back(ms);
    };
    for (auto _ : state) {
        auto marks = watch_first_frame(browser, copy, ++visit);
        if (!marks) {
            state.SkipWithError(("watch page: " + marks.error().message()).c_str());
            break;
        }
        // Kept before the pair runs, so that a pair that fails still leaves our steps on stderr.
        add_steps("ours", marks_from_offer(*marks));
        if (marks->contains("decode_ms")) steps["ours.decode_ms"].push_back(marks->value("decode_ms", 0.0));
        const int width = marks->value("width", 0);
        const int height = marks->value("height", 0);
        auto a = f.open_video_pair(false, width > 0 ? width : 1280, height > 0 ? height : 720);
        if (!a) {
            state.SkipWithError(("Chromium pair: " + a.error().message()).c_str());
            break;
        }
        auto b = f.open_video_pair(true, width > 0 ? width : 1280, height > 0 ? height : 720);
        if (!b) {
            state.SkipWithError(("Chromium pair, signalled: " + b.error().message()).c_str());
            break;
        }
        f.close_pair();
        ours += marks->value("frame", 0.0) - marks->value("offer", 0.0);
        direct += a->value("ms", 0.0);
        signalled += b->value("ms", 0.0);
        signalled_open += b->value("open_ms", 0.0);
        if (b->contains("marks")) add_steps("pair_signalled", (*b)["marks"]);
        // Chromium's sender starts below the canvas's size while its bandwidth estimate is low.
        sizes = std::to_string(width) + "x" + std::to_string(height) + " (the pair's first " +
                std::to_string(b->value("width", 0)) + "x" + std::to_string(b->value("height", 0)) + ")";
        codec = b->value("codec", "");
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ours_ms"] = ours / n;
    state.counters["chromium_ms"] = direct / n;
    state.counters["chromium_signalled_ms"] = signalled / n;
    state.counters["ours/chromium"] = direct > 0 ? ours / direct : 0;
    // The same signalling path for both: the offer out through the server and back.
    quill::bench::at_most(state, "ours/chromium_signalled", signalled > 0 ? ours / signalled : 0, 1.2);
    // How much of the pair's figure is set-up: its offerer's data channel open, signalled through the server.
    state.counters["chromium_signalled_open_ms"] = signalled_open / n;
    // Medians on stderr, in the order of each side's times, with every iteration's figures.
    std::map<std::string, std::vector<std::pair<double, std::string>>> by_side;
    for (const auto& [key, times] : steps) by_side[key.substr(0, key.find('.'))].emplace_back(median(times), key);
    std::fprintf(stderr, "first-frame steps, median ms from the offer, the page's clock (then each iteration's)\n");
    for (auto& [side, list] : by_side) {
        std::sort(list.begin(), list.end());
        for (const auto& [m, key] : list) {
            std::fprintf(stderr, "  %-40s %8.1f  ", key.c_str(), m);
            for (double t : steps.at(key)) std::fprintf(stderr, " %.1f", t);
            std::fprintf(stderr, "\n");
        }
    }
    state.SetLabel("offer to first frame shown, " + sizes + ", pair's codec " + codec);
}
BENCHMARK(BM_FirstFrameSideBySide)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both ways through one coturn: 200 round trips of a 1000-byte message over a fresh relayed connection each
// iteration, ours with Chromium's viewer beside the page's own pair.
void BM_RelayedRoundTripSideBySide(benchmark::State& state) {
    constexpr std::size_t COUNT = 200;
    auto& f = fixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    if (auto relay = f.start_relay(); !relay) {
        state.SkipWithError(relay.error().message().c_str());
        return;
    }
    auto ours = [&] { return f.ours_relayed_round_trips(COUNT); };
    auto chromium = [&] { return f.pair_relayed_round_trips(COUNT); };
    side_by_side(state, ours, chromium, "us", 1000.0);  // from ms
    quill::bench::at_most(state, "ours/chromium", state.counters["ours/chromium"], 1.2);
    state.SetLabel("1000-byte message out and back through coturn on " + f.address());
}
BENCHMARK(BM_RelayedRoundTripSideBySide)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ours to Chromium's viewer beside a second Chromium to the same viewer, each over a fresh connection, and the page's
// pair as in BM_BulkSideBySide/1, in each iteration. The pair's sender shares the viewer's browser: while that
// browser is busy it does not send either, so it can keep far more on the wire without overflowing the viewer's
// socket. A sender in processes of its own, ours or the other Chromium, cannot; the other Chromium shows what
// Chromium's own stack does in ours' place.
void BM_BulkBesideAnotherChromium(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    if (auto up = f.ensure_pair(); !up) {
        state.SkipWithError(("Chromium pair: " + up.error().message()).c_str());
        return;
    }
    std::vector<double> ours, other, pair, ratios;
    std::vector<std::uint64_t> ours_drops, other_drops;
    // A fresh connection to the viewer and one burst over it, in MiB/s, with the viewer's drops kept; none when
    // either failed, and the benchmark is then skipped.
    const auto fresh_burst = [&](const std::string& who, auto connect, auto burst,
                                 std::vector<std::uint64_t>& drops) -> std::optional<double> {
        auto rate = [&]() -> Result<double> {
            if (auto up = connect(); !up) return std::move(up).error();
            return burst();
        }();
        if (!rate) {
            state.SkipWithError((who + ": " + rate.error().message()).c_str());
            return std::nullopt;
        }
        drops.push_back(f.last_burst_drops());
        return *rate;
    };
    for (auto _ : state) {
        auto a = fresh_burst("ours", [&] { return f.connect_ours(); }, [&] { return f.burst_from_ours(); }, ours_drops);
        if (!a) break;
        auto b = fresh_burst(
            "the other Chromium", [&] { return f.connect_other(); }, [&] { return f.burst_from_other(); }, other_drops);
        if (!b) break;
        auto c = f.pair_burst(false);
        if (!c) {
            state.SkipWithError(("Chromium pair: " + c.error().message()).c_str());
            break;
        }
        ours.push_back(*a);
        other.push_back(*b);
        pair.push_back(*c);
        ratios.push_back(*b > 0 ? *a / *b : 0);
    }
    for (std::size_t i = 0; i < ratios.size(); ++i) {
        const auto n = std::to_string(i + 1);
        state.counters["ours_MiB/s_" + n] = ours[i];
        state.counters["other_chromium_MiB/s_" + n] = other[i];
        state.counters["pair_MiB/s_" + n] = pair[i];
        state.counters["ours/other_chromium_" + n] = ratios[i];
        state.counters["ours_receiver_drops_" + n] = static_cast<double>(ours_drops[i]);
        state.counters["other_receiver_drops_" + n] = static_cast<double>(other_drops[i]);
    }
    state.counters["ours_median_MiB/s"] = median(ours);
    state.counters["other_chromium_median_MiB/s"] = median(other);
    state.counters["pair_median_MiB/s"] = median(pair);
    state.counters["ours/other_chromium_median"] = median(ratios);
    f.drop_other();
    state.SetLabel("ours and another Chromium to Chromium's viewer, fresh connections");
}
BENCHMARK(BM_BulkBesideAnotherChromium)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
