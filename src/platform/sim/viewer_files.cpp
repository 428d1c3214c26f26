#include "platform/viewer_files.hpp"

#include "platform/sim/world.hpp"

#include "base/utf.hpp"

#include <chrono>
#include <fstream>
#include <system_error>

namespace quill::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t REPARSE_TAG_SYMLINK = 0xA000000C;
// FILETIME of 1970-01-01.
constexpr std::int64_t UNIX_EPOCH_FILETIME = 116444736000000000;

// A drive path ("C:\x", "\\?\C:/x") as the folder of its drive; other paths as they are.
std::optional<fs::path> host_path(std::string text) {
    if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
        if (text.size() > 2 && text[2] != '\\' && text[2] != '/') return std::nullopt;  // drive-relative
        auto w = sim::world();
        auto drive = w->drives.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))));
        if (drive == w->drives.end()) return std::nullopt;
        std::string rest = text.size() > 3 ? text.substr(3) : std::string();
        for (char& c : rest) {
            if (c == '\\') c = '/';
        }
        return rest.empty() ? drive->second : drive->second / rest;
    }
    if (text.empty() || text[0] != '/') return std::nullopt;
    return fs::path(text);
}

std::uint64_t filetime_of(fs::file_time_type when) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(when).time_since_epoch());
    const std::int64_t units = since_epoch.count() / 100 + UNIX_EPOCH_FILETIME;
    return units < 0 ? 0 : static_cast<std::uint64_t>(units);
}

base::Result<FolderEntry> entry_of(const fs::path& path, std::string name) {
    std::error_code ec;
    const auto own = fs::symlink_status(path, ec);
    if (ec) return base::Error::from_os(ec);
    FolderEntry entry;
    entry.name = base::utf8_lossy(name);
    const bool link = fs::is_symlink(own);
    if (link) {
        entry.attributes |= FILE_ATTRIBUTE_REPARSE_POINT_BIT;
        entry.reparse_tag = REPARSE_TAG_SYMLINK;
    }
    if (fs::is_directory(fs::status(path, ec))) entry.attributes |= FILE_ATTRIBUTE_DIRECTORY_BIT;
    if (!link && fs::is_regular_file(own)) {
        entry.size = fs::file_size(path, ec);
        if (ec) entry.size = 0;
    }
    const auto written = fs::last_write_time(path, ec);
    if (!ec) entry.last_write = filetime_of(written);
    return entry;
}

}  // namespace

std::uint32_t logical_drive_mask() {
    auto w = sim::world();
    std::uint32_t mask = 0;
    for (const auto& [letter, folder] : w->drives) {
        if (letter >= 'A' && letter <= 'Z') mask |= 1u << (letter - 'A');
    }
    return mask;
}

std::optional<std::string> final_path(const std::string& path) {
    sim::world()->opened_paths.push_back(path);
    auto host = host_path(path);
    if (!host) return std::nullopt;
    std::error_code ec;
    auto resolved = fs::canonical(*host, ec);
    if (ec) return std::nullopt;
    return resolved.string();
}

base::Result<std::vector<FolderEntry>> list_folder_entries(const std::string& folder, std::size_t limit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return base::Error::from_os(ec);
    std::vector<FolderEntry> entries;
    for (; it != fs::directory_iterator() && entries.size() < limit; it.increment(ec)) {
        if (ec) break;
        auto entry = entry_of(it->path(), it->path().filename().string());
        if (entry) entries.push_back(std::move(*entry));
    }
    if (ec) return base::Error::from_os(ec);
    return entries;
}

base::Result<FolderEntry> path_entry(const std::string& path) {
    return entry_of(fs::path(path), fs::path(path).filename().string());
}

base::Result<std::size_t> read_file_into(const std::string& path, std::span<std::uint8_t> buffer,
                                         std::uint64_t offset) {
    if (sim::world()->file_reads_fail) return base::Error("the file could not be read");
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Error("the file could not be opened");
    if (offset > 0) {
        in.seekg(0, std::ios::end);
        const auto end = static_cast<std::uint64_t>(static_cast<std::streamoff>(in.tellg()));
        if (!in || offset >= end) return std::size_t{0};
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in) return base::Error("the file could not be read");
    }
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return base::Error("the file could not be read");
    return static_cast<std::size_t>(in.gcount());
}

std::string child_path(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace quill::platform
