// A copy signed in through its page, with a setting changed, is stopped and started again: it runs on the same
// simulated computer, so it is still signed in with its settings, and no start leaves a computer behind in the
// system's temporary folder.

#include "program_run.hpp"

#include "support/capability.hpp"
#include "support/fake_website.hpp"
#include "support/netns.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace quill::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fresh computers a process would have left in the system's temporary folder.
std::vector<fs::path> computers_left_by(pid_t pid) {
    std::vector<fs::path> left;
    const std::string prefix = "quillrest-sim-" + std::to_string(pid) + "-";
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        if (entry.path().filename().string().starts_with(prefix)) left.push_back(entry.path());
    }
    return left;
}

// Waits until the log holds `text` after its first `from` bytes; false when the limit passed or the process ended.
bool wait_for_log_after(ProgramRun& program, std::size_t from, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const std::string log = program.log();
        if (log.size() > from && log.find(text, from) != std::string::npos) return true;
        if (!program.running() || std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// One kind of copy: how it starts, where its page is, where its computer is kept, and the lines of its log that
// say its page is up on the first start (signed out) and on the second (signed in).
struct Copy {
    std::function<std::unique_ptr<ProgramRun>(const std::string& site)> start;
    std::uint16_t page_port = 0;
    fs::path computer;
    std::string first_up;
    std::string second_up;
    // Runs an exchange with the page where the copy can reach it.
    std::function<std::optional<std::string>(const std::string& request)> exchange;
};

void sign_in_change_and_restart(Copy& copy, quill::test::FakeWebsite& site) {
    site.answer("POST", "/api/agent/enroll",
                quill::test::HttpAnswer::json(200, R"({"token":"T-kept","computerId":"C-kept"})"));
    auto program = copy.start(site.site());
    ASSERT_TRUE(program->wait_for_log(copy.first_up)) << program->log();
    const std::uint16_t port = copy.page_port;

    auto page = copy.exchange(get_request(port, "/"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->find("action=\"/local\""), std::string::npos) << "signed out at first";
    const std::string key = page_key(*page);
    ASSERT_EQ(key.size(), 64u) << page->substr(0, 400);
    ASSERT_TRUE(copy.exchange(post_request(port, "/enroll", "k=" + key + "&email=ann%40example.com&password=0123456789ab")));
    // Relay off (its box is not ticked), update checks on.
    ASSERT_TRUE(copy.exchange(post_request(port, "/local", "k=" + key + "&updates=on")));
    ASSERT_TRUE(program->wait_for_log("Relay is off. Only a direct connection will be tried.\n")) << program->log();
    const pid_t first = program->pid();

    const std::size_t first_log = program->log().size();
    program->restart();
    ASSERT_TRUE(wait_for_log_after(*program, first_log, copy.second_up)) << program->log();
    const std::string second_run = program->log().substr(first_log);
    EXPECT_NE(second_run.find("Relay is off. Only a direct connection will be tried.\n"), std::string::npos)
        << second_run;

    page = copy.exchange(get_request(port, "/"));
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find("action=\"/local\""), std::string::npos) << "still signed in: " << page->substr(0, 600);
    EXPECT_NE(page->find("ann@example.com"), std::string::npos) << page->substr(0, 600);

    EXPECT_TRUE(fs::exists(copy.computer / "computer.json")) << copy.computer;
    EXPECT_EQ(computers_left_by(first), std::vector<fs::path>{});
    EXPECT_EQ(computers_left_by(program->pid()), std::vector<fs::path>{});
}

TEST(Restart, ATestCopyKeepsItsSignInAndSettings) {
    quill::test::FakeWebsite site;
    Copy copy;
    copy.page_port = free_port();
    const fs::path config = scratch("restart-config");
    copy.computer = scratch("restart-config-sim");
    copy.first_up = copy.second_up = "Quillrest is running. Open it from the tray icon, or at http://127.0.0.1:" +
                                      std::to_string(copy.page_port) + ".\n";
    copy.start = [&](const std::string& address) {
        return std::make_unique<ProgramRun>(
            scratch("restart-program"),
            std::vector<std::string>{"QUILLREST_TEST_PORT=" + std::to_string(copy.page_port),
                                     "QUILLREST_CONFIG_DIR=" + config.string(), "QUILL_PUBLIC_SITE=" + address});
    };
    copy.exchange = [&](const std::string& request) { return http_exchange(copy.page_port, request); };
    sign_in_change_and_restart(copy, site);
}

TEST(Restart, ANormalCopyKeepsItsSignInAndSettings) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    quill::test::NetNamespace ns;
    // The website lives in the namespace too: nothing the copy does can leave it.
    auto site = ns.run([] { return std::make_unique<quill::test::FakeWebsite>(); });
    Copy copy;
    copy.page_port = 18740;
    copy.computer = scratch("restart-data") / "quillrest-sim";
    copy.first_up = "Sign this computer in at http://127.0.0.1:18740\n";
    copy.second_up = "This computer is signed in.\n";
    copy.start = [&](const std::string& address) {
        return std::make_unique<ProgramRun>(
            scratch("restart-normal-program"),
            std::vector<std::string>{"QUILL_PUBLIC_SITE=" + address,
                                     "XDG_DATA_HOME=" + scratch("restart-data").string()},
            ns.prefix());
    };
    copy.exchange = [&](const std::string& request) {
        return ns.run([&] { return http_exchange(copy.page_port, request); });
    };
    sign_in_change_and_restart(copy, *site);
}

// A computer whose record is damaged does not start afresh behind the person's back: the start ends with the
// reason, and the record stays for them to look at.
TEST(Restart, ADamagedComputerEndsTheStartWithItsReason) {
    const fs::path folder = scratch("damaged-program");
    fs::create_directories(folder);
    fs::copy_file(QUILLREST_PROGRAM, folder / "quillrest", fs::copy_options::overwrite_existing);
    const fs::path store = folder / "data" / "quillrest-sim";
    fs::create_directories(store);
    const std::string damaged = R"({"format": 1, "machine_guid": )";
    std::ofstream(store / "computer.json") << damaged;

    const fs::path errors = folder / "stderr.txt";
    const std::string program = (folder / "quillrest").string();
    std::string data_home = "XDG_DATA_HOME=" + (folder / "data").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        char* const envp[] = {data_home.data(), nullptr};
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }
    // A start that goes on instead of ending is the fault this looks for: it is ended after a while.
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the start went on";
    EXPECT_EQ(WEXITSTATUS(status), 1);

    std::ifstream in(errors);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(said.starts_with("Quill: The simulated computer in " + store.string() +
                                 " is damaged: computer.json does not read ("))
        << said;
    EXPECT_TRUE(said.ends_with(". Remove that folder to start a new computer there.\n")) << said;
    std::ifstream record(store / "computer.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>()), damaged);
    EXPECT_FALSE(fs::exists(store / "keys"));
}

}  // namespace
}  // namespace quill::app::test
