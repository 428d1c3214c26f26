// The Windows program itself (quillrest.exe) under Wine, started as the Linux roads start the Linux program: a
// normal copy in a network namespace of the test's own signs in through its page to the fake website, keeps its
// sealed sign-in across a restart, refuses a foreign Host at its page and its door, and serves an agent at the
// door; a test copy shows its picture, encoded by OpenH264, to headless Chromium through the watch page.
//
// Built by `make windows-test` after the exe, which it names in QUILLREST_EXE; the program runs through
// scripts/wine-run with a virtual display and a Wine prefix of each test's own, so that Wine's server (which makes
// the program's sockets) starts inside the test's namespace.

#include "program_run.hpp"
#include "watch_copy.hpp"

#include "support/capability.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"

#include "platform/folders.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace quill::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::quill::test::command_output;
using ::quill::test::read_all;

// Wine's first start of a prefix and its display take their time.
constexpr auto START = 180s;

std::string env_or(const char* name, const std::string& fallback = {}) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The path as the program under Wine names it: Wine's Z: drive is the root of this machine.
std::string windows_name(const fs::path& path) {
    std::string name = "Z:" + path.string();
    for (char& c : name) {
        if (c == '/') c = '\\';
    }
    return name;
}

fs::path wine_run() { return fs::path(QUILL_SOURCE_DIR) / "scripts" / "wine-run"; }

// The Wine server of a prefix while one runs, else 0. It holds a lock on the file "lock" in its folder
// server-<device>-<inode of the prefix> under the folder in /tmp that the prefix's file "wineserver" names.
pid_t wineserver_of(const fs::path& prefix) {
    std::string dir = read_all(prefix / "wineserver");
    while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.back()))) dir.pop_back();
    struct stat about {};
    if (dir.empty() || ::stat(prefix.c_str(), &about) != 0) return 0;
    char server[64];
    std::snprintf(server, sizeof server, "server-%llx-%llx", static_cast<unsigned long long>(about.st_dev),
                  static_cast<unsigned long long>(about.st_ino));
    const fs::path lock = fs::path("/tmp") / dir / server / "lock";
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    const bool locked = ::fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
    ::close(fd);
    return locked ? held.l_pid : 0;
}

// Waits until the prefix's Wine server has ended, which it does a few seconds after the program's end once Wine's
// own services have gone; one still there after 30 s is asked to end (it saves the registry on TERM). The server
// daemonizes out of the run's process group, so ending the run leaves it: a restart would reach the old one, and a
// later prefix given the same inode would reach a server of a network namespace that is gone.
void end_wineserver(const fs::path& prefix) {
    const auto wait_until = [&](std::chrono::steady_clock::time_point until) {
        pid_t server = wineserver_of(prefix);
        while (server != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            server = wineserver_of(prefix);
        }
        return server;
    };
    pid_t server = wait_until(std::chrono::steady_clock::now() + 30s);
    if (server == 0) return;
    ::kill(server, SIGTERM);
    server = wait_until(std::chrono::steady_clock::now() + 10s);
    if (server != 0) ::kill(server, SIGKILL);
    (void)wait_until(std::chrono::steady_clock::now() + 5s);  // the checks after the wait tell what came
}

