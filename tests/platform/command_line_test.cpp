// Quoting of Windows command lines: what we build must come back as the same arguments.

#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace quill::platform {
namespace {

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg, quoted;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"C:\\Program Files\\Quillrest\\public.json", "\"C:\\Program Files\\Quillrest\\public.json\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"Jane Doe:F", "\"Jane Doe:F\""},
        {"tab\there", "\"tab\there\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_command_line_arg(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(build_command_line("icacls", {"C:\\a b\\public.json", "/inheritance:r"}),
              "icacls \"C:\\a b\\public.json\" /inheritance:r");
}

}  // namespace
}  // namespace quill::platform
