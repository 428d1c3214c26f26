#include "base/output.hpp"

#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32

#include <unistd.h>

#include <map>

namespace quill::base {
namespace {

// Points fd 1 and fd 2 at new targets for the life of the object, as the log pipe does at start.
class StdRedirect {
public:
    StdRedirect(int out_target, int err_target) : saved_out_(::dup(1)), saved_err_(::dup(2)) {
        ::dup2(out_target, 1);
        ::dup2(err_target, 2);
    }
    ~StdRedirect() {
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
    }
    StdRedirect(const StdRedirect&) = delete;
    StdRedirect& operator=(const StdRedirect&) = delete;

private:
    int saved_out_;
    int saved_err_;
};

// A line that shows any tearing: its writer, its number, and a body of the writer's own letter whose length
// varies from short to far past the pipe's atomic write size.
std::string line_for(int writer, int n) {
    std::size_t body = static_cast<std::size_t>((n * 997 + writer * 131) % 12000);
    return std::to_string(writer) + ":" + std::to_string(n) + ":" + std::string(body, static_cast<char>('a' + writer));
}

TEST(OutputLines, ManyThreadsOnOnePipeNeverTearALine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    });

    constexpr int writers = 8, lines = 150;
    {
        // Both streams into the one pipe, as in the program.
        StdRedirect redirect(fds[1], fds[1]);
        ::close(fds[1]);
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([w] {
                for (int n = 0; n < lines; ++n) (n % 2 == 0 ? out_line : err_line)(line_for(w, n));
            });
        }
        for (auto& t : threads) t.join();
    }  // the last write end closes here, so the reader sees the end
    reader.join();
    ::close(fds[0]);

    std::map<int, int> next_of_writer;
    std::size_t start = 0, count = 0;
    while (start < received.size()) {
        std::size_t end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the output does not end with a line feed";
        std::string line = received.substr(start, end - start);
        std::size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line.substr(0, 80);
        int writer = std::stoi(line.substr(0, colon));
        int n = std::stoi(line.substr(colon + 1));
        ASSERT_EQ(line, line_for(writer, n)) << "torn line from writer " << writer;
        EXPECT_EQ(n, next_of_writer[writer]++) << "a writer's lines came out of order";
        start = end + 1;
        ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(writers * lines));
}

TEST(OutputLines, AFailingWriteIsIgnored) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads: a write fails with a broken pipe, which must not end the process
    {
        StdRedirect redirect(fds[1], fds[1]);
        out_line("to nobody");
        err_line("to nobody either");
    }
    ::close(fds[1]);

    int saved = ::dup(1);
    ::close(1);  // no standard output at all
    out_line("into the void");
    ::dup2(saved, 1);
    ::close(saved);
    SUCCEED();
}

}  // namespace
}  // namespace quill::base

#endif

namespace quill::base {
namespace {

// A writer with state of its own takes each line whole, with its stream, and the one it replaced comes back.
TEST(OutputWriter, AWriterOfItsOwnTakesEachLineAndGivesThePreviousBack) {
    std::vector<std::pair<StdStream, std::string>> seen;
    StdWriter before = set_std_writer([&seen](StdStream stream, std::string_view bytes) {
        seen.emplace_back(stream, std::string(bytes));
        return Result<void>{};
    });
    out_line("first");
    err_line("second");
    StdWriter mine = set_std_writer(std::move(before));
    err_line("after the writer went back");
    ASSERT_TRUE(mine);
    const std::vector<std::pair<StdStream, std::string>> expected{{StdStream::output, "first\n"},
                                                                  {StdStream::error, "second\n"}};
    EXPECT_EQ(seen, expected);
}

// Nested captures each keep what was written in their own lifetime, from any thread, and the outer one sees
// nothing the inner kept.
TEST(OutputWriter, CapturedLinesKeepTheirOwnLinesFromEveryThread) {
    test::CapturedLines outer;
    err_line("outer before");
    {
        test::CapturedLines inner;
        std::thread other([] { out_line("from another thread"); });
        other.join();
        err_line("inner");
        EXPECT_EQ(inner.out(), "from another thread\n");
        EXPECT_EQ(inner.err_lines(), std::vector<std::string>{"inner"});
    }
    err_line("outer after");
    EXPECT_EQ(outer.err(), "outer before\nouter after\n");
    EXPECT_EQ(outer.count("outer after"), 1u);
    EXPECT_TRUE(outer.out().empty());
}

}  // namespace
}  // namespace quill::base
