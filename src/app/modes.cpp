#include "app/modes.hpp"

#include "app/session_args.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/output.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "state/log_pipe.hpp"
#include "state/sign_in_state.hpp"
#include "state/test_copy.hpp"

#include <exception>

namespace quill::app {
namespace {

base::async::CloseSignal& stop_signal() {
    static base::async::CloseSignal signal;
    return signal;
}

// The line that explains the failure must reach the log file before the process is gone.
[[noreturn]] void exit_with_error(std::string_view prefix, const base::Error& e) {
    base::err_line(std::string(prefix) + e.message());
    state::flush_log();
    platform::exit_process(1);
}

}  // namespace

void request_stop() { stop_signal().close(); }

boost::asio::awaitable<base::Result<void>> run_public_mode() {
    auto copy = state::check_test_copy_env();
    if (!copy) co_return copy.error();
    state::TEST_COPY.set(*copy);
    if (copy->config_dir) {
        std::error_code ec;
        std::filesystem::create_directories(*copy->config_dir, ec);
    }
    state::Saved saved = state::load_sign_in_state();
    (void)saved;  // the shared state that keeps it arrives with the rest of the main run
    co_await stop_signal().wait();
    co_return base::Result<void>{};
}

base::Result<void> run_normal_mode() {
    platform::set_console_title("Quillrest");
    platform::set_dpi_awareness_per_monitor_v2();
    std::unique_ptr<base::async::Runtime> runtime;
    try {
        runtime = std::make_unique<base::async::Runtime>();
        runtime->start();
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
    auto result = runtime->block_on(run_public_mode());
    runtime->stop();
    runtime->join();
    return result;
}

base::Result<void> run_session_capture(std::uint32_t, const std::string&) {
    return base::Error("capture inside another session is not available in this version");
}

int run_program(const std::vector<std::string>& args) {
    if (auto capture = parse_session_args(args)) {
        state::init_log();
        auto ended = run_session_capture(capture->session, capture->pipe_name);
        if (!ended) exit_with_error("Quill session capture: ", ended.error());
        state::flush_log();
        platform::exit_process(0);
    }
    state::init_log();
    auto ended = run_normal_mode();
    if (!ended) exit_with_error("Quill: ", ended.error());
    return 0;
}

}  // namespace quill::app
