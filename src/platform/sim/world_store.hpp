#pragma once
// Inside the simulated desktop: the computer's record and the user's sealing key on disk, shared by the world and
// the simulated data-protection interface.

#include "base/error.hpp"
#include "platform/sim/world.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quill::platform::sim::detail {

using SealKey = std::array<std::uint8_t, 32>;

// What every simulated computer has: its identity, the default registry values, known folders inside the root
// (made on disk), the default process handler. Nothing recorded, no failures.
void fill_computer(World& w, const std::filesystem::path& root, const std::string& machine_guid,
                   const std::string& user_sid);

// A new identity drawn at random.
std::string draw_machine_guid();
std::string draw_user_sid();

// Reads the computer kept in `folder` into `w`, or makes one there (written before this returns); `w` is left
// unchanged on an error.
base::Result<void> open_computer(World& w, const std::filesystem::path& folder);

// The user's sealing key of the world's computer.
std::filesystem::path user_key_file(const std::filesystem::path& root, const std::string& user_sid);
// The key in the file; nothing when it is missing or not a whole key.
std::optional<SealKey> read_user_key(const std::filesystem::path& file);
// A new random key put in the file at once, readable by the user alone; the key already there when another
// thread or process made one first.
base::Result<SealKey> make_user_key(const std::filesystem::path& file);

}  // namespace quill::platform::sim::detail
