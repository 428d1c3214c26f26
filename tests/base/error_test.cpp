#include "base/error.hpp"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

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

// Callers act on the kind, never on the words: it survives context, and it does not take part in comparison.
TEST(Error, TheKindTravelsWithTheErrorAndEqualityStaysByMessage) {
    const Error full(ErrorKind::too_large, "picture is too large");
    EXPECT_TRUE(full.is(ErrorKind::too_large));
    EXPECT_EQ(full.with_context("the snapshot failed").kind(), ErrorKind::too_large);
    EXPECT_EQ(Error("no kind given").kind(), ErrorKind::unspecified);
    EXPECT_EQ(full, Error("picture is too large"));
    EXPECT_FALSE(full == Error(ErrorKind::too_large, "another sentence"));

    struct Case {
        std::errc code;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {std::errc::timed_out, ErrorKind::timeout},
        {std::errc::connection_refused, ErrorKind::refused},
        {std::errc::no_such_file_or_directory, ErrorKind::not_found},
        {std::errc::address_in_use, ErrorKind::busy},
        {std::errc::file_too_large, ErrorKind::too_large},
        {std::errc::invalid_argument, ErrorKind::invalid},
        {std::errc::io_error, ErrorKind::io},
    };
    for (const auto& c : cases) {
        const Error os = Error::from_os(std::make_error_code(c.code));
        EXPECT_EQ(os.kind(), c.kind) << os.message();
        EXPECT_EQ(os.message(), std::make_error_code(c.code).message());
    }
}

}  // namespace
}  // namespace quill::base
