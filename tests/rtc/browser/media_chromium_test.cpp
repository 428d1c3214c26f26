// Headless Chromium receives our media. It offers as the watch page does (one receive-only video section and a
// data channel) or with one audio and three video sections; we answer with the session's four tracks. Pictures
// are real H.264 from OpenH264, sound real Opus from libopus. Chromium decodes every picture we send; packets we
// drop on purpose come back through its NACKs; a key frame lost for good brings a PLI; its REMB reaches the
// picture's sender; the sound plays.

#include "rtc/peer_connection.hpp"

#include "support/chromium_peer.hpp"
#include "support/openh264_encoder.hpp"

#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace quill::rtc {
namespace {

namespace asio = boost::asio;
namespace async = base::async;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* H264_FMTP = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
constexpr auto FRAME = 33333333ns;  // 30 pictures a second

using quill::test::in;

std::optional<std::string> first_ipv4_host(const std::vector<std::string>& reports) {
    for (const auto& r : reports) {
        std::istringstream fields(Json::parse(r).value("candidate", ""));
        std::string foundation, component, protocol, priority, address, port, typ, type;
        if (!(fields >> foundation >> component >> protocol >> priority >> address >> port >> typ >> type)) continue;
        if (type == "host" && protocol == "udp" && address.find('.') != std::string::npos) return address;
    }
    return std::nullopt;
}

// What a test does to our outgoing RTP: lose some first transmissions, or a whole picture for good.
struct Loss {
    std::mutex mutex;
    std::uint32_t ssrc = 0;
    bool every_seventh = false;     // first transmissions only: NACKs repair them
    bool whole_picture = false;     // everything of the pictures written meanwhile, retransmissions too
    std::set<std::uint16_t> lost;   // sequence numbers lost for good
    std::size_t seen = 0;
    std::size_t dropped = 0;

    bool drop(const RtpSendEvent& e) {
        std::lock_guard lock(mutex);
        if (e.ssrc != ssrc) return false;
        if (e.retransmission) return lost.contains(e.sequence);
        ++seen;
        if (whole_picture) {
            lost.insert(e.sequence);
            ++dropped;
            return true;
        }
        if (every_seventh && seen % 7 == 0) {
            ++dropped;
            return true;
        }
        return false;
    }
};

// Our side with the session's four tracks, and Chromium as the viewer.
class MediaSession {
public:
    ~MediaSession() {
        if (pc_) runtime_.block_on(pc_->close());
    }

    void connect(const std::string& layout, std::shared_ptr<Loss> loss = nullptr) {
        test::ChromiumPeerOptions options;
        options.page = "rtc_media_viewer.html";
        options.extra_flags = {"--autoplay-policy=no-user-gesture-required"};
        auto started = test::ChromiumPeer::start(options);
        ASSERT_TRUE(started) << started.error().message();
        peer_ = std::move(*started);
        peer_->command(Json{{"type", "offer"}, {"layout", layout}}.dump());
        auto offer = peer_->wait_for_report("offer", 0, in(30s));
        ASSERT_TRUE(offer) << offer.error().message();
        offer_sdp_ = Json::parse(*offer).value("sdp", "");
        ASSERT_TRUE(peer_->wait_for_report("end-of-candidates", 0, in(30s)));
        const auto candidates = peer_->reports_of("candidate");
        const auto address = first_ipv4_host(candidates);
        ASSERT_TRUE(address) << "Chromium gathered no IPv4 host candidate";
        const auto only = *kestrune::IpAddress::parse(*address);

        // The session's media engine and processors.
        MediaEngine engine;
        ASSERT_TRUE(engine.register_codec(
            {{"video/H264", 90000, 0, H264_FMTP, {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}},
             109},
            MediaKind::Video));
        ASSERT_TRUE(engine.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                          MediaKind::Audio));
        MediaProcessors processors;
        ASSERT_TRUE(register_default_processors(engine, processors));
        SettingEngine settings;
        settings.mdns_mode = kestrune::MulticastDnsMode::Disabled;
        settings.candidate_types = {kestrune::CandidateType::Host};
        settings.network_types = {kestrune::NetworkType::Udp4};
        settings.ip_filter = [only](const kestrune::IpAddress& ip) { return ip == only; };
        if (loss) settings.rtp_send_filter = [loss](const RtpSendEvent& e) { return loss->drop(e); };
        auto made = runtime_.block_on(PeerConnection::create({}, settings, engine, processors));
        ASSERT_TRUE(made) << made.error().message();
        pc_ = *made;
        test::ChromiumPeer* peer = peer_.get();
        pc_->on_ice_candidate([peer](std::optional<IceCandidateInit> c) {
            if (c) {
                peer->command(Json{{"type", "candidate"}, {"candidate", c->candidate}, {"mid", c->sdp_mid},
                                   {"index", c->sdp_mline_index}}
                                  .dump());
            }
        });

