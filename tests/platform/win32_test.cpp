// What only the Windows build can show: the command lines we build survive Windows' own parser, programs start
// with them, and a GUI-subsystem program's standard streams reach a handle we give them.

#include "platform/clipboard.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quill::platform {
namespace {

std::vector<std::string> parse_like_windows(const std::string& line) {
    std::wstring wide(line.begin(), line.end());  // the cases are ASCII
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) {
        std::wstring w(argv[i]);
        out.emplace_back(w.begin(), w.end());
    }
    LocalFree(argv);
    return out;
}

TEST(Win32CommandLine, WindowsParsesOurQuotingBack) {
    const std::vector<std::string> args = {"C:\\my dir\\", "say \"hi\"", "a\\\"b", "", "Jane Doe:F", "*S-1-5-18:F",
                                           "trailing\\\\"};
    auto parsed = parse_like_windows(build_command_line("icacls.exe", args));
    ASSERT_EQ(parsed.size(), args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(parsed[i + 1], args[i]);
}

TEST(Win32Process, RunsProgramsAndReportsOnesThatCannotStart) {
    auto code = run_process("cmd.exe", {"/c", "exit 3"});
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 3);
    auto missing = run_process("C:\\no\\such\\program.exe", {});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().message().empty());
}

TEST(Win32StdStreams, GuiProgramPrintsIntoTheGivenHandle) {
    auto self = program_path();
    ASSERT_TRUE(self);
    auto probe = self->parent_path() / "std_streams_probe.exe";
    auto out = temp_folder() / "quill-probe-output.txt";
    std::filesystem::remove(out);
    auto code = run_process(path_to_utf8(probe), {path_to_utf8(out)});
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(::quill::test::read_all(out), "printf\nfprintf stderr\ncout\ncerr\n");
    std::filesystem::remove(out);
}

TEST(Win32Network, AdaptersIncludeLoopback) {
    bool loopback = false;
    for (const auto& a : adapter_addresses()) loopback |= a.address == "127.0.0.1";
    EXPECT_TRUE(loopback);
}

TEST(Win32Folders, KnownFoldersExist) {
    auto local = known_folder(KnownFolder::LocalAppData);
    ASSERT_TRUE(local);
    EXPECT_TRUE(std::filesystem::is_directory(*local));
    EXPECT_TRUE(std::filesystem::is_directory(temp_folder()));
}

}  // namespace
}  // namespace quill::platform

namespace quill::platform {
namespace {

// The real clipboard: a write (which reads the old text under the same open first) and its read back, and a read
// cut at the unit limit.
TEST(Win32Clipboard, WritesAndReadsTheUnicodeText) {
    ASSERT_TRUE(set_clipboard_text("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    EXPECT_EQ(get_clipboard_text(), "h\xC3\xA9llo \xF0\x9F\x98\x80");
    EXPECT_EQ(get_clipboard_text(7), "h\xC3\xA9llo \xEF\xBF\xBD") << "a pair cut by the limit";
    ASSERT_TRUE(set_clipboard_text(""));
    EXPECT_EQ(get_clipboard_text(), "");
}

}  // namespace
}  // namespace quill::platform
