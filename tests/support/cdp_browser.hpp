#pragma once
// Headless Chromium driven over its DevTools protocol: one tab that a test navigates, runs script in and reads
// the frames of. The page under test is served by the program itself, so this is how a test clicks its real
// forms: the browser then sends its own Origin, Sec-Fetch-Site and cookies, as it would for a person.

#include "base/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

namespace quill::test {

class CdpBrowser {
public:
    using Clock = std::chrono::steady_clock;

    // Where the browser runs: words before its command line (a network namespace's prefix), flags after the usual
    // ones, and how to run the DevTools connection where the browser's loopback is (by default right here).
    struct Options {
        std::vector<std::string> prefix;
        std::vector<std::string> extra_args;
        std::function<void(const std::function<void()>&)> connect_in;
    };

    // Starts Chromium with a profile of its own and opens one blank tab.
    static base::Result<std::unique_ptr<CdpBrowser>> start();
    static base::Result<std::unique_ptr<CdpBrowser>> start(Options options);
    // Kills the browser and everything it started and removes the profile; when the test failed, its log is printed.
    ~CdpBrowser();
    CdpBrowser(const CdpBrowser&) = delete;
    CdpBrowser& operator=(const CdpBrowser&) = delete;

    // One DevTools command on the tab; its "result" object, or the protocol's error.
    base::Result<nlohmann::json> command(const std::string& method, nlohmann::json params = nlohmann::json::object());

    // Navigates the tab and waits until the new document has loaded.
    base::Result<void> navigate(const std::string& url, Clock::duration limit = std::chrono::seconds(15));
    // The value of a script expression in the tab (promises awaited); an exception in it is an error.
    base::Result<nlohmann::json> evaluate(const std::string& expression);
    // Evaluates `expression` until it gives true (a navigation in between is waited out).
    base::Result<void> wait_until(const std::string& expression, Clock::duration limit = std::chrono::seconds(15));

    std::string log() const;

    struct State;

private:
    CdpBrowser();
    std::unique_ptr<State> state_;
};

}  // namespace quill::test