        const RtpCodecCapability h264{"video/H264", 90000, 0, H264_FMTP, {}};
        const RtpCodecCapability opus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
        for (auto [codec, id, stream] : {std::tuple{opus, "audio", "quill-sound"},
                                         std::tuple{h264, "video", "quill-picture"},
                                         std::tuple{h264, "video", "quill-monitor"},
                                         std::tuple{h264, "video", "quill-window"}}) {
            auto track = SampleTrack::create(codec, id, stream);
            ASSERT_TRUE(track);
            auto sender = pc_->add_track(*track);
            ASSERT_TRUE(sender) << sender.error().message();
            senders_.push_back(*sender);
        }
        if (loss) loss->ssrc = senders_[1]->ssrc();

        auto set = runtime_.block_on(pc_->set_remote_offer(offer_sdp_));
        ASSERT_TRUE(set) << set.error().message();
        // A candidate refused is left out, as in the program.
        for (const auto& r : candidates) (void)runtime_.block_on(pc_->add_ice_candidate(Json::parse(r).value("candidate", "")));
        auto answer = runtime_.block_on(pc_->create_answer());
        ASSERT_TRUE(answer) << answer.error().message();
        answer_sdp_ = *answer;
        peer_->command(Json{{"type", "answer"}, {"sdp", *answer}}.dump());
        auto up = runtime_.block_on(pc_->wait_connected(30000ms));
        ASSERT_TRUE(up && *up) << "state " << peer_connection_state_name(pc_->connection_state()) << ": "
                               << pc_->failure();
        ASSERT_TRUE(peer_->wait_for_report("channel-open", 0, in(10s)));
    }

    // Writes one sample and keeps to the sample's pace, as a live source would.
    void write(SampleTrack& track, const std::vector<std::uint8_t>& data, std::chrono::nanoseconds duration) {
        const auto due = next_due_.value_or(std::chrono::steady_clock::now()) + duration;
        auto written = runtime_.block_on(track.write_sample(data, duration));
        ASSERT_TRUE(written) << written.error().message();
        std::this_thread::sleep_until(due);
        next_due_ = due;
    }

    // Chromium's receiver figures, the n-th time they are asked for.
    Json stats() {
        peer_->command(R"({"type":"stats"})");
        auto r = peer_->wait_for_report("stats", stats_asked_++, in(10s));
        EXPECT_TRUE(r) << r.error().message();
        return r ? Json::parse(*r) : Json::object();
    }
    // Chromium's receiver figures once `done` holds of them, or the last asked for when the wait has run out.
    Json stats_when(const std::function<bool(const Json&)>& done) {
        const auto until = in(20s);
        Json figures = stats();
        while (!done(figures) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            figures = stats();
        }
        return figures;
    }
    // The picture's inbound figures once `frames` have been decoded (or the wait has run out).
    Json picture_stats_after(std::uint64_t frames) {
        Json video;
        for (int i = 0; i < 100; ++i) {
            auto s = stats();
            for (const auto& v : s["video"])
                if (v.value("framesDecoded", 0ull) > 0 || video.is_null()) video = v;
            if (video.value("framesDecoded", 0ull) >= frames) break;
            std::this_thread::sleep_for(100ms);
        }
        return video;
    }

