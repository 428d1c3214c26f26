#include "platform/folders.hpp"

#include "platform/win32/wide.hpp"

#include <knownfolders.h>
#include <shlobj.h>

namespace quill::platform {

std::optional<std::filesystem::path> known_folder(KnownFolder which) {
    const KNOWNFOLDERID* id = nullptr;
    switch (which) {
        case KnownFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
        case KnownFolder::Profile: id = &FOLDERID_Profile; break;
        case KnownFolder::Desktop: id = &FOLDERID_Desktop; break;
        case KnownFolder::Documents: id = &FOLDERID_Documents; break;
        case KnownFolder::Downloads: id = &FOLDERID_Downloads; break;
        case KnownFolder::Pictures: id = &FOLDERID_Pictures; break;
    }
    PWSTR raw = nullptr;
    if (FAILED(SHGetKnownFolderPath(*id, 0, nullptr, &raw))) {
        CoTaskMemFree(raw);
        return std::nullopt;
    }
    std::filesystem::path p(raw);
    CoTaskMemFree(raw);
    return p;
}

std::filesystem::path temp_folder() {
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L".");
    return std::filesystem::path(std::wstring(buffer, n));
}

}  // namespace quill::platform
