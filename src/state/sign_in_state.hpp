#pragma once
// Loading the sign-in state at start, and keeping its account fields and reported name consistent while the
// program runs.

#include "base/error.hpp"
#include "base/named_lock.hpp"
#include "state/saved.hpp"
#include "state/sealed_file.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace quill::state {

// Set when a plain public.json was read but could not be saved sealed; the local page offers to remove it.
inline std::atomic<bool> PLAIN_FILE_LEFT{false};

// A record made from nothing: QUILL_PUBLIC_SITE or the default site, the id of machine.id in `folder` (else a new
// one, which machine.id then names), the computer name, and the fresh switches.
Saved fresh_saved(const std::filesystem::path& folder);

// The record of the file at `path` (a plain file is converted to the sealed form; a plain file without a matching
// machine.id loses its sign-in), or a fresh record. Never fails; machine.id beside it names the id in use.
Saved load_sign_in_state_from(const std::filesystem::path& path);
Saved load_sign_in_state();

// Takes a new website API token (64 hexadecimal digits; anything else is ignored) into the record and the current
// account and saves; a failed save puts the old token back and raises `api_token_unsaved`. The error is only that
// of a poisoned lock.
base::Result<void> store_api_token(base::NamedLock<Saved>& saved, std::atomic<bool>& api_token_unsaved,
                                   std::string_view token, const std::filesystem::path& file = sign_in_file_path());

// Removes the accounts of the refused current token and falls back to the first one left. True when one is left.
base::Result<bool> drop_current_account(base::NamedLock<Saved>& saved,
                                        const std::filesystem::path& file = sign_in_file_path());

// The name to report and whether it stays locked: a locked name the user or website chose is kept while it is
// distinct and not a generic Windows name; otherwise the computer name, unlocked.
std::pair<std::string, bool> choose_reported_name(const std::string& name, bool locked,
                                                  const std::string& computer, const std::string& previous_windows_name);

// Brings name, name_locked and windows_name in step with the computer name. True when the record changed; the
// caller holds the "saved" lock for the live record and saves on true.
bool refresh_reported_name(Saved& saved);

}  // namespace quill::state