    RtpSender& sender(std::size_t i) { return *senders_[i]; }
    std::shared_ptr<RtpSender> sender_ptr(std::size_t i) { return senders_[i]; }
    test::ChromiumPeer& peer() { return *peer_; }
    async::Runtime& runtime() { return runtime_; }
    const std::string& offer_sdp() const { return offer_sdp_; }
    const std::string& answer_sdp() const { return answer_sdp_; }

private:
    std::unique_ptr<test::ChromiumPeer> peer_;
    async::Runtime runtime_;
    std::shared_ptr<PeerConnection> pc_;
    std::vector<std::shared_ptr<RtpSender>> senders_;
    std::string offer_sdp_, answer_sdp_;
    std::size_t stats_asked_ = 0;
    std::optional<std::chrono::steady_clock::time_point> next_due_;
};

std::unique_ptr<test::OpenH264Encoder> encoder() {
    auto e = test::OpenH264Encoder::open({640, 360, 30, 1500000});
    EXPECT_TRUE(e) << e.error().message();
    return e ? std::move(*e) : nullptr;
}

// The REMBs of one sender, read as the session's feedback reader reads them.
struct RembLog {
    std::mutex mutex;
    std::vector<std::uint64_t> bitrates;
    std::atomic<bool> ended{false};
};

asio::awaitable<void> read_rembs(std::shared_ptr<RtpSender> sender, std::shared_ptr<RembLog> log) {
    std::vector<std::uint8_t> buffer(1500);
    for (;;) {
        auto messages = co_await sender->read_rtcp(buffer);
        if (!messages) break;
        for (const auto& m : *messages) {
            if (const auto* remb = std::get_if<RtcpRemb>(&m)) {
                std::lock_guard lock(log->mutex);
                log->bitrates.push_back(remb->bitrate);
            }
        }
    }
    log->ended = true;
}

TEST(MediaChromium, EveryPictureWeSendIsDecodedAndRembArrives) {
    MediaSession s;
    ASSERT_NO_FATAL_FAILURE(s.connect("watch"));
    // The watch page's one video section carries the main picture; the other tracks found none.
    EXPECT_TRUE(s.sender(1).mid().has_value());
    EXPECT_FALSE(s.sender(0).mid() || s.sender(2).mid() || s.sender(3).mid());
    EXPECT_EQ(s.answer_sdp().find("transport-cc"), std::string::npos);
    EXPECT_NE(s.answer_sdp().find("abs-send-time"), std::string::npos);
    EXPECT_NE(s.answer_sdp().find("playout-delay"), std::string::npos);  // on every packet below
    auto track = s.peer().wait_for_report("track", 0, in(10s));
    ASSERT_TRUE(track);
    EXPECT_EQ(Json::parse(*track)["streams"], Json::array({"quill-picture"}));

    auto rembs = std::make_shared<RembLog>();
    asio::co_spawn(s.runtime().executor(), read_rembs(s.sender_ptr(1), rembs), asio::detached);

    auto h264 = encoder();
    ASSERT_TRUE(h264);
    // At least three seconds of pictures, and on until REMB arrives: the viewer's receive-side estimate is first
    // valid after about five seconds of stream.
    auto got_remb = [&rembs] {
        std::lock_guard lock(rembs->mutex);
        return !rembs->bitrates.empty();
    };
    int pictures = 0;
    std::size_t bytes = 0;
    while (pictures < 90 || (!got_remb() && pictures < 600)) {
        auto frame = h264->encode_next(pictures == 0);
        ASSERT_TRUE(frame) << frame.error().message();
        bytes += frame->data.size();
        ASSERT_NO_FATAL_FAILURE(s.write(*s.sender(1).track(), frame->data, FRAME));
        ++pictures;
    }
    auto video = s.picture_stats_after(static_cast<std::uint64_t>(pictures));
    EXPECT_EQ(video.value("framesDecoded", 0ull), static_cast<std::uint64_t>(pictures)) << video.dump();
    EXPECT_EQ(video.value("packetsLost", 0ll), 0) << video.dump();
    EXPECT_GE(video.value("keyFramesDecoded", 0ull), 1u);
    EXPECT_EQ(video.value("packetsReceived", 0ull), s.sender(1).stats().packets_sent);

    // REMB, read through the sender as the feedback reader does: a plausible estimate for a loopback path.
    std::lock_guard lock(rembs->mutex);
    ASSERT_FALSE(rembs->bitrates.empty()) << "no REMB from Chromium after " << pictures << " pictures";
    const auto last = rembs->bitrates.back();
    EXPECT_GE(last, 30000u);
    EXPECT_LE(last, 10000000000u);
    const auto stats = s.sender(1).stats();
    std::cout << pictures << " pictures, " << bytes << " bytes, " << stats.packets_sent << " packets; REMB "
              << last << " bit/s after " << rembs->bitrates.size() << " reports; " << stats.sender_reports
              << " sender reports; decoder " << video.value("decoder", "") << "\n";
}

