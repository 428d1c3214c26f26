#include "platform/random.hpp"

#include "platform/win32/wide.hpp"

#include <bcrypt.h>
#include <fmt/format.h>

namespace quill::platform {

// The system-preferred generator; RtlGenRandom (exported as SystemFunction036) where that is refused.
base::Result<void> system_random(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (BCRYPT_SUCCESS(status)) return {};
    using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);
    HMODULE advapi = LoadLibraryW(L"advapi32.dll");
    if (advapi == nullptr) return base::Error(win32::error_text(GetLastError()));
    auto fn = reinterpret_cast<RtlGenRandomFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")));
    const bool ok = fn != nullptr && fn(out.data(), static_cast<ULONG>(out.size())) != 0;
    FreeLibrary(advapi);
    if (!ok) return base::Error(fmt::format("BCryptGenRandom failed with status 0x{:08x}, and RtlGenRandom too",
                                            static_cast<std::uint32_t>(status)));
    return {};
}

}  // namespace quill::platform
