// The website's raw HTTP reply taken apart: status, framing by length, by chunks or by the close, and every
// wrong shape an error.

#include "webclient/http_reply.hpp"

#include <gtest/gtest.h>

namespace quill::webclient {
namespace {

TEST(HttpReply, FramesTheBody) {
    struct Case {
        std::string name;
        std::string reply;
        std::uint16_t status;
        std::string body;
    } cases[] = {
        {"length cuts the extra", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello"},
        {"length in any case, trimmed", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:\t 3 \r\n\r\nabcdef", 200, "abc"},
        {"later length wins", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nabc", 200, "ab"},
        {"unreadable length is no length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: x\r\n\r\nabc",
         200, "abc"},
        {"name with a blank is another header", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nabc", 200, "abc"},
        {"no length: up to the close", "HTTP/1.1 404 Not Found\r\nX: y\r\n\r\nall of it", 404, "all of it"},
        {"empty body", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
         "hello world"},
        {"chunked among encodings, with extension, no trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n", 200, "hello"},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ntransfer-encoding: CHUNKED\r\n\r\nA\r\n0123456789\r\n0\r\n", 200,
         "0123456789"},
        {"hex size with sign and blanks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n +a \r\n0123456789\r\n0\r\n",
         200, "0123456789"},
        {"status not a number", "HTTP/1.1 OK fine\r\n\r\nbody", 0, "body"},
        {"status missing", "HTTP/1.1\r\n\r\nbody", 0, "body"},
        {"status too big", "HTTP/1.1 70000 Big\r\n\r\n", 0, ""},
        {"lines without colon skipped", "HTTP/1.1 200 OK\r\nnonsense\r\nContent-Length: 1\r\n\r\nab", 200, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = parse_http_reply(c.reply);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
    }
}

TEST(HttpReply, WrongShapesAreErrors) {
    const std::string incomplete = "response was incomplete";
    struct Case {
        std::string name;
        std::string reply;
        std::string error;
    } cases[] = {
        {"nothing", "", incomplete},
        {"three bytes", "\r\n\r", incomplete},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", incomplete},
        {"head not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", incomplete},
        {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhelloEXTRA", incomplete},
        {"chunked, no size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", incomplete},
        {"chunked, last size line without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0",
         incomplete},
        {"chunked, short data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello\r\n0\r\n", incomplete},
        {"chunked, data not followed by CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhelloX\r\n0\r\n",
         incomplete},
        {"chunked, size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", incomplete},
        {"chunked, empty size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\n", incomplete},
        {"chunked, lone sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n", incomplete},
        {"chunked, negative size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", incomplete},
        {"chunked, size past 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         incomplete},
        {"chunked, huge size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab\r\n",
         incomplete},
        {"chunked, size line not UTF-8", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;\xff\r\nhello\r\n0\r\n",
         incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = parse_http_reply(c.reply);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), c.error);
    }
}

TEST(HttpReply, ChunkedBodyAbove40MiBIsTooLarge) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string at_limit = head;
    at_limit.reserve(CHUNKED_BODY_LIMIT + 1024);
    for (int i = 0; i < 40; ++i) {
        at_limit += "100000\r\n";
        at_limit.append(1024 * 1024, 'x');
        at_limit += "\r\n";
    }
    auto exactly = parse_http_reply(at_limit + "0\r\n");
    ASSERT_TRUE(exactly) << exactly.error().message();
    EXPECT_EQ(exactly->body.size(), CHUNKED_BODY_LIMIT);
    auto over = parse_http_reply(at_limit + "1\r\nx\r\n0\r\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "response is too large");
}

}  // namespace
}  // namespace quill::webclient