TEST(MediaChromium, DroppedPacketsAreNackedAndRepaired) {
    auto loss = std::make_shared<Loss>();
    MediaSession s;
    ASSERT_NO_FATAL_FAILURE(s.connect("watch", loss));
    auto h264 = encoder();
    ASSERT_TRUE(h264);
    constexpr int PICTURES = 90;
    for (int i = 0; i < PICTURES; ++i) {
        // The last pictures go whole, so that every loss is followed by packets that show it.
        {
            std::lock_guard lock(loss->mutex);
            loss->every_seventh = i < PICTURES - 10;
        }
        auto frame = h264->encode_next(i == 0);
        ASSERT_TRUE(frame);
        ASSERT_NO_FATAL_FAILURE(s.write(*s.sender(1).track(), frame->data, FRAME));
    }
    auto video = s.picture_stats_after(PICTURES);
    EXPECT_EQ(video.value("framesDecoded", 0ull), static_cast<std::uint64_t>(PICTURES)) << video.dump();
    EXPECT_GT(video.value("nackCount", 0ull), 0u) << video.dump();
    const auto stats = s.sender(1).stats();
    EXPECT_GT(loss->dropped, 0u);
    EXPECT_GE(stats.retransmitted, loss->dropped);
    EXPECT_GT(stats.nacks, 0u);
    std::cout << loss->dropped << " of " << stats.packets_sent << " packets dropped, " << stats.nacks
              << " NACKs, " << stats.retransmitted << " sent again\n";
}

TEST(MediaChromium, AKeyFrameLostForGoodBringsAPli) {
    auto loss = std::make_shared<Loss>();
    MediaSession s;
    ASSERT_NO_FATAL_FAILURE(s.connect("watch", loss));
    auto h264 = encoder();
    ASSERT_TRUE(h264);
    constexpr int BEFORE = 15;
    std::uint64_t plis_before = 0;  // Chromium may ask once as the stream starts
    std::optional<int> recovery;    // the picture that answered the PLI
    int i = 0;
    for (; i < 300; ++i) {
        const bool lose = i == BEFORE;
        {
            std::lock_guard lock(loss->mutex);
            loss->whole_picture = lose;
        }
        if (lose) plis_before = s.sender(1).stats().plis;
        // A new key frame once the viewer has asked for one after the loss.
        const bool answer = i > BEFORE && !recovery && s.sender(1).stats().plis > plis_before;
        if (answer) recovery = i;
        auto frame = h264->encode_next(lose || answer);
        ASSERT_TRUE(frame);
        if (lose) {
            ASSERT_TRUE(frame->key);
        }
        ASSERT_NO_FATAL_FAILURE(s.write(*s.sender(1).track(), frame->data, FRAME));
        if (recovery && i >= *recovery + 30) break;
    }
    ASSERT_TRUE(recovery) << "no PLI within 10 s of the lost key frame";
    // The pictures before the loss, and those from the answering key frame on; none in between.
    const auto decodable = static_cast<std::uint64_t>(BEFORE + (i + 1 - *recovery));
    auto video = s.picture_stats_after(decodable);
    EXPECT_GT(video.value("pliCount", 0ull), 0u) << video.dump();
    EXPECT_EQ(video.value("framesDecoded", 0ull), decodable) << video.dump();
    std::cout << "PLIs: " << s.sender(1).stats().plis << "; " << video.dump() << "\n";
}

