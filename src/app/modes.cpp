#include "app/modes.hpp"

#include "app/main_run.hpp"
#include "app/session_args.hpp"
#include "base/async/runtime.hpp"
#include "base/output.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/std_streams.hpp"
#include "state/log_pipe.hpp"
#include "video/session_capture.hpp"

#include <exception>
#include <span>
#include <string>

namespace quill::app {
namespace {

// Standard error as it is before the log takes it over: on the Linux build, the terminal the program was started
// from. The Windows program has no console, so there the log file alone holds the reason (nothing is kept).
platform::NativeHandle keep_start_terminal() {
#ifndef _WIN32
    return platform::duplicate_std_error();
#else
    return {};
#endif
}

// The line that explains the failure must reach the log file before the process is gone, and the start
// terminal when there is one, where the user who started the program looks for it.
[[noreturn]] void exit_with_error(std::string_view prefix, const base::Error& e,
                                  platform::NativeHandle terminal = {}) {
    const std::string line = std::string(prefix) + e.message();
    base::err_line(line);
    state::flush_log();
    if (terminal.valid()) {
        const std::string text = line + "\n";
        // Nothing to tell when the terminal is gone.
        (void)platform::write_handle(terminal, std::span<const char>(text.data(), text.size()));
    }
    platform::exit_process(1);
}

}  // namespace

base::Result<void> run_normal_mode() {
    (void)platform::set_console_title("Quillrest");  // the title is cosmetic
    (void)platform::set_dpi_awareness_per_monitor_v2();  // an older Windows keeps its default scaling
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

// The session number plays no further part: the helper captures the session it runs in.
base::Result<void> run_session_capture(std::uint32_t, const std::string& pipe_name) {
    return video::run_session_capture(pipe_name);
}

int run_program(const std::vector<std::string>& args) {
    if (auto capture = parse_session_args(args)) {
        state::init_log();
        auto ended = run_session_capture(capture->session, capture->pipe_name);
        if (!ended) exit_with_error("Quill session capture: ", ended.error());
        state::flush_log();
        platform::exit_process(0);
    }
    const platform::NativeHandle terminal = keep_start_terminal();
    state::init_log();
    auto ended = run_normal_mode();
    if (!ended) exit_with_error("Quill: ", ended.error(), terminal);
    platform::close_handle(terminal);
    return 0;
}

}  // namespace quill::app
