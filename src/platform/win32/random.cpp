#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

namespace quill::platform {

// The system-preferred generator; RtlGenRandom (exported as SystemFunction036) where that is refused.
bool system_random(std::span<std::uint8_t> out) {
    if (out.empty()) return true;
    if (BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return true;
    }
    using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);
    HMODULE advapi = LoadLibraryW(L"advapi32.dll");
    if (advapi == nullptr) return false;
    auto fn = reinterpret_cast<RtlGenRandomFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")));
    bool ok = fn != nullptr && fn(out.data(), static_cast<ULONG>(out.size())) != 0;
    FreeLibrary(advapi);
    return ok;
}

}  // namespace quill::platform
