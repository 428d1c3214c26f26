#pragma once
// What a test needs of the machine beyond the build: network namespaces, a peer program, a data file. Where it is
// missing, CI fails the test, since a green run there must mean that everything ran; elsewhere the test is
// skipped with the reason, so that a developer's machine without root or a peer still runs the rest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace quill::test {

// The variable .ci/run sets: every capability a test asks for must be there.
inline constexpr const char* CI_VARIABLE = "QUILL_CI";

inline bool capabilities_required() {
    const char* value = std::getenv(CI_VARIABLE);
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace quill::test

// Ends the current test (or its SetUp) unless `available`: a failure in CI, else a skip; both say `why`. `why` is
// read after `available`, so a check may fill it in: QUILL_REQUIRE_CAPABILITY(netns_available(&why), why).
#define QUILL_REQUIRE_CAPABILITY(available, why)                                                                 \
    do {                                                                                                         \
        if (!(available)) {                                                                                      \
            if (::quill::test::capabilities_required())                                                          \
                GTEST_FAIL() << "missing in CI (" << ::quill::test::CI_VARIABLE << " is set): " << (why);        \
            GTEST_SKIP() << (why);                                                                               \
        }                                                                                                        \
    } while (0)
