#include "platform/files.hpp"

#include "platform/win32/wide.hpp"

namespace quill::platform {

base::Result<void> append_file_shared(const std::filesystem::path& path, std::string_view bytes) {
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::Error(win32::error_text(GetLastError()));
    DWORD failure = ERROR_SUCCESS;
    while (!bytes.empty()) {
        DWORD put = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr)) {
            failure = GetLastError();
            break;
        }
        if (put == 0) {
            failure = ERROR_WRITE_FAULT;
            break;
        }
        bytes.remove_prefix(put);
    }
    CloseHandle(h);
    if (failure != ERROR_SUCCESS) return base::Error(win32::error_text(failure));
    return {};
}

base::Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return base::Error(win32::error_text(GetLastError()));
    return {};
}

base::Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return base::Error(win32::error_text(GetLastError()));
    }
    return {};
}

}  // namespace quill::platform
