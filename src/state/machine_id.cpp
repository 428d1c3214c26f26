#include "state/machine_id.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "platform/files.hpp"
#include "platform/registry.hpp"
#include "platform/system_info.hpp"
#include "state/sealed_file.hpp"

#include <fstream>
#include <sstream>

namespace quill::state {
namespace {

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto step = base::utf8_decode(text, i);
        if (step.valid && base::is_white_space(step.scalar)) return true;
        i += step.length;
    }
    return false;
}

std::filesystem::path sign_in_folder() { return sign_in_file_path().parent_path(); }

}  // namespace

std::optional<MachineIdentity> machine_identity() {
    auto guid = platform::registry_text(platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography",
                                        "MachineGuid", 256);
    if (!guid || guid->data_bytes < 4) return std::nullopt;
    const std::string guid_text(base::trim(guid->text));
    if (guid_text.empty()) return std::nullopt;
    auto sid = platform::current_user_sid();
    if (!sid || sid->empty()) return std::nullopt;
    if (has_white_space(guid_text) || has_white_space(*sid)) return std::nullopt;
    return MachineIdentity{guid_text, *sid};
}

bool valid_machine_id(std::string_view id) {
    return id.size() >= 16 && id.size() <= 128 && base::all_hex_digits(id);
}

std::optional<std::string> read_machine_id_in(const std::filesystem::path& folder) {
    auto identity = machine_identity();
    if (!identity) return std::nullopt;
    std::ifstream in(folder / "machine.id", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    const std::string bytes = content.str();
    if (in.bad() || !base::utf8_valid(bytes)) return std::nullopt;

    // At most three parts: the third is everything after the second space.
    const std::string_view text = base::trim(bytes);
    const auto first = text.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view id = base::trim(text.substr(0, first));
    const std::string_view guid = base::trim(text.substr(first + 1, second - first - 1));
    const std::string_view sid = base::trim(text.substr(second + 1));

    if (guid != identity->machine_guid || sid != identity->user_sid) return std::nullopt;
    if (!valid_machine_id(id)) return std::nullopt;
    return std::string(id);
}

void save_machine_id_in(const std::filesystem::path& folder, std::string_view id) {
    if (!valid_machine_id(id)) return;
    auto identity = machine_identity();
    if (!identity) return;
    std::error_code ec;
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    const auto target = folder / "machine.id";
    const auto temporary = folder / "machine.id.saving";
    {
        std::ofstream create(temporary, std::ios::binary | std::ios::trunc);
        if (!create) return;
    }
    lock_down_file(temporary);
    const std::string text = std::string(id) + " " + identity->machine_guid + " " + identity->user_sid + "\n";
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        written = out && out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (written) {
            out.close();
            written = !out.fail();
        }
    }
    if (!written) {
        std::filesystem::remove(temporary, ec);
        return;
    }
    if (platform::replace_file(temporary, target)) {
        lock_down_file(target);
    } else {
        std::filesystem::remove(temporary, ec);
    }
}

std::optional<std::string> read_machine_id() { return read_machine_id_in(sign_in_folder()); }
void save_machine_id(std::string_view id) { save_machine_id_in(sign_in_folder(), id); }

}  // namespace quill::state
