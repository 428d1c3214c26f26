#include "platform/seal.hpp"

#include "platform/win32/wide.hpp"

#include <dpapi.h>

namespace quill::platform {

std::optional<std::vector<std::uint8_t>> seal_for_user(std::span<const std::uint8_t> data,
                                                       std::string_view description) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB out{};
    const std::wstring desc = win32::widen(description);
    if (!CryptProtectData(&in, desc.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    if (blob.empty()) return std::nullopt;
    return blob;
}

std::optional<std::vector<std::uint8_t>> unseal_for_user(std::span<const std::uint8_t> blob) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return std::nullopt;
    }
    if (out.pbData == nullptr) return std::nullopt;
    std::vector<std::uint8_t> plain(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return plain;
}

}  // namespace quill::platform
