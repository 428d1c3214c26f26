// What only the Windows build can show: the command lines we build survive Windows' own parser, programs start
// with them, and a GUI-subsystem program's standard streams reach a handle we give them.

#include "platform/clipboard.hpp"
#include "platform/environment.hpp"
#include "platform/loopback_audio.hpp"
#include "platform/viewer_files.hpp"
#include "platform/folders.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/wine.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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

// The viewer channel's seams: the four known folders, the drive mask, final paths in their long form, a folder's
// enumeration with its entries' own data, file bytes, the clipboard both ways, and sound without a device.
TEST(Win32ViewerFiles, FoldersDrivesFinalPathsAndEntries) {
    for (auto which : {KnownFolder::Desktop, KnownFolder::Documents, KnownFolder::Downloads, KnownFolder::Pictures}) {
        EXPECT_TRUE(known_folder(which)) << static_cast<int>(which);
    }
    EXPECT_TRUE(logical_drive_mask() & (1u << 2)) << "no C: drive";
    auto windows = final_path("C:\\windows");
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->rfind("\\\\?\\C:\\", 0), 0u) << *windows;
    EXPECT_FALSE(final_path("C:\\no\\such\\thing"));

    const auto folder = temp_folder() / "quill-viewer-files";
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "five.txt", std::ios::binary) << "12345";
    auto listed = list_folder_entries(path_to_utf8(folder), 10);
    ASSERT_TRUE(listed) << listed.error().message();
    bool file = false, sub = false;
    for (const auto& e : *listed) {
        if (e.name == "five.txt") file = e.size == 5 && !(e.attributes & FILE_ATTRIBUTE_DIRECTORY_BIT) && e.last_write > 0;
        if (e.name == "sub") sub = (e.attributes & FILE_ATTRIBUTE_DIRECTORY_BIT) != 0;
        EXPECT_NE(e.name, ".");
        EXPECT_NE(e.name, "..");
    }
    EXPECT_TRUE(file && sub);
    auto canonical = final_path(path_to_utf8(folder / "five.txt"));
    ASSERT_TRUE(canonical);
    auto entry = path_entry(*canonical);
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->size, 5u);
    std::uint8_t buffer[8] = {};
    auto read = read_file_into(*canonical, std::span(buffer, 4));
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(buffer, buffer + *read), "1234");
    read = read_file_into(*canonical, buffer);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(buffer, buffer + *read), "12345");
    EXPECT_FALSE(list_folder_entries(*canonical, 10)) << "a file is no folder";
    std::filesystem::remove_all(folder);
}

TEST(Win32Clipboard, TextGoesOnAndComesBack) {
    const std::string text = "h\u00e9llo \U0001F600";
    ASSERT_TRUE(set_clipboard_text(text));
    EXPECT_EQ(get_clipboard_text(8000), text);
    EXPECT_EQ(get_clipboard_text(7), "h\u00e9llo \uFFFD");  // the pair cut by the limit
}

// Loopback capture hears what plays on the default output device: a tone played through waveOut is found in the
// captured samples. Under Wine the device is the null output of the run's own sound server.
TEST(Win32Sound, LoopbackCaptureHearsAToneThatPlays) {
    auto apartment = enter_sound_thread();
    auto capture = open_loopback_capture();
    ASSERT_TRUE(capture) << capture.error().message();
    ::quill::test::TonePlayer tone;
    ASSERT_EQ(tone.result(), MMSYSERR_NOERROR) << "waveOut could not play";

    constexpr std::size_t MAX_FRAMES = 9600;
    std::vector<float> packet(MAX_FRAMES * LOOPBACK_CHANNELS);
    std::vector<float> heard;
    std::size_t frames = 0;
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);  // the bound of a failure
    while (!found && std::chrono::steady_clock::now() < deadline) {
        auto read = (*capture)->read_packet(packet.data(), MAX_FRAMES);
        ASSERT_TRUE(read) << read.error().message();
        if (read->frames == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        frames += read->frames;
        const std::size_t samples = read->frames * LOOPBACK_CHANNELS;
        if (read->silent) {
            heard.insert(heard.end(), samples, 0.0f);
        } else {
            heard.insert(heard.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(samples));
        }
        const std::size_t window = 2 * LOOPBACK_CHANNELS * ::quill::test::TONE_BLOCK;
        if (heard.size() >= window) {
            found = ::quill::test::holds_tone(std::span(heard).last(window));
            heard.erase(heard.begin(), heard.end() - static_cast<std::ptrdiff_t>(window));
        }
    }
    EXPECT_TRUE(found) << frames << " frames in 10 s, none of them the tone";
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