class WineExe : public testing::Test {
protected:
    void SetUp() override {
        exe_ = env_or("QUILLREST_EXE");
        ASSERT_FALSE(exe_.empty()) << "QUILLREST_EXE names the Windows program; make windows-test sets it";
        ASSERT_TRUE(fs::exists(exe_)) << exe_;
        std::string why;
        QUILL_REQUIRE_CAPABILITY(WatchCopy::available(&why), why);
        folder_ = platform::temp_folder() / ("exe-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_);
        ASSERT_NO_FATAL_FAILURE(make_prefix());
    }

    void TearDown() override {
        if (!prefix_.empty()) end_wineserver(prefix_);
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(folder_, ec);
    }

    // A prefix of this test's own, copied from one made once for these tests (a fresh one costs Wine's whole
    // first start). The base is made outside any namespace; its server has ended when wine-run returns.
    void make_prefix() {
        const fs::path cache = env_or("QUILL_CACHE_DIR", "/var/cache/quillrest");
        const fs::path base = cache / "wineprefix-10-exe";
        if (!fs::exists(base / ".quill-ready")) {
            ASSERT_EQ(::quill::test::run_command("QUILL_WINEPREFIX=" + quoted(base) + " " + quoted(wine_run()) +
                                                 " --version >/dev/null"),
                      0);
        }
        prefix_ = folder_ / "prefix";
        ASSERT_EQ(::quill::test::run_command("cp -a " + quoted(base) + " " + quoted(prefix_)), 0);
    }

    ProgramLaunch launch() const { return {exe_, "quillrest.exe", {wine_run().string()}}; }

    // What wine-run needs, and the program's own settings.
    std::vector<std::string> env(std::vector<std::string> own) const {
        own.push_back("QUILL_WINEPREFIX=" + prefix_.string());
        own.push_back("QUILL_WINE_DISPLAY=1");
        own.push_back("QUILL_WINE_TIMEOUT=1800");
        own.push_back("HOME=" + folder_.string());
        for (const char* passed : {"QUILL_WINE_ROOT", "QUILL_CACHE_DIR", "WINEDEBUG"}) {
            if (const std::string value = env_or(passed); !value.empty()) own.push_back(std::string(passed) + "=" + value);
        }
        return own;
    }

    fs::path exe_, folder_, prefix_;
};

struct Answer {
    unsigned status = 0;
    std::string headers, body;
};

Answer parse_answer(const std::optional<std::string>& raw) {
    if (!raw || raw->size() < 12) return {};
    const auto end = raw->find("\r\n\r\n");
    return {static_cast<unsigned>(std::stoul(raw->substr(9, 3))), raw->substr(0, end),
            end == std::string::npos ? "" : raw->substr(end + 4)};
}

std::string door_request(std::uint16_t port, const std::string& method, const std::string& path,
                         const std::string& token, const std::string& json = {},
                         const std::string& host = "127.0.0.1") {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n";
    if (method == "POST") {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n";
    }
    return request + "\r\n" + json;
}

TEST_F(WineExe, ANormalCopySignsInKeepsItAcrossARestartAndServesAnAgentAtItsDoor) {
    quill::test::NetNamespace ns;
    // The website is in the namespace too, so nothing of the copy's first start (the browser it opens, router
    // discovery, the update check) leaves it.
    auto site = ns.run([] { return std::make_unique<quill::test::FakeWebsite>(); });
    site->answer("POST", "/api/agent/enroll",
                 quill::test::HttpAnswer::json(200, R"({"token":"T-wine-signed","computerId":"C-wine"})"));
    ProgramRun program(folder_ / "program", env({"QUILL_PUBLIC_SITE=" + site->site()}), ns.prefix(), launch());
    ASSERT_TRUE(program.wait_for_log("Sign this computer in at http://127.0.0.1:18740\n", START)) << program.log();

    const auto sign_in_failed = sign_in_through_page(ns, 18740);
    ASSERT_FALSE(sign_in_failed) << *sign_in_failed << "\n" << program.log();
    ASSERT_TRUE(site->wait_for_agent(60s)) << program.log();
    const std::string hello = site->next_agent_text(10s).value_or("<nothing>");
    EXPECT_NE(hello.find(R"("token":"T-wine-signed","type":"hello")"), std::string::npos) << hello;
    ASSERT_TRUE(program.wait_for_log("Quillrest is running.", 30s)) << program.log();

    // Saved beside the program, sealed: the token is not in the file's bytes.
    const std::string saved = read_all(folder_ / "program" / "public.json");
    ASSERT_FALSE(saved.empty()) << program.log();
    EXPECT_EQ(saved.find("T-wine-signed"), std::string::npos);

    // The page refuses a foreign Host; the same request with its own Host is served.
    const auto page_get = [&](const std::string& host) {
        return parse_answer(ns.run([&] {
            return http_exchange(18740, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        }));
    };
    EXPECT_EQ(page_get("127.0.0.1:18740").status, 200u);
    const Answer foreign_page = page_get("quillrest.example:18740");
    EXPECT_EQ(foreign_page.status, 403u);
    EXPECT_EQ(foreign_page.body, "Open this page at http://127.0.0.1:18740");

    // Programs on: the door opens; its token is on the page.
    const auto programs_on = submit_page_form(ns, 18740, "/local", "updates=on&agent=on");
    ASSERT_FALSE(programs_on) << *programs_on;
    ASSERT_TRUE(program.wait_for_log("Programs on this computer can connect at http://127.0.0.1:", 30s)) << program.log();
    std::smatch found;
    const std::string log = program.log();
    ASSERT_TRUE(std::regex_search(log, found, std::regex("connect at http://127\\.0\\.0\\.1:(\\d+)\r?\n")));
    const auto door = static_cast<std::uint16_t>(std::stoul(found[1]));
    const std::string key = page_key(*ns.run([] { return http_exchange(18740, get_request(18740, "/")); }));
    const auto shown = ns.run([&] { return http_exchange(18740, post_request(18740, "/show-agent", "k=" + key)); });
    ASSERT_TRUE(shown);
    std::smatch token_found;
    ASSERT_TRUE(std::regex_search(*shown, token_found, std::regex("<textarea[^>]*>([0-9a-f]{64})</textarea>"))) << *shown;
    const std::string token = token_found[1];

    const auto at_door = [&](const std::string& method, const std::string& path, const std::string& json = {},
                             const std::string& host = "127.0.0.1") {
        return parse_answer(ns.run([&] { return http_exchange(door, door_request(door, method, path, token, json, host)); }));
    };
    EXPECT_EQ(at_door("GET", "/input-lock", {}, "quillrest.example").status, 403u);
    const Answer joined = at_door("POST", "/agents", R"({"label":"wine runner"})");
    ASSERT_EQ(joined.status, 200u) << joined.body;
    const auto agent = nlohmann::json::parse(joined.body);
    const std::string creds = R"("agent":")" + agent["agent"].get<std::string>() + R"(","secret":")" +
                              agent["secret"].get<std::string>() + "\"";
    // The screenshot first: the first screen list under Wine loads its Direct3D, which can take longer than the
    // 2 s a click holds the input lock for while it finds the screen.
    const Answer shot = at_door("GET", "/screenshot");
    EXPECT_EQ(shot.status, 200u) << shot.body << "\n" << program.log();
    EXPECT_EQ(shot.body.substr(0, 2), "\xFF\xD8");
    // A normal copy runs the user-input watch: the click passes the input lock and lands. A click whose lock ran
    // out on a slow machine is sent again, as its answer says to.
    Answer click;
    for (int attempt = 0; attempt < 3; ++attempt) {
        click = at_door("POST", "/click", "{" + creds + R"(,"x":0.5,"y":0.5})");
        if (click.status != 409 || click.body.find("The input lock lasted 2 seconds.") == std::string::npos) break;
    }
    EXPECT_EQ(click.status, 200u) << click.body;
    EXPECT_NE(click.body.find(R"("ok":true)"), std::string::npos) << click.body;
    EXPECT_EQ(at_door("POST", "/agents/leave", "{" + creds + "}").status, 200u);

    // Stopped and started again: the sealed file is read back, no sign-in is asked for, the same token says hello.
    const std::size_t before = site->agents();
    const std::size_t first_log = program.log().size();
    program.restart([&] { end_wineserver(prefix_); });
    ASSERT_TRUE(site->wait_for_agents(before + 1, START)) << program.log();
    std::string again;
    for (auto text = site->next_agent_text(30s); text; text = site->next_agent_text(30s)) {
        if (text->find(R"("type":"hello")") != std::string::npos) {
            again = *text;
            break;
        }
    }
    EXPECT_NE(again.find(R"("token":"T-wine-signed","type":"hello")"), std::string::npos) << again;
    EXPECT_EQ(program.log().find("Sign this computer in", first_log), std::string::npos) << program.log();
}

TEST_F(WineExe, ATestCopyShowsItsOpenH264PictureToChromiumThroughTheWatchPage) {
    const fs::path dll = env_or("QUILL_OPENH264_DLL");
    ASSERT_FALSE(dll.empty()) << "QUILL_OPENH264_DLL names the OpenH264 DLL of scripts/win-deps";
    ASSERT_TRUE(fs::exists(dll)) << dll;
    const std::string digest = command_output("sha256sum " + quoted(dll) + " | cut -c1-64");
    // Wine has no hardware encoder: the picture is OpenH264's, from the library placed in the copy's data folder
    // with the digest a test copy takes from its config folder.
    const auto prepare = [&](const fs::path& config) {
        fs::create_directories(config / "Quillrest");
        fs::copy_file(dll, config / "Quillrest" / "openh264-2.6.0-win64.dll");
        std::ofstream(config / "openh264.sha256") << digest;
        return windows_name(config);
    };
    WatchCopy copy(folder_ / "watch", env({}), launch(), prepare);
    auto& program = copy.program();
    ASSERT_TRUE(program.wait_for_log("Quillrest is running.", START)) << program.log();
    ASSERT_TRUE(program.wait_for_log("Quillrest test viewer: ICE UDP sockets bind on this computer (" +
                                     std::string(WatchCopy::LAN_ADDRESS) + ":"))
        << program.log();

    // The page reports 8 s after its span: a span long enough that a loaded machine's slow first picture under
    // Wine still lands in it.
    const auto opened = copy.open("/watch/boot?once=" + copy.boot_token() + "&phase=top&seconds=20&level=3");
    ASSERT_FALSE(opened) << *opened;
    const auto report = copy.report_of("top", 120s);
    ASSERT_TRUE(report) << "no report\n" << program.log() << "\n---- browser ----\n" << copy.browser_log();
    SCOPED_TRACE(report->dump());
    EXPECT_EQ(report->value("conn", ""), "connected");
    EXPECT_GT(report->value("frames", 0), 0) << program.log();
    EXPECT_EQ(report->value("failure", "?"), "");
    // Wine's own software H.264 transform is not a hardware encoder, so the product never takes it.
    EXPECT_TRUE(program.wait_for_log("H.264 encoder: OpenH264 (no hardware encoder available)", 1s)) << program.log();
}

}  // namespace
}  // namespace quill::app::test
