// The OpenH264 download: the reply reader, the HTTPS fetch against a loopback server with the test CA, bzip2
// unpacking within its limits, placing the library, and the software video switch that starts it all.

#include "https_test_server.hpp"
#include "openh264_copy.hpp"

#include "video/openh264_fetch.hpp"
#include "video/software_video.hpp"
#include "video/video_switches.hpp"

#include "base/tls/client_context.hpp"
#include "support/files.hpp"
#include "support/test_ca.hpp"
#include "support/captured_lines.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <fstream>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::HttpsTestServer;
using testing_support::ok_reply;
using testing_support::OpenH264Folder;
using Clock = std::chrono::steady_clock;

std::string bzip2(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                       static_cast<unsigned>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

std::string text_of(const base::Result<Bytes>& r) {
    return r ? std::string(r->begin(), r->end()) : "error: " + r.error().message();
}

TEST(FetchReply, BadRepliesAreIncompleteAndGoodOnesGiveTheirBody) {
    struct Case {
        const char* what;
        std::string raw;
        std::string expected;  // the body, or "error: ..."
    };
    const std::string incomplete = "error: Cisco sent an incomplete reply";
    const Case cases[] = {
        {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, and more", "hello"},
        {"no length", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it"},
        {"chunked with extensions",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 1\r\n\r\n"
         "5;name=value\r\nhello\r\n+6 \r\n world\r\n0\r\n\r\nignored",
         "hello world"},
        {"no head end", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", incomplete},
        {"a head that is not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\nbody", incomplete},
        {"a length past the body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", incomplete},
        {"a chunk size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n",
         incomplete},
        {"a chunk size near 2^64",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nhi\r\n0\r\n\r\n", incomplete},
        {"a chunk size of 17 digits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000002\r\nhi\r\n0\r\n\r\n", incomplete},
        {"a chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi", incomplete},
        {"a chunked body without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n",
         incomplete},
        {"too short", "\r\n\r", incomplete},
    };
    for (const auto& c : cases) {
        auto reply = parse_fetch_reply(base::bytes_of(c.raw));
        const std::string got = reply ? std::string(reply->body.begin(), reply->body.end())
                                      : "error: " + reply.error().message();
        EXPECT_EQ(got, c.expected) << c.what;
    }
    struct Status {
        std::string line;
        std::uint16_t status;
    };
    for (const auto& s : {Status{"HTTP/1.1 +302 Found", 302}, Status{"HTTP/1.1", 0}, Status{"HTTP/1.1   404", 404},
                          Status{"HTTP/1.1 70000 Big", 0}}) {
        auto reply = parse_fetch_reply(base::bytes_of(s.line + "\r\nLocation: /a\r\nlocation:  /b \r\n\r\n"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, s.status) << s.line;
        EXPECT_EQ(reply->location, "/b");
    }
}

TEST(FetchReply, RedirectsStayOnTheDownloadHostOverHttps) {
    struct Case {
        std::string location;
        std::string expected;  // the next path or the error
    };
    const Case cases[] = {
        {"/mirror/file.bz2", "/mirror/file.bz2"},
        {"  /padded ", "/padded"},
        {"https://DOWNLOAD.example:8443/x/y", "/x/y"},
        {"https://user@download.example", "/"},
        {"https://download.example//x", "Cisco redirected to another site"},
        {"https://other.example/x", "Cisco redirected to another site"},
        {"https://download.example.other.example/x", "Cisco redirected to another site"},
        {"//download.example/x", "Cisco redirected off HTTPS"},
        {"http://download.example/x", "Cisco redirected off HTTPS"},
        {"HTTPS://download.example/x", "Cisco redirected off HTTPS"},
        {"", "Cisco redirected off HTTPS"},
    };
    for (const auto& c : cases) {
        auto next = redirect_path(c.location, "download.example");
        EXPECT_EQ(next ? *next : next.error().message(), c.expected) << c.location;
    }
}

class Fetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new test::TestCa();
        ASSERT_TRUE(base::tls::add_trust_anchor_pem(ca_->certificate_pem()));
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    base::Result<Bytes> fetch(const std::string& path, std::size_t max_body = 4096,
                              Clock::duration within = std::chrono::seconds(20)) {
        return fetch_openh264_http({"localhost", server_.port()}, path, max_body, Clock::now() + within);
    }

    static test::TestCa* ca_;
    HttpsTestServer server_{ca_->issue_localhost()};
};
test::TestCa* Fetch::ca_ = nullptr;

TEST_F(Fetch, RepliesAndRedirectsOverTheWire) {
    const std::string full(4096, 'x');
    server_.answer("/whole", {ok_reply("library")});
    server_.answer("/chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nlib\r\n4;x\r\nrary\r\n0\r\n\r\n"});
    server_.answer("/full", {ok_reply(full)});
    server_.answer("/over", {ok_reply(full + "y")});
    server_.answer("/raw-over", {"HTTP/1.1 200 OK\r\n\r\n" + std::string(4096 + 8192 + 100, 'z')});
    server_.answer("/r1", {"HTTP/1.1 301 Moved\r\nLocation: /r2\r\n\r\n"});
    server_.answer("/r2", {"HTTP/1.1 302 Found\r\nLocation: https://LOCALHOST:1/r3\r\nContent-Length: 0\r\n\r\n"});
    server_.answer("/r3", {"HTTP/1.1 307 Again\r\nLocation: /whole\r\n\r\n"});
    server_.answer("/r0", {"HTTP/1.1 308 Again\r\nLocation: /r1\r\n\r\n"});
    server_.answer("/away", {"HTTP/1.1 303 Other\r\nLocation: https://example.org/x\r\n\r\n"});
    server_.answer("/plain", {"HTTP/1.1 301 Moved\r\nLocation: http://localhost/whole\r\n\r\n"});
    server_.answer("/nowhere", {"HTTP/1.1 301 Moved\r\n\r\n"});
    server_.answer("/bad-redirect-body",
                   {"HTTP/1.1 301 Moved\r\nLocation: /whole\r\nContent-Length: 9\r\n\r\nshort"});
    server_.answer("/nostatus", {"HTTP/1.1\r\n\r\n"});
    server_.answer("/truncated", {ok_reply("library").substr(0, 30)});
    server_.answer("/cut", {"HTTP/1.1 200 OK\r\n\r\nlibrary", Answer::End::abrupt});
    struct Case {
        const char* path;
        std::string expected;
    };
    const Case cases[] = {
        {"/whole", "library"},
        {"/chunked", "library"},
        {"/full", full},
        {"/over", "error: the OpenH264 download is too large"},
        {"/raw-over", "error: the OpenH264 download is too large"},
        {"/r1", "library"},
        {"/r0", "error: Cisco redirected too many times"},
        {"/away", "error: Cisco redirected to another site"},
        {"/plain", "error: Cisco redirected off HTTPS"},
        {"/nowhere", "error: Cisco returned 301"},
        {"/bad-redirect-body", "error: Cisco sent an incomplete reply"},
        {"/nostatus", "error: Cisco returned 0"},
        {"/missing", "error: Cisco returned 404"},
        {"/truncated", "error: Cisco sent an incomplete reply"},
        {"/cut", "error: Cisco closed the download"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(fetch(c.path)), c.expected) << c.path;
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "GET /whole HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nUser-Agent: Quillrest\r\n\r\n");
}

TEST_F(Fetch, AStalledServerRunsIntoTheDeadline) {
    server_.answer("/stall", {"", Answer::End::hold});
    // Long enough for the handshake on a loaded machine under the sanitizers, so that the wait is the reply's.
    EXPECT_EQ(text_of(fetch("/stall", 4096, 4s)), "error: Cisco took too long");
}

TEST_F(Fetch, AServerOutsideTheTrustOrAwayFailsWithItsSentence) {
    // A certificate of a CA nobody trusts: the handshake, part of sending the request, fails.
    test::TestCa stranger;
    HttpsTestServer untrusted(stranger.issue_localhost());
    untrusted.answer("/whole", {ok_reply("library")});
    EXPECT_EQ(text_of(fetch_openh264_http({"localhost", untrusted.port()}, "/whole", 4096, Clock::now() + 20s)),
              "error: Cisco did not accept the request");
    // A name the certificate does not hold.
    HttpsTestServer misnamed(ca_->issue({"other.example"}, {}));
    misnamed.answer("/whole", {ok_reply("library")});
    EXPECT_EQ(text_of(fetch_openh264_http({"localhost", misnamed.port()}, "/whole", 4096, Clock::now() + 20s)),
              "error: Cisco did not accept the request");
    // Nothing listens: the system's own text.
    const std::uint16_t closed = [] {
        HttpsTestServer gone(test::TestCa().issue_localhost());
        return gone.port();
    }();
    auto refused = fetch_openh264_http({"127.0.0.1", closed}, "/whole", 4096, Clock::now() + 20s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Connection refused");
}

TEST(Unpack, BzipBodiesAreUnpackedWithinTheLimitAndProgramFilesTakenAsTheyAre) {
    const std::string exact(MAX_OPENH264_LIBRARY, 'a');
    auto unpacked = unpack_openh264(base::bytes_of(bzip2(exact)));
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_EQ(unpacked->size(), MAX_OPENH264_LIBRARY);
    // A bomb stops one byte past the limit.
    EXPECT_EQ(unpack_openh264(base::bytes_of(bzip2(exact + "a"))).error().message(), "the OpenH264 file is too large");
    EXPECT_EQ(unpack_openh264(base::bytes_of("MZ" + exact)).error().message(), "the OpenH264 file is too large");
    EXPECT_EQ(text_of(unpack_openh264(base::bytes_of(std::string("MZ plain"))).value()), "MZ plain");
    // Bytes after the first stream are ignored; a cut or broken stream gives the decoder's text.
    EXPECT_EQ(text_of(unpack_openh264(base::bytes_of(bzip2("library") + "trailing")).value()), "library");
    const std::string packed = bzip2(std::string(100000, 'q') + "tail");
    EXPECT_EQ(unpack_openh264(base::bytes_of(packed.substr(0, packed.size() / 2))).error().message(),
              "the bzip2 data ends early");
    EXPECT_EQ(unpack_openh264(base::bytes_of(std::string("not bzip2 at all"))).error().message(),
              "the data is not bzip2");
}

class Download : public Fetch {
protected:
    void SetUp() override {
        set_openh264_download_host({"localhost", server_.port()});
        library_ = test::read_all(testing_support::DEBIAN_OPENH264);
    }
    void TearDown() override { set_openh264_download_host({std::string(OPENH264_DOWNLOAD_HOST), OPENH264_DOWNLOAD_PORT}); }

    // Turns software video on or off and waits for the download thread that the switch started, if any.
    void switch_and_wait(bool on, bool expect_download) {
        const auto ended = OPENH264_DOWNLOADS_ENDED.load();
        // The switch's own lines stay out of the test's output; its errors go on to an outer capture.
        quill::test::CapturedLines quiet(quill::test::CapturedLines::Keep::output);
        set_software_video(on);
        if (expect_download) OPENH264_DOWNLOADS_ENDED.wait(ended);
        EXPECT_EQ(OPENH264_DOWNLOADS_ENDED.load() != ended, expect_download);
    }

    OpenH264Folder folder_{false};
    std::string library_;
};

TEST_F(Download, PlacesTheCheckedLibraryAndThenNeedsNoConnection) {
    server_.answer(std::string(OPENH264_ARCHIVE_PATH), {ok_reply(bzip2(library_))});
    ASSERT_TRUE(download_openh264());
    EXPECT_EQ(test::read_all(folder_.dll()), library_);
    EXPECT_FALSE(std::filesystem::exists(openh264_part_path(folder_.dll())));
    EXPECT_EQ(server_.requests().size(), 1u);
    ASSERT_TRUE(download_openh264());
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(openh264_ready());
}

TEST_F(Download, OnlyATestCopyTrustsTheCertificatesInItsConfigFolder) {
    test::TestCa own;  // trusted by nothing but the file below
    HttpsTestServer own_server(own.issue_localhost());
    own_server.answer(std::string(OPENH264_ARCHIVE_PATH), {ok_reply(bzip2(library_))});
    set_openh264_download_host({"localhost", own_server.port()});
    EXPECT_EQ(download_openh264().error().message(), "Cisco did not accept the request");
    std::ofstream(folder_.folder() / "openh264-ca.pem") << own.certificate_pem();
    // A normal copy whose data folder is the same never reads the file.
    ::unsetenv("QUILLREST_TEST_PORT");
    ::setenv("LOCALAPPDATA", folder_.folder().c_str(), 1);
    EXPECT_EQ(download_openh264().error().message(), "Cisco did not accept the request");
    ::unsetenv("LOCALAPPDATA");
    ::setenv("QUILLREST_TEST_PORT", "1", 1);
    ASSERT_TRUE(download_openh264());
    EXPECT_EQ(test::read_all(folder_.dll()), library_);
}

TEST_F(Download, AFileThatFailsTheRuleIsNeverPlaced) {
    server_.answer(std::string(OPENH264_ARCHIVE_PATH), {ok_reply(bzip2("\x7f" "ELF" + std::string(100, 'e')))});
    EXPECT_EQ(download_openh264().error().message(), OPENH264_DIGEST_MISMATCH);
    server_.answer(std::string(OPENH264_ARCHIVE_PATH), {ok_reply(bzip2("tiny"))});
    EXPECT_EQ(download_openh264().error().message(), OPENH264_NOT_VENDOR_PROGRAM);
    EXPECT_FALSE(std::filesystem::exists(folder_.dll()));
    EXPECT_FALSE(std::filesystem::exists(openh264_part_path(folder_.dll())));
}

TEST_F(Download, TheSwitchDownloadsOnceAndRebuildsTheEncoders) {
    server_.answer(std::string(OPENH264_ARCHIVE_PATH), {ok_reply(bzip2(library_))});
    switch_and_wait(true, true);
    EXPECT_EQ(test::read_all(folder_.dll()), library_);
    EXPECT_EQ(ENCODER_GENERATION.load(), 2u);  // the switch, then the library in place
    EXPECT_EQ(video_notice(), "");
    switch_and_wait(true, false);
    EXPECT_EQ(ENCODER_GENERATION.load(), 2u);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(Download, AValidLookingFileStartsNoDownload) {
    std::ofstream(folder_.dll(), std::ios::binary) << "\x7f" "ELF" << std::string(100, 'x');
    switch_and_wait(true, false);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(ENCODER_GENERATION.load(), 1u);
}

TEST_F(Download, AFailedDownloadBecomesTheNoticeAndSwitchingOffClearsIt) {
    quill::test::CapturedLines captured;
    switch_and_wait(true, true);
    const std::string notice = openh264_unavailable_sentence("Cisco returned 404");
    EXPECT_EQ(video_notice(), notice);
    EXPECT_TRUE(OPENH264_UNAVAILABLE.load());
    EXPECT_NE(captured.err().find("Quillrest: " + notice), std::string::npos);
    note_live_view_drop(7);
    note_live_view_drop(7);
    switch_and_wait(false, false);
    EXPECT_EQ(video_notice(), "");
    EXPECT_FALSE(OPENH264_UNAVAILABLE.load());
    // The drops were forgotten: one more does not switch software video on.
    note_live_view_drop(7);
    EXPECT_FALSE(SOFTWARE_VIDEO.load());
}

TEST_F(Download, ADownloadThatEndsAfterSwitchingOffLeavesNoTrace) {
    server_.answer(std::string(OPENH264_ARCHIVE_PATH), {"", Answer::End::hold});
    const auto ended = OPENH264_DOWNLOADS_ENDED.load();
    // The switch's own lines stay out of the test's output.
    quill::test::CapturedLines quiet(quill::test::CapturedLines::Keep::output);
    set_software_video(true);
    server_.wait_for_requests(1);
    set_software_video(false);
    // The held connection closes abruptly: the fetch fails.
    server_.drop_held();
    OPENH264_DOWNLOADS_ENDED.wait(ended);
    EXPECT_EQ(video_notice(), "");
    EXPECT_FALSE(OPENH264_UNAVAILABLE.load());
    EXPECT_EQ(ENCODER_GENERATION.load(), 2u);
}

}  // namespace
}  // namespace quill::video
