#include "platform/viewer_files.hpp"

#include "platform/win32/wide.hpp"

#include <algorithm>
#include <vector>

namespace quill::platform {

namespace {

std::uint64_t filetime_value(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FolderEntry entry_of(const WIN32_FIND_DATAW& data) {
    FolderEntry entry;
    entry.name = win32::from_wide_lossy(data.cFileName);
    entry.attributes = data.dwFileAttributes;
    entry.reparse_tag = data.dwReserved0;
    entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    entry.last_write = filetime_value(data.ftLastWriteTime);
    return entry;
}

base::Error last_file_error() { return base::Error(win32::error_text(GetLastError())); }

struct FindHold {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~FindHold() {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
};

}  // namespace

std::uint32_t logical_drive_mask() { return GetLogicalDrives(); }

std::optional<std::string> final_path(const std::string& path) {
    auto wide = win32::to_wide(path);
    if (!wide) return std::nullopt;
    // No access rights: only the name is resolved. Backup semantics let a folder be opened too.
    HANDLE file = CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    DWORD n = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
    }
    CloseHandle(file);
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    return win32::from_wide(std::wstring_view(buffer.data(), n));
}

base::Result<std::vector<FolderEntry>> list_folder_entries(const std::string& folder, std::size_t limit) {
    auto wide = win32::to_wide(folder);
    if (!wide) return base::Error("the folder's name is not valid text");
    std::wstring pattern = *wide;
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    FindHold find{FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH)};
    if (find.h == INVALID_HANDLE_VALUE) return last_file_error();
    std::vector<FolderEntry> entries;
    do {
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        entries.push_back(entry_of(data));
    } while (entries.size() < limit && FindNextFileW(find.h, &data));
    return entries;
}

base::Result<FolderEntry> path_entry(const std::string& path) {
    auto wide = win32::to_wide(path);
    if (!wide) return base::Error("the path is not valid text");
    WIN32_FIND_DATAW data{};
    FindHold find{FindFirstFileExW(wide->c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0)};
    if (find.h == INVALID_HANDLE_VALUE) return last_file_error();
    return entry_of(data);
}

base::Result<std::size_t> read_file_into(const std::string& path, std::span<std::uint8_t> buffer,
                                         std::uint64_t offset) {
    auto wide = win32::to_wide(path);
    if (!wide) return base::Error("the path is not valid text");
    HANDLE file = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_file_error();
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (offset > 0 && !SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
        auto error = last_file_error();
        CloseHandle(file);
        return error;
    }
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // ReadFile takes a DWORD count: at most 1 GiB a call.
        const auto ask = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - filled, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(file, buffer.data() + filled, ask, &got, nullptr)) {
            auto error = last_file_error();
            CloseHandle(file);
            return error;
        }
        if (got == 0) break;
        filled += got;
    }
    CloseHandle(file);
    return filled;
}

std::string child_path(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '\\') return folder + name;
    return folder + "\\" + name;
}

}  // namespace quill::platform
