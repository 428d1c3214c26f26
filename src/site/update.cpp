#include "site/update.hpp"

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/message_box.hpp"
#include "platform/process.hpp"
#include "state/page_url.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"
#include "webclient/website_http.hpp"

#include "base/async/run_blocking.hpp"
#include "base/hash.hpp"
#include "base/json/tree.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "base/utf.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <fstream>

namespace quill::site {

namespace asio = boost::asio;

namespace {


base::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return base::Error("cannot create " + platform::path_to_utf8(path));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return base::Error("cannot write " + platform::path_to_utf8(path));
    return {};
}

// Checks the download and gives the error text of the first check it fails.
std::optional<std::string> check_download(const webclient::HttpReply& reply, const ReleaseManifest& manifest) {
    if (reply.status != 200) return "the website returned " + std::to_string(reply.status);
    const std::string& body = reply.body;
    if (body.size() < PROGRAM_MIN_BYTES || body.size() > PROGRAM_MAX_BYTES || body.compare(0, 2, "MZ") != 0)
        return std::string("the download was not a program");
    if (base::sha256_hex(body) != manifest.sha256) return std::string("the download did not match");
    return std::nullopt;
}

}  // namespace

std::optional<ReleaseManifest> parse_release_manifest(std::string_view text) {
    const auto tree = base::json::read_tree(text);
    if (!tree || !tree->is_object()) return std::nullopt;
    const nlohmann::json& json = *tree;
    const auto build = json.find("build");
    if (build == json.end() || !build->is_number_unsigned()) return std::nullopt;
    const auto number = build->get<std::uint64_t>();
    if (number < 1 || number > 4294967295u) return std::nullopt;
    const auto digest = json.find("sha256");
    if (digest == json.end() || !digest->is_string()) return std::nullopt;
    const auto& sha = digest->get_ref<const std::string&>();
    if (!base::is_hex64(sha)) return std::nullopt;
    return ReleaseManifest{static_cast<std::uint32_t>(number), base::ascii_lowered(sha)};
}

UpdateAnswer ask_install_update() {
    platform::MessageBoxRequest box;
    box.caption = "Quillrest";
    box.text =
        "A newer Quillrest is ready. Install it now?\n\nYes downloads it and restarts this program.\nNo asks again "
        "the next time you open it, or when a newer copy is published.\nCancel turns update checks off.";
    box.buttons = platform::MessageBoxButtons::YesNoCancel;
    box.icon = platform::MessageBoxIcon::Information;
    box.topmost = true;
    box.foreground = true;
    switch (platform::show_message_box(box)) {
        case platform::MessageBoxAnswer::Yes: return UpdateAnswer::Yes;
        case platform::MessageBoxAnswer::Cancel: return UpdateAnswer::Cancel;
        default: return UpdateAnswer::No;
    }
}

void nothing_to_stop() {}

base::Error apply_update(std::string_view program_bytes, const UpdateExitHooks& hooks) {
    const auto program = platform::program_path();
    if (!program) return base::Error("the program path is unknown");
    const std::filesystem::path folder = program->parent_path();
    if (folder.empty()) return base::Error("the program folder is missing");
    const std::filesystem::path update = folder / UPDATE_FILE;
    const std::filesystem::path previous = folder / PREVIOUS_FILE;

    if (auto written = write_file(update, program_bytes); !written) return written.error();
    std::error_code ignored;
    std::filesystem::remove(previous, ignored);
    // Renames only: Windows lets a running program's file be renamed, never overwritten.
    if (auto moved = platform::rename_file(*program, previous); !moved) {
        std::filesystem::remove(update, ignored);
        return moved.error();
    }
    if (auto swapped = platform::rename_file(update, *program); !swapped) {
        // The update has failed already; this puts the old program back if it can.
        (void)platform::rename_file(previous, *program);
        return swapped.error();
    }
    if (auto started = platform::start_program(*program); !started) return started.error();

    hooks.stop_input_hooks();
    hooks.stop_session_helper();
    platform::exit_process(0);
}

void remove_update_leftover() {
    const auto program = platform::program_path();
    if (!program || program->parent_path().empty()) return;
    std::error_code ignored;
    std::filesystem::remove(program->parent_path() / UPDATE_FILE, ignored);
}

asio::awaitable<void> update_round(std::shared_ptr<state::PublicState> state, std::uint32_t& declined_build,
                                   UpdateExitHooks hooks) {
    std::string site;
    bool updates = false;
    {
        auto saved = state::lock_saved(*state);
        site = saved->site;
        updates = saved->updates;
    }
    if (!updates) co_return;

    const std::string manifest_path = "/api/agent/release";
    auto reply = co_await webclient::website_http_get(site, manifest_path, MANIFEST_CAP);
    if (!reply || reply->status != 200) co_return;
    const auto manifest = parse_release_manifest(base::utf8_lossy(reply->body));
    if (!manifest) co_return;
    if (manifest->build <= state::PROGRAM_BUILD || manifest->build == declined_build) co_return;

    // GCC 12: awaited into a local, not in the condition
    auto asked = co_await base::async::run_blocking(&ask_install_update);
    if (!asked) {
        declined_build = manifest->build;
        co_return;
    }
    switch (*asked) {
        case UpdateAnswer::No: declined_build = manifest->build; co_return;
        case UpdateAnswer::Cancel: {
            auto saved = state::lock_saved(*state);
            saved->updates = false;
            // A failed save keeps the change for this run only.
            (void)state::save_sign_in_file(state::sign_in_file_path(), *saved);
            base::out_line("Update checks are off. Turn them on at " + state::page_url());
            co_return;
        }
        case UpdateAnswer::Yes: break;
    }

    base::out_line("Downloading the newer Quillrest.");
    const std::string download_path = "/download/quillrest.exe";
    auto download = co_await webclient::website_http_get(site, download_path, DOWNLOAD_CAP);
    std::optional<std::string> failed;
    if (!download)
        failed = download.error().message();
    else
        failed = check_download(*download, *manifest);
    if (failed) {
        base::err_line("Quillrest could not download the update: " + *failed);
    } else {
        // Nothing reaches the disk before every check has passed.
        const base::Error error = apply_update(download->body, hooks);
        base::err_line("Quillrest could not replace itself: " + error.message());
    }
    declined_build = manifest->build;
}

asio::awaitable<void> check_for_update(std::shared_ptr<state::PublicState> state, UpdateExitHooks hooks) {
    std::uint32_t declined_build = 0;
    for (;;) {
        // GCC 12: named before the co_await, not built inside it
        auto round = update_round(state, declined_build, hooks);
        co_await std::move(round);
        asio::steady_timer timer(co_await asio::this_coro::executor, UPDATE_CHECK_INTERVAL);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace quill::site
