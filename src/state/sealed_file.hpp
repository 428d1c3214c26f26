#pragma once
// Sealed file storage for the sign-in state: bytes sealed for the current Windows user behind the magic "QRDP",
// files restricted to that user and the local system, and saves that replace the file whole through a temporary
// sibling, so a crash never leaves a half-written sign-in file.

#include "base/error.hpp"
#include "state/saved.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::state {

inline constexpr std::string_view SEAL_MAGIC = "QRDP";

// Set the first time sealing fails, never cleared; the local page tells the user the file was not saved.
inline std::atomic<bool> SEAL_FAILED{false};

// The magic followed by the sealed blob; nothing when the system refuses.
std::optional<std::string> seal_bytes(std::string_view data);
// The plain bytes; nothing for a short or foreign file, or a blob that does not open for this user here.
std::optional<std::string> unseal_bytes(std::string_view data);

// Full control for the current user (by the SID of the process token, which no environment variable can change)
// and the local system only, inherited entries removed. Failures are dropped: the file keeps its inherited list.
void lock_down_file(const std::filesystem::path& path);

// public.json in a test copy's folder, else beside the program, else in the current folder.
std::filesystem::path sign_in_file_path();

// Writes the record sealed: "public.json.saving" in the same folder, restricted, filled, then moved over the path.
base::Result<void> save_sign_in_file(const std::filesystem::path& path, const Saved& saved);
base::Result<void> save_sign_in_state(const Saved& saved);

}  // namespace quill::state
