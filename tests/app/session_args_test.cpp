// Which command lines start the capture helper.

#include "app/session_args.hpp"

#include <gtest/gtest.h>

namespace quill::app {
namespace {

const std::string PIPE = R"(\\.\pipe\quillrest-session-2-0123456789abcdef)";

TEST(SessionArgs, CommandLinesAndTheModeTheySelect) {
    struct Case {
        std::vector<std::string> args;  // after the program path
        std::optional<std::uint32_t> session;  // nothing: normal mode
    };
    const Case cases[] = {
        {{"--session-capture", "2", "--session-pipe", PIPE}, 2},
        {{"--session-pipe", PIPE, "--session-capture", "2"}, 2},
        {{"--session-capture", "+7", "--session-pipe", PIPE}, 7},
        {{"--session-capture", "4294967295", "--session-pipe", PIPE}, 4294967295u},
        {{"other", "--session-capture", "3", "x", "--session-pipe", PIPE}, 3},
        {{"--session-capture", "1", "--session-capture", "5", "--session-pipe", PIPE}, 5},  // last one counts
        {{"--session-capture", "1", "--session-capture", "bad", "--session-pipe", PIPE}, std::nullopt},
        {{"--session-capture", "4294967296", "--session-pipe", PIPE}, std::nullopt},
        {{"--session-capture", "-1", "--session-pipe", PIPE}, std::nullopt},
        {{"--session-capture", "", "--session-pipe", PIPE}, std::nullopt},
        {{"--session-capture", " 2", "--session-pipe", PIPE}, std::nullopt},
        {{"--session-pipe", PIPE}, std::nullopt},
        {{"--session-capture", "2"}, std::nullopt},
        {{"--session-capture", "2", "--session-pipe", R"(\\.\pipe\other-session-2)"}, std::nullopt},
        {{"--session-capture", "2", "--session-pipe", R"(\\.\pipe\quillrest-session)"}, std::nullopt},
        {{"--session-capture", "2", "--session-pipe", R"(\\.\pipe\quillrest-session-)"}, 2},
        {{"--session-capture", "2", "--session-pipe", PIPE, "--session-pipe"}, std::nullopt},  // pipe dropped
        {{"--session-pipe", PIPE, "--session-capture", "2", "--session-capture"}, std::nullopt},  // session dropped
        // The option's value is taken as it stands, even when it looks like an option.
        {{"--session-pipe", "--session-capture", "2"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"C:\\Program Files\\Quillrest\\quillrest.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string what;
        for (const auto& a : c.args) what += "[" + a + "] ";
        auto got = parse_session_args(args);
        ASSERT_EQ(got.has_value(), c.session.has_value()) << what;
        if (got) {
            EXPECT_EQ(got->session, *c.session) << what;
            EXPECT_EQ(got->pipe_name.substr(0, 27), R"(\\.\pipe\quillrest-session-)") << what;
        }
    }
}

TEST(SessionArgs, TheProgramPathIsNeverAnOption) {
    EXPECT_FALSE(parse_session_args({"--session-capture", "2", "--session-pipe", PIPE}));
}

}  // namespace
}  // namespace quill::app