TEST(MediaChromium, SoundAndThreePicturesReachTheirTransceivers) {
    MediaSession s;
    ASSERT_NO_FATAL_FAILURE(s.connect("four"));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s.sender(i).mid(), std::to_string(i));
    // One track event per section, each with its stream.
    std::map<std::string, std::string> streams;
    for (std::size_t n = 0; n < 4; ++n) {
        auto t = s.peer().wait_for_report("track", n, in(10s));
        ASSERT_TRUE(t);
        auto j = Json::parse(*t);
        streams[j.value("mid", "")] = j["streams"].empty() ? "" : j["streams"][0].get<std::string>();
    }
    EXPECT_EQ(streams, (std::map<std::string, std::string>{
                           {"0", "quill-sound"}, {"1", "quill-picture"}, {"2", "quill-monitor"}, {"3", "quill-window"}}));

    // Two seconds of a 440 Hz tone as 20 ms Opus packets, with a picture now and then on each video track.
    int error = 0;
    OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    ASSERT_EQ(error, OPUS_OK);
    auto h264 = encoder();
    ASSERT_TRUE(h264);
    std::vector<float> pcm(960 * 2);
    std::vector<std::uint8_t> packet(4000);
    Json halfway;
    constexpr int PACKETS = 100;
    for (int n = 0; n < PACKETS; ++n) {
        for (int i = 0; i < 960; ++i) {
            const float v = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(n * 960 + i) / 48000.0f);
            pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        const int size = opus_encode_float(opus, pcm.data(), 960, packet.data(), static_cast<int>(packet.size()));
        ASSERT_GT(size, 0);
        if (n % 5 == 0) {
            auto frame = h264->encode_next(n == 0);
            ASSERT_TRUE(frame);
            for (std::size_t v = 1; v <= 3; ++v)
                ASSERT_TRUE(s.runtime().block_on(s.sender(v).track()->write_sample(frame->data, 100ms)));
        }
        ASSERT_NO_FATAL_FAILURE(
            s.write(*s.sender(0).track(), {packet.begin(), packet.begin() + size}, 20ms));
        if (n == PACKETS / 2) halfway = s.stats();
    }
    opus_encoder_destroy(opus);
    // Asked until every sound packet is in and each video track has a picture decoded.
    auto end = s.stats_when([](const Json& figures) {
        const Json audio = figures.value("audio", Json::array());
        const Json video = figures.value("video", Json::array());
        if (audio.size() != 1 || video.size() != 3) return false;
        if (audio[0].value("packetsReceived", 0ull) < static_cast<std::uint64_t>(PACKETS)) return false;
        return std::all_of(video.begin(), video.end(), [](const Json& v) { return v.value("framesDecoded", 0ull) > 0; });
    });
    ASSERT_EQ(end["audio"].size(), 1u) << end.dump();
    ASSERT_EQ(halfway["audio"].size(), 1u) << halfway.dump();
    const auto& a0 = halfway["audio"][0];
    const auto& a1 = end["audio"][0];
    EXPECT_GT(a0.value("packetsReceived", 0ull), 0u);
    EXPECT_GT(a1.value("packetsReceived", 0ull), a0.value("packetsReceived", 0ull));
    EXPECT_EQ(a1.value("packetsReceived", 0ull), static_cast<std::uint64_t>(PACKETS));
    EXPECT_GT(a1.value("totalSamplesReceived", 0ull), a0.value("totalSamplesReceived", 0ull));
    ASSERT_EQ(end["video"].size(), 3u);
    for (const auto& v : end["video"]) EXPECT_GT(v.value("framesDecoded", 0ull), 0u) << v.dump();
    std::cout << "sound: " << a1.dump() << "\n";
}

}  // namespace
}  // namespace quill::rtc
