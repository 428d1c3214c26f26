#include "state/sign_in_state.hpp"

#include "base/output.hpp"
#include "base/text.hpp"
#include "platform/environment.hpp"
#include "state/computer_name.hpp"
#include "state/machine_id.hpp"

#include <fstream>
#include <sstream>

namespace quill::state {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

// A plain file keeps its sign-in only on the computer and user whose machine.id names its key.
Saved from_plain_file(const std::filesystem::path& path, std::string_view text) {
    auto read = read_saved_json(text);
    if (!read) return fresh_saved(path.parent_path());
    Saved saved = normalise_saved(std::move(*read));
    auto id = read_machine_id_in(path.parent_path());
    if (!id || *id != saved.public_key) {
        saved.computer_id.clear();
        saved.token.clear();
        saved.api_token.clear();
        saved.accounts.clear();
        saved.name_locked = false;
        saved.public_key = base::random_hex_token();
    }
    if (!save_sign_in_file(path, saved)) PLAIN_FILE_LEFT.store(true);
    return saved;
}

std::optional<Saved> from_sealed_file(std::string_view content) {
    auto plain = unseal_bytes(content);
    if (!plain) return std::nullopt;
    auto read = read_saved_json(*plain);
    if (!read) return std::nullopt;
    return normalise_saved(std::move(*read));
}

}  // namespace

Saved fresh_saved(const std::filesystem::path& folder) {
    Saved saved;
    auto site = platform::env_var("QUILL_PUBLIC_SITE");
    saved.site = site ? *site : std::string(DEFAULT_SITE);
    auto id = read_machine_id_in(folder);
    saved.public_key = id ? *id : base::random_hex_token();
    save_machine_id_in(folder, saved.public_key);
    saved.name = computer_name();
    // Fresh values where they differ from those of an absent key.
    saved.ask_view = true;
    saved.upnp = false;
    return saved;
}

Saved load_sign_in_state_from(const std::filesystem::path& path) {
    auto content = read_whole(path);
    if (!content) return fresh_saved(path.parent_path());
    Saved saved;
    if (!content->empty() && content->front() == '{') {
        saved = from_plain_file(path, *content);
    } else {
        auto sealed = from_sealed_file(*content);
        if (!sealed) return fresh_saved(path.parent_path());
        saved = std::move(*sealed);
    }
    save_machine_id_in(path.parent_path(), saved.public_key);
    return saved;
}

Saved load_sign_in_state() { return load_sign_in_state_from(sign_in_file_path()); }

base::Result<void> store_api_token(base::NamedLock<Saved>& saved, std::atomic<bool>& api_token_unsaved,
                                   std::string_view token, const std::filesystem::path& file) {
    if (!base::is_hex64(token)) return {};
    auto guard = saved.lock();
    if (!guard) return guard.error();
    Saved& record = **guard;
    if (record.api_token == token) {
        api_token_unsaved.store(false);
        return {};
    }
    const std::string old = record.api_token;
    LinkedAccount* current = nullptr;
    for (auto& account : record.accounts) {
        if (account.token == record.token) {
            current = &account;
            break;
        }
    }
    const std::string old_account = current ? current->api_token : std::string();
    record.api_token = token;
    if (current) current->api_token = token;
    if (save_sign_in_file(file, record)) {
        api_token_unsaved.store(false);
        return {};
    }
    record.api_token = old;
    if (current) current->api_token = old_account;
    api_token_unsaved.store(true);
    base::err_line("Quillrest: could not save the website token.");
    return {};
}

base::Result<bool> drop_current_account(base::NamedLock<Saved>& saved, const std::filesystem::path& file) {
    auto guard = saved.lock();
    if (!guard) return guard.error();
    Saved& record = **guard;
    std::erase_if(record.accounts, [&](const LinkedAccount& a) { return a.token == record.token; });
    if (!record.accounts.empty()) {
        record.token = record.accounts.front().token;
        record.api_token = record.accounts.front().api_token;
    } else {
        record.token.clear();
        record.api_token.clear();
    }
    (void)save_sign_in_file(file, record);  // a failed save keeps the change for this run only
    return !record.accounts.empty();
}

std::pair<std::string, bool> choose_reported_name(const std::string& name, bool locked,
                                                  const std::string& computer,
                                                  const std::string& previous_windows_name) {
    auto default_windows_name = [&] {
        if (name.size() >= 16) return false;
        std::string_view rest;
        if (name.starts_with("DESKTOP-")) {
            rest = std::string_view(name).substr(8);
        } else if (name.starts_with("WIN-")) {
            rest = std::string_view(name).substr(4);
        } else {
            return false;
        }
        if (rest.empty()) return false;
        for (char c : rest) {
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
        }
        return true;
    };
    const bool generic = default_windows_name() || (!name.empty() && name == previous_windows_name);
    if (!name.empty() && locked && name != computer && !generic) return {name, true};
    return {computer, false};
}

bool refresh_reported_name(Saved& saved) {
    const std::string computer = computer_name();
    if (computer.empty()) return false;
    auto [name, locked] = choose_reported_name(saved.name, saved.name_locked, computer, saved.windows_name);
    const bool changed = computer != saved.windows_name || name != saved.name || locked != saved.name_locked;
    saved.windows_name = computer;
    saved.name = std::move(name);
    saved.name_locked = locked;
    return changed;
}

}  // namespace quill::state
