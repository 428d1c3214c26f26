// Software video from nothing, as the real program: a test copy without OpenH264 turns software video on through
// its page and downloads the library from the test's own server (inside the copy's namespace the vendor's host
// name leads there, and only this copy trusts the server's CA), accepts Debian's OpenH264 by the digest that its
// config folder names, encodes with it, and Chromium as the test viewer decodes the pictures.

#include "watch_copy.hpp"

#include "../video/encoders/https_test_server.hpp"

#include "base/hash.hpp"
#include "platform/folders.hpp"
#include "support/capability.hpp"
#include "support/files.hpp"
#include "support/test_ca.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace quill::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using video::testing_support::HttpsTestServer;
using video::testing_support::ok_reply;

std::string bzip2(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                       static_cast<unsigned>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

TEST(SoftwareVideoWatch, ATestCopyDownloadsOpenH264EncodesWithItAndTheViewerDecodes) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(WatchCopy::available(&why), why);
    const std::string library = quill::test::read_all("/usr/lib/x86_64-linux-gnu/libopenh264.so.7");
    const std::string host = "ciscobinary.openh264.org";
    quill::test::TestCa ca;
    std::optional<HttpsTestServer> server;
    const fs::path folder = platform::temp_folder() / "software-video-watch";
    WatchCopy copy(folder, {}, std::nullopt, {}, [&](const quill::test::NetNamespace& ns) {
        ns.write_hosts("127.0.0.1 localhost\n127.0.0.1 " + host + "\n");
        ns.run([&] { server.emplace(ca.issue({host}, {}), 443); });
    });
    ASSERT_TRUE(server);
    server->answer("/openh264-2.6.0-win64.dll.bz2", {ok_reply(bzip2(library))});
    auto& program = copy.program();
    ASSERT_TRUE(program.wait_for_log("Quillrest is running.", 60s)) << program.log();

    const fs::path config = folder / "copy";
    const fs::path dll = config / "Quillrest" / "openh264-2.6.0-win64.dll";
    ASSERT_FALSE(fs::exists(dll));
    std::ofstream(config / "openh264.sha256") << base::sha256_hex(library) << "\n";
    std::ofstream(config / "openh264-ca.pem") << ca.certificate_pem();

    const auto sent = submit_page_form(copy.net(), WatchCopy::PORT, "/local", "soft=on");
    ASSERT_FALSE(sent) << *sent;
    ASSERT_TRUE(program.wait_for_log("Software video is on.\n")) << program.log();
    const auto until = std::chrono::steady_clock::now() + 45s;
    while (!fs::exists(dll) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(dll)) << program.log();
    EXPECT_EQ(quill::test::read_all(dll), library);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front(), "GET /openh264-2.6.0-win64.dll.bz2 HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: close\r\nUser-Agent: Quillrest\r\n\r\n");

    const auto opened = copy.open("/watch/boot?once=" + copy.boot_token() + "&phase=software&seconds=4");
    ASSERT_FALSE(opened) << *opened;
    const auto report = copy.report_of("software", 90s);
    ASSERT_TRUE(report) << "no report\n" << program.log() << copy.browser_log();
    SCOPED_TRACE(report->dump());
    EXPECT_GT(report->value("frames", 0), 0);
    EXPECT_EQ(report->value("failure", "?"), "");
    const std::string log = program.log();
    EXPECT_NE(log.find("encoder OpenH264 cpu"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not be downloaded"), std::string::npos) << log;
}

}  // namespace
}  // namespace quill::app::test
