#pragma once
// machine.id: the record's public key tied to this Windows installation (its machine GUID) and this user (the SID
// of the process token). An id read back counts only while both still match.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::state {

struct MachineIdentity {
    std::string machine_guid;
    std::string user_sid;
};

// Both parts present and free of white space; nothing otherwise.
std::optional<MachineIdentity> machine_identity();

// 16 to 128 hexadecimal digits of either case.
bool valid_machine_id(std::string_view id);

// The id in folder \ "machine.id" when it belongs to this computer and user.
std::optional<std::string> read_machine_id_in(const std::filesystem::path& folder);
// Replaces folder \ "machine.id" with the id and this identity. Every failure is silent.
void save_machine_id_in(const std::filesystem::path& folder, std::string_view id);

// The same beside public.json.
std::optional<std::string> read_machine_id();
void save_machine_id(std::string_view id);

}  // namespace quill::state
