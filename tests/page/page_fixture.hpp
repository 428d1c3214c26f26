#pragma once
// What the page's tests share: a test copy for the whole process (its own page port and config folder), the
// shared record with a chosen sign-in state, the page served on the runtime, and a plain HTTP client that sends
// whatever bytes a test wants and reads the whole answer.

#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/http/message.hpp"
#include "page/page_services.hpp"
#include "state/public_state.hpp"
#include "state/test_copy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::page::test {

// Sets TEST_COPY once per process: a test copy on a free loopback port, with a config folder of its own.
const state::TestCopy& page_test_copy();

struct Answer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names lower-cased
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
    std::size_t header_count(const std::string& name) const;
};

// Sends the bytes to 127.0.0.1:port and reads until the server closes; none when the connection failed.
std::optional<Answer> exchange(std::uint16_t port, const std::string& bytes);

// A request as a browser on this page would send it: Host 127.0.0.1:<port>, and for POST an urlencoded body, an
// Origin of the page and "Sec-Fetch-Site: same-origin". An `extra` header replaces the one of its name; an empty
// value leaves it out.
std::string request_text(const std::string& method, const std::string& path, const std::string& body = {},
                         const std::vector<std::pair<std::string, std::string>>& extra = {});

// The form body with the page key first.
std::string form(const state::PublicState& state, const std::string& rest = {});

// The page served on a runtime of its own for one test.
class ServedPage : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the shared record (before serve()).
    void with_saved(state::Saved saved);
    // Serves the page with `services_`.
    void serve();

    std::optional<Answer> get(const std::string& path);
    std::optional<Answer> post(const std::string& path, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& extra = {});

    // The record as the page holds it now.
    state::Saved saved_now();
    // The record as public.json holds it now.
    std::optional<state::Saved> saved_on_disk();

    std::uint16_t port() const { return page_test_copy().page_port; }

    std::unique_ptr<base::async::Runtime> runtime_;
    std::shared_ptr<state::PublicState> state_;
    // What the page calls in other modules: the defaults of this build unless a test sets its own before serve().
    PageServices services_;
    base::async::CloseSignal stop_;
    bool served_ = false;
};

// A signed-in record with linked accounts, switches as a fresh file has them.
state::Saved signed_in_saved(const std::string& site = "http://127.0.0.1:9");

inline bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

}  // namespace quill::page::test
