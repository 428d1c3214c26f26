#pragma once
// What a viewer's file requests need of the file system: the drive mask, final paths with every link resolved,
// folder enumeration with the directory entry's own data, file metadata and contents. Paths are the system's
// own text (UTF-8 here); the rules of which paths a viewer may reach live above the seam.

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quill::platform {

inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY_BIT = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT_BIT = 0x400;
inline constexpr std::uint32_t REPARSE_TAG_NAME_SURROGATE_BIT = 0x20000000;

// Bit i set: drive 'A' + i exists (GetLogicalDrives).
std::uint32_t logical_drive_mask();

// The path's final form as the system resolves it (links and relative parts), in its extended-length form
// (\\?\C:\..., \\?\UNC\server\share\...); nothing when the path cannot be opened, for example when it does not
// exist. Opening asks for no access rights.
std::optional<std::string> final_path(const std::string& path);

// One directory entry as the enumeration reports it, with no further call.
struct FolderEntry {
    std::string name;  // unpaired surrogates as U+FFFD
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;  // meaningful with FILE_ATTRIBUTE_REPARSE_POINT_BIT
    std::uint64_t size = 0;
    std::uint64_t last_write = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
};

// Up to `limit` entries in the order the file system returns them, without the folder itself and its parent; an
// error when the folder cannot be enumerated (a file, access denied...).
base::Result<std::vector<FolderEntry>> list_folder_entries(const std::string& folder, std::size_t limit);

// The entry of the path itself, as its folder's enumeration would give it.
base::Result<FolderEntry> path_entry(const std::string& path);

// The file's bytes from `offset` into `buffer`, until the buffer is full or the file ends: the count read (0 when
// the offset is at or past the end).
base::Result<std::size_t> read_file_into(const std::string& path, std::span<std::uint8_t> buffer,
                                         std::uint64_t offset = 0);

// The folder's path with one more component.
std::string child_path(const std::string& folder, const std::string& name);

}  // namespace quill::platform
