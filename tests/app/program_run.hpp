#pragma once
// The program started as a child process from a copy in a folder of its own, its log beside it, and a plain HTTP
// exchange with its page.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quill::test {
class FakeWebsite;
class NetNamespace;
}

namespace quill::app::test {

// Which program a run starts: the file copied into the run's folder, its name there, and the command that runs
// the copy (its path added last; none: the copy runs itself). By default the Linux program of this build.
struct ProgramLaunch {
    std::filesystem::path program;
    std::string name = "quillrest";
    std::vector<std::string> runner;
};

class ProgramRun {
public:
    // Copies the program into `folder` (made afresh) and starts it there with exactly this environment, under
    // `prefix` (say "ip netns exec NAME") when given. The process gets a process group of its own, which ends
    // with it: a runner's children go too.
    ProgramRun(const std::filesystem::path& folder, std::vector<std::string> env, const std::string& prefix = {},
               std::optional<ProgramLaunch> launch = std::nullopt);
    ~ProgramRun();  // ends the process when it still runs

    // Ends the process (as a kill would) and starts the program again in its folder, with its files kept;
    // `between`, when given, runs once the old process has ended.
    void restart(const std::function<void()>& between = {});
    pid_t pid() const { return pid_; }

    std::string log() const;
    // Waits until the log holds `text`; false when the limit passed or the process ended first.
    bool wait_for_log(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) const;
    bool running();
    // The exit code once the process has ended by itself within the limit; 128 and the signal's number when a
    // signal ended it, as a shell reports it.
    std::optional<int> exit_code(std::chrono::seconds limit = std::chrono::seconds(30));

private:
    void start();
    void kill();

    std::filesystem::path folder_;
    std::vector<std::string> env_;
    std::string prefix_;
    ProgramLaunch launch_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Sends the bytes to 127.0.0.1:port and reads the answer until the server closes it.
std::optional<std::string> http_exchange(std::uint16_t port, const std::string& request);

// A GET of the path from the page at 127.0.0.1:port, and a same-origin form POST to it.
std::string get_request(std::uint16_t port, const std::string& path);
std::string post_request(std::uint16_t port, const std::string& path, const std::string& body);
// The page key in a page's form; empty when there is none.
std::string page_key(const std::string& page);

// A free TCP port on 127.0.0.1.
std::uint16_t free_port();

// Sends one of the page's forms as a person would: the page is read for its key, then `fields` (url-encoded, may
// be empty) go to `path` with it. The copy runs in `ns` with its page on `page_port`. Gives what went wrong, or
// nothing.
std::optional<std::string> submit_page_form(const quill::test::NetNamespace& ns, std::uint16_t page_port,
                                            const std::string& path, const std::string& fields);
// The sign-in form, with an e-mail address and a password.
std::optional<std::string> sign_in_through_page(const quill::test::NetNamespace& ns, std::uint16_t page_port);

// A fresh copy in `ns` with its page on 127.0.0.1:18740, signed in through that page, until `site` hears it connect.
// Call under ASSERT_NO_FATAL_FAILURE.
void sign_in_fresh_copy(const quill::test::NetNamespace& ns, const ProgramRun& program, quill::test::FakeWebsite& site);
// Turns off asking the person at the computer (nobody is there to answer) and tells the copy viewers may come.
// Call under ASSERT_NO_FATAL_FAILURE.
void let_viewers_in(const quill::test::NetNamespace& ns, const ProgramRun& program, quill::test::FakeWebsite& site);

// A path of that name in the system's temporary folder.
std::filesystem::path scratch(const std::string& name);
// How often `part` occurs in `text`, overlaps counted.
std::size_t count_of(const std::string& text, const std::string& part);

}  // namespace quill::app::test
