// The real program's threads carry their names, so that a dump or a debugger tells them apart: a normal copy with
// one viewer engaged, its threads read from /proc as the system lists them (Linux keeps 15 bytes of a name).

#include "program_run.hpp"

#include "support/capability.hpp"
#include "support/fake_website.hpp"
#include "support/netns.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace quill::app::test {
namespace {

using namespace std::chrono_literals;
using quill::test::AgentFrame;
using quill::test::FakeWebsite;

// The names of the process's threads now, one entry per name.
std::multiset<std::string> thread_names(pid_t pid) {
    std::multiset<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

std::string listed(const std::multiset<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += "\"" + n + "\" ";
    return out;
}

// Reads the copy's texts until one holds `part`; false when the website hears nothing more.
bool hear(FakeWebsite& site, const std::string& part) {
    for (;;) {
        auto text = site.next_agent_text(30s);
        if (!text) return false;
        if (text->find(part) != std::string::npos) return true;
    }
}

TEST(ThreadNames, ACopyWithAViewerNamesEveryThreadItStarts) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    quill::test::NetNamespace ns;
    auto site = ns.run([] { return std::make_unique<FakeWebsite>(); });
    site->answer("POST", "/api/agent/enroll",
                 quill::test::HttpAnswer::json(200, R"({"token":"T-signed","computerId":"C-1"})"));

    ProgramRun program(platform::temp_folder() / "thread-names-program",
                       {"QUILL_PUBLIC_SITE=" + site->site(),
                        "XDG_DATA_HOME=" + (platform::temp_folder() / "thread-names-data").string()},
                       ns.prefix());
    ASSERT_NO_FATAL_FAILURE(sign_in_fresh_copy(ns, program, *site));
    ASSERT_TRUE(hear(*site, R"("type":"hello")")) << program.log();
    ASSERT_NO_FATAL_FAILURE(let_viewers_in(ns, program, *site));

    site->send_to_agent(AgentFrame::text(R"({"type":"engage","viewer":"v1"})"));
    ASSERT_TRUE(hear(*site, R"("type":"armed")")) << program.log();
    site->send_to_agent(AgentFrame::text(
        R"({"offer":{"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n)"
        R"(m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n)"
        R"(a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n)"
        R"(a=fingerprint:sha-256 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n)"
        R"(a=sctp-port:5000\r\n","type":"offer"},"type":"webrtc_offer","viewer":"v1"})"));
    ASSERT_TRUE(hear(*site, R"("type":"webrtc_answer")")) << program.log();

    // The process-wide threads, and those of the viewer's session; a name longer than 15 bytes as Linux cuts it.
    const std::multiset<std::string> wanted = {
        "quill-log",       // the log file's reader
        "quillrest-tray",  // the tray
        "quill-input-hoo", // "quill-input-hook"
        "quill-input-wat", // "quill-input-watch"
        "quill-banner",    // the banner while a viewer is engaged
        "quill-capture",   // the main picture
        "quill-input",     // the viewer's input
        "quill-audio",     // the viewer's sound
        "quill-focus",     // the viewer's caret watch
    };
    std::multiset<std::string> names;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        names = thread_names(program.pid());
        bool all = true;
        for (const auto& name : wanted) all = all && names.count(name) == 1;
        if (all || std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(50ms);
    }
    std::multiset<std::string> missing;
    for (const auto& name : wanted)
        if (names.count(name) != 1) missing.insert(name);
    EXPECT_TRUE(missing.empty()) << "missing " << listed(missing) << "among " << listed(names) << "\n" << program.log();
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace quill::app::test
