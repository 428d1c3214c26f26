#include "actions/action_services.hpp"

#include "actions/ui_tree.hpp"

#include "base/async/run_blocking.hpp"

namespace quill::actions {

namespace {

DesktopJob failing_job(std::string sentence) {
    return [sentence = std::move(sentence)]() -> base::Result<nlohmann::json> { return base::Error(sentence); };
}

}  // namespace

base::Result<DesktopJob> ocr_unavailable(const nlohmann::json&) {
    return failing_job("OCR did not run. Try a smaller r=x,y,w,h.");
}

base::Result<DesktopJob> window_action_unavailable(const nlohmann::json&) {
    return failing_job("That window could not be changed. Call GET /windows.");
}

base::Result<DesktopJob> snapshot_unavailable(const nlohmann::json&) { return failing_job("The screen did not answer."); }

nlohmann::json no_windows() { return nlohmann::json::array(); }

bool nothing_seen(const std::string&) { return false; }

bool element_seen(const std::string& value) { return wait_probe_element(value); }

boost::asio::awaitable<base::Result<JobAnswer>> run_desktop_job(DesktopJob job) {
    auto run = [job = std::move(job)] { return JobAnswer{job()}; };
    co_return co_await base::async::run_blocking(std::move(run));
}

}  // namespace quill::actions
