#include "state/sealed_file.hpp"

#include "base/output.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/seal.hpp"
#include "platform/system_info.hpp"
#include "state/test_copy.hpp"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <span>

namespace quill::state {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A SID in its S-1-... form: nothing else may reach the tool's command line.
bool plain_sid(std::string_view sid) {
    if (sid.size() < 5 || !sid.starts_with("S-1-")) return false;
    for (char c : sid.substr(2)) {
        if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

base::Error open_failure(std::string_view what) {
    const int code = errno;
    return code != 0 ? base::Error::from_errno(code) : base::Error(std::string(what));
}

}  // namespace

std::optional<std::string> seal_bytes(std::string_view data) {
    auto blob = platform::seal_for_user(as_bytes(data), "Quillrest");
    if (!blob || blob->empty()) return std::nullopt;
    std::string out(SEAL_MAGIC);
    out.append(blob->begin(), blob->end());
    return out;
}

std::optional<std::string> unseal_bytes(std::string_view data) {
    if (data.size() < SEAL_MAGIC.size() || !data.starts_with(SEAL_MAGIC)) return std::nullopt;
    data.remove_prefix(SEAL_MAGIC.size());
    auto plain = platform::unseal_for_user(as_bytes(data));
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

void lock_down_file(const std::filesystem::path& path) {
    auto sid = platform::current_user_sid();
    if (!sid || !plain_sid(*sid)) return;
    std::error_code ec;
    const std::string permission = std::filesystem::is_directory(path, ec) ? "(OI)(CI)F" : "F";
    // Unchecked: a file icacls could not narrow keeps the rights of its folder, and is used all the same.
    (void)platform::run_process("icacls", {platform::path_to_utf8(path), "/inheritance:r", "/grant:r",
                                           "*" + *sid + ":" + permission, "*S-1-5-18:" + permission});
}

std::filesystem::path sign_in_file_path() {
    const TestCopy* copy = TEST_COPY.get();
    if (copy && copy->config_dir) return *copy->config_dir / "public.json";
    auto program = platform::program_path();
    if (program && program->has_parent_path()) return program->parent_path() / "public.json";
    return "public.json";
}

base::Result<void> save_sign_in_file(const std::filesystem::path& path, const Saved& saved) {
    auto sealed = seal_bytes(write_saved_json(saved));
    if (!sealed) {
        SEAL_FAILED.store(true);
        base::err_line(
            "Quillrest: the sign-in file could not be sealed. It was not saved. This computer stays signed in until "
            "the window closes.");
        return base::Error("could not seal the sign-in file");
    }
    const auto folder = path.parent_path();
    std::error_code ec;
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return base::Error::from_os(ec);
    }
    const auto temporary = folder / "public.json.saving";
    errno = 0;
    {
        std::ofstream create(temporary, std::ios::binary | std::ios::trunc);
        if (!create) return open_failure("could not create the temporary sign-in file");
    }
    // Restricted before any sealed byte is in it.
    lock_down_file(temporary);
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        written = out && out.write(sealed->data(), static_cast<std::streamsize>(sealed->size()));
        if (written) {
            out.close();
            written = !out.fail();
        }
    }
    if (!written) {
        std::filesystem::remove(temporary, ec);
        return base::Error("could not write the sign-in file");
    }
    if (auto replaced = platform::replace_file(temporary, path); !replaced) {
        std::filesystem::remove(temporary, ec);
        return std::move(replaced).error().with_context("could not replace the sign-in file");
    }
    lock_down_file(path);
    return {};
}

base::Result<void> save_sign_in_state(const Saved& saved) { return save_sign_in_file(sign_in_file_path(), saved); }

}  // namespace quill::state
