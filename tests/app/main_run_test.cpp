// The main run as the real program: a test copy starts its page and stays pending; a copy whose page port is
// taken ends with the page's line; a normal copy in a namespace of its own waits for sign-in, is signed in
// through its page and then speaks to the website.

#include "program_run.hpp"

#include "support/capability.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace quill::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::quill::test::read_all;

TEST(MainRun, ATestCopyServesItsPageWritesItsFilesAndStaysPending) {
    const std::uint16_t port = free_port();
    const fs::path config = scratch("copy-config");
    ProgramRun program(scratch("copy-program"),
                       {"QUILLREST_TEST_PORT=" + std::to_string(port), "QUILLREST_CONFIG_DIR=" + config.string()});
    const std::string running = "Quillrest is running. Open it from the tray icon, or at http://127.0.0.1:" +
                                std::to_string(port) + ".\n";
    ASSERT_TRUE(program.wait_for_log(running)) << program.log();

    const std::string log = program.log();
    const std::vector<std::string> in_order = {"Quillrest build 72\n", "Computer: ", "Website: ",
                                               "Update checks are on. Turn them off at http://127.0.0.1:",
                                               "A relay is allowed when a direct connection fails.\n",
                                               "A router port will not be opened.\n",
                                               "Quillrest test viewer: accepting packets from this computer only\n",
                                               "Quillrest test viewer: a firewall prompt may appear for this test copy. "
                                               "It is left for acceptance.\n",
                                               running};
    std::size_t at = 0;
    for (const auto& line : in_order) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found + line.size();
    }
    EXPECT_EQ(log.find("signed in"), std::string::npos) << "a test copy does not wait for sign-in";

    EXPECT_TRUE(std::regex_match(read_all(config / "watch.token"), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(read_all(config / "boot.once"), std::regex("[0-9a-f]{64}\n[0-9a-f]{64}\n[0-9a-f]{64}")));

    auto page = http_exchange(port, get_request(port, "/"));
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->starts_with("HTTP/1.1 200")) << page->substr(0, 200);
    EXPECT_EQ(page_key(*page).size(), 64u);
    EXPECT_TRUE(program.running()) << "a test copy stays pending";
}

TEST(MainRun, APagePortInUseEndsTheRunWithThePagesLine) {
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint16_t port = ntohs(address.sin_port);

    ProgramRun program(scratch("taken-program"), {"QUILLREST_TEST_PORT=" + std::to_string(port),
                                                  "QUILLREST_CONFIG_DIR=" + scratch("taken-config").string()});
    EXPECT_EQ(program.exit_code(), 1);
    const std::string log = program.log();
    EXPECT_NE(log.find("Quillrest could not open its local page ("), std::string::npos) << log;
    EXPECT_NE(log.find("). Another copy may already be running.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Quillrest is running."), std::string::npos);
    ::close(holder);
}

TEST(MainRun, ANormalCopySignsInThroughItsPageAndSpeaksToTheWebsite) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    quill::test::NetNamespace ns;
    // The website lives in the namespace too: nothing the copy does (router discovery, any default address)
    // can leave it.
    auto site = ns.run([] { return std::make_unique<quill::test::FakeWebsite>(); });
    site->answer("POST", "/api/agent/enroll",
                 quill::test::HttpAnswer::json(200, R"({"token":"T-signed","computerId":"C-1"})"));

    ProgramRun program(scratch("normal-program"),
                       {"QUILL_PUBLIC_SITE=" + site->site(), "XDG_DATA_HOME=" + scratch("normal-data").string()},
                       ns.prefix());
    ASSERT_TRUE(program.wait_for_log("Sign this computer in at http://127.0.0.1:18740\n")) << program.log();
    EXPECT_EQ(program.log().find("Quillrest is running."), std::string::npos) << "the run waits for sign-in first";
    EXPECT_EQ(site->agents(), 0u);

    const auto sign_in_failed = sign_in_through_page(ns, 18740);
    ASSERT_FALSE(sign_in_failed) << *sign_in_failed;

    ASSERT_TRUE(site->wait_for_agent(30s)) << program.log();
    const std::string hello = site->next_agent_text(10s).value_or("<nothing>");
    EXPECT_NE(hello.find(R"("token":"T-signed","type":"hello")"), std::string::npos) << hello;
    site->send_to_agent(quill::test::AgentFrame::text(R"({"type":"ping"})"));
    EXPECT_EQ(site->next_agent_text(10s).value_or("<nothing>"), R"({"type":"pong"})");

    const std::string log = program.log();
    const std::size_t signed_line = log.find("This computer is signed in.\n");
    ASSERT_NE(signed_line, std::string::npos) << log;
    EXPECT_NE(log.find("Quillrest is running. Open it from the tray icon, or at http://127.0.0.1:18740.\n", signed_line),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace quill::app::test
