#pragma once
// Whether a Windows test binary runs under Wine, so that a test of an API Wine lacks is skipped by name, with the
// reason, instead of passing silently.

#ifdef _WIN32
#include <windows.h>
#endif

namespace quill::test {

inline bool running_under_wine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace quill::test

// Skips the current test under Wine, printing why.
#define QUILL_SKIP_UNDER_WINE(reason)                                   \
    do {                                                                \
        if (::quill::test::running_under_wine()) GTEST_SKIP() << reason; \
    } while (0)
