// The log file's place and rotation, and the pipe that carries everything printed into it.

#include "state/log_file.hpp"
#include "state/log_pipe.hpp"

#include "platform/folders.hpp"
#include "platform/std_streams.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace quill::state {
namespace {

namespace fs = std::filesystem;

using ::quill::test::read_all;

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(LogPath, BesideTheProgramWhenItsFolderIsWritableElseUnderTheBaseFolder) {
    const fs::path root = platform::temp_folder();
    const fs::path program = root / "Program";
    fs::create_directories(program);
    write_file(program / ".quillrest-write-probe", "left over");
    EXPECT_EQ(choose_log_path(program, root / "Local"), program / "quillrest.log");
    EXPECT_FALSE(fs::exists(program / ".quillrest-write-probe"));  // a leftover probe is removed too
    EXPECT_FALSE(fs::exists(root / "Local" / "Quillrest"));

    // A program folder nobody can write to (here: one that does not exist).
    EXPECT_EQ(choose_log_path(root / "Missing", root / "Local"), root / "Local" / "Quillrest" / "quillrest.log");
    EXPECT_TRUE(fs::is_directory(root / "Local" / "Quillrest"));
}

TEST(LogRotation, AtTheCapTheFileMovesToOneRotatedCopy) {
    const fs::path log = platform::temp_folder() / "quillrest.log";
    const fs::path rotated = platform::temp_folder() / "quillrest.log.1";

    write_file(log, std::string(99, 'a'));
    rotate_log(log, 100);
    EXPECT_TRUE(fs::exists(log));  // below the cap
    EXPECT_FALSE(fs::exists(rotated));

    write_file(rotated, "older generation");
    append_log(log, "b", 100);  // 99 bytes: no rotation, now 100
    EXPECT_EQ(read_all(log), std::string(99, 'a') + "b");
    append_log(log, "next chunk", 100);  // exactly the cap: rotated before the write
    EXPECT_EQ(read_all(rotated), std::string(99, 'a') + "b");
    EXPECT_EQ(read_all(log), "next chunk");

    rotate_log(platform::temp_folder() / "missing.log", 1);  // nothing to rotate: no error, no file
    EXPECT_FALSE(fs::exists(platform::temp_folder() / "missing.log.1"));
}

TEST(LogAppend, MakesTheFolderAndStartsAfreshAfterTheFileWasRemoved) {
    const fs::path log = platform::temp_folder() / "a" / "b" / "quillrest.log";
    append_log(log, "one\n", LOG_SIZE_CAP);
    append_log(log, "two\n", LOG_SIZE_CAP);
    EXPECT_EQ(read_all(log), "one\ntwo\n");
    fs::remove(log);
    append_log(log, "three\n", LOG_SIZE_CAP);
    EXPECT_EQ(read_all(log), "three\n");
}

TEST(DrainMark, IsTakenOutWhereverTheReadsSplitIt) {
    using namespace std::string_literals;
    const std::string mark = "\0mark-123\0"s;
    const std::string text = "line one\n"s + mark + "line two with a \0 byte\n"s + mark + mark +
                             "tail \0ma"s;  // ends like the start of a mark
    const std::string expected = "line one\nline two with a \0 byte\ntail \0ma"s;
    // Every way of cutting the stream in two and in three.
    for (std::size_t a = 0; a <= text.size(); ++a) {
        for (std::size_t b = a; b <= text.size(); b += 3) {
            DrainMarkFilter filter(mark);
            std::uint64_t marks = 0;
            std::string out = filter.feed(std::string_view(text).substr(0, a), marks);
            out += filter.feed(std::string_view(text).substr(a, b - a), marks);
            out += filter.feed(std::string_view(text).substr(b), marks);
            out += filter.finish();
            ASSERT_EQ(out, expected) << "cut at " << a << " and " << b;
            ASSERT_EQ(marks, 3u) << "cut at " << a << " and " << b;
        }
    }
}

TEST(LogPipe, DrainReturnsOnceEverythingWrittenBeforeIsInTheFile) {
    const fs::path log = platform::temp_folder() / "quillrest.log";
    auto pipe = make_log_pipe(log);
    ASSERT_TRUE(pipe);
    std::thread reader(log_pipe_reader, pipe);

    // Several writers, more than one read's worth each.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 500; ++i) {
                const std::string line = "writer " + std::to_string(w) + " line " + std::to_string(i) + "\n";
                platform::write_handle(pipe->write_end, line);
            }
        });
    }
    for (auto& t : writers) t.join();
    platform::write_handle(pipe->write_end, std::string_view("Quill: the last line\n"));
    ASSERT_TRUE(drain_log_pipe(*pipe, std::chrono::seconds(5)));

    const std::string got = read_all(log);
    EXPECT_EQ(got.find('\0'), std::string::npos);  // no mark in the file
    EXPECT_TRUE(got.ends_with("Quill: the last line\n"));
    std::size_t lines = 0;
    for (char c : got) lines += c == '\n';
    EXPECT_EQ(lines, 4u * 500u + 1u);

    platform::close_handle(pipe->write_end);  // the reader ends when every write end is closed
    reader.join();
}

TEST(LogPipe, DrainGivesUpAtItsLimitWhenNobodyReads) {
    auto pipe = make_log_pipe(platform::temp_folder() / "quillrest.log");
    ASSERT_TRUE(pipe);
    EXPECT_FALSE(drain_log_pipe(*pipe, std::chrono::milliseconds(50)));
    platform::close_handle(pipe->read_end);
    platform::close_handle(pipe->write_end);
}

}  // namespace
}  // namespace quill::state
