#include "base/error.hpp"

#include <gtest/gtest.h>

namespace quill::base {
namespace {

Result<int> fails() { return Error("the pipe broke"); }

TEST(Error, ContextShowsOnlyTheOutermostMessage) {
    auto r = with_context(with_context(fails(), "could not read the log"), "start-up failed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "start-up failed");
    EXPECT_EQ(r.error().causes(), (std::vector<std::string>{"could not read the log", "the pipe broke"}));
    Result<int> ok = 7;
    EXPECT_EQ(*with_context(ok, "unused"), 7);
}

TEST(Error, VoidResultsAndOsErrors) {
    Result<void> fine;
    EXPECT_TRUE(fine);
    Result<void> bad = Error::from_os(std::make_error_code(std::errc::permission_denied));
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().message().empty());
}

}  // namespace
}  // namespace quill::base
