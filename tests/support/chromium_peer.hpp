#pragma once
// Headless Chromium as an ICE peer. A page of our own makes an RTCPeerConnection with a data channel, creates the
// offer (so Chromium is the controlling agent) and reports its credentials, candidates and states to a loopback
// server that this helper runs; the test hands back the answering side's credentials and candidates, which the page
// turns into an answer. No DTLS peer is expected: ICE reaching "connected" is what the page can show.

#include "base/error.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {

class NetNamespace;

struct ChromiumPeerOptions {
    // Chromium and the page's server both run inside this namespace (which must outlive the peer); null: ours.
    const NetNamespace* netns = nullptr;
    // Chromium's default hides host addresses behind random ".local" names and announces them by multicast, so
    // only a test inside a namespace of its own may turn this on.
    bool mdns_host_names = false;
    // Added after the fixed flags.
    std::vector<std::string> extra_flags;
    // The page under tests/support/pages/ that Chromium loads: the ICE peer by default, "rtc_viewer.html" for a
    // whole connection with a data channel.
    std::string page = "chromium_peer.html";
};

struct IceCredentials {
    std::string ufrag;
    std::string pwd;
};

struct PairEnd {
    std::string address;
    int port = 0;
    std::string type;      // host, srflx, prflx, relay
    std::string protocol;  // udp, tcp
};

// The nominated candidate pair, as the page's statistics report it.
struct SelectedPair {
    PairEnd local;
    PairEnd remote;
};

class ChromiumPeer {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the server and Chromium, which loads the page and begins gathering at once. Chromium is killed when
    // the calling thread ends, so call this from the test's own thread, not from NetNamespace::run.
    static base::Result<std::unique_ptr<ChromiumPeer>> start(ChromiumPeerOptions options = {});
    // Kills the browser and everything it started, stops the server and removes the profile. When the current
    // test has failed, Chromium's log and the page's reports are printed first.
    ~ChromiumPeer();
    ChromiumPeer(const ChromiumPeer&) = delete;
    ChromiumPeer& operator=(const ChromiumPeer&) = delete;

    // The page's ice-ufrag and ice-pwd, once it has set its offer.
    base::Result<IceCredentials> wait_for_credentials(Clock::time_point deadline);
    // Until the page has reported at least `count` candidates; gives all it has reported so far.
    base::Result<std::vector<std::string>> wait_for_candidates(std::size_t count, Clock::time_point deadline);
    // Until the page's gathering is complete; gives every candidate ("candidate:..." lines).
    base::Result<std::vector<std::string>> wait_for_end_of_candidates(Clock::time_point deadline);

    // The answering side: its credentials and the candidates known so far (lines with or without "a=").
    void answer(const std::string& remote_ufrag, const std::string& remote_pwd,
                const std::vector<std::string>& remote_candidates = {});
    // Candidates that come later, and the end of them.
    void add_remote_candidate(const std::string& line);
    void end_of_remote_candidates();

    // Until iceConnectionState has been `state` (at any time since start, so a passing state is not missed).
    base::Result<void> wait_for_ice_state(const std::string& state, Clock::time_point deadline);
    base::Result<void> wait_for_connection_state(const std::string& state, Clock::time_point deadline);
    // Until the page has reported a nominated pair; the latest one.
    base::Result<SelectedPair> wait_for_selected_pair(Clock::time_point deadline);

    // Every iceConnectionState / connectionState the page reported, in order.
    std::vector<std::string> ice_states() const;
    std::vector<std::string> connection_states() const;
    std::optional<SelectedPair> selected_pair() const;
    // Errors the page ran into (a refused answer or candidate, a script error).
    std::vector<std::string> page_errors() const;

    // Any page: a command (a JSON object with a "type") queued for the page, and its reports by type. The n-th
    // (from 0) report of `type` as JSON text, waiting for it.
    void command(const std::string& json_object);
    base::Result<std::string> wait_for_report(const std::string& type, std::size_t n, Clock::time_point deadline);
    std::vector<std::string> reports_of(const std::string& type) const;

    // From launching Chromium to the page's first reported candidate.
    std::optional<std::chrono::milliseconds> time_to_first_candidate() const;

    // Where Chromium's output goes, and what it holds with the page's reports: for failure messages.
    const std::string& log_path() const;
    std::string log() const;

    struct State;

private:
    ChromiumPeer();
    std::unique_ptr<State> state_;
};

// A deadline `s` from now, for the waits above.
inline ChromiumPeer::Clock::time_point in(std::chrono::seconds s) { return ChromiumPeer::Clock::now() + s; }

}  // namespace quill::test
