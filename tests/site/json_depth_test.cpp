// Texts nested far past the JSON reader's depth limit, from the website and from a peer session: each is read as
// if it were no JSON at all, and nothing walks it by recursion.

#include "session_harness.hpp"

#include "site/viewer_tag.hpp"

#include "base/json/tree.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quill::site::test {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string DEEP = nested_arrays(100'000);

TEST(ViewerTag, TextsNestedPastTheDepthLimitGoOnAsTheViewerAlone) {
    for (const std::string& text : {DEEP, R"({"type":"note","deep":)" + DEEP + "}",
                                    R"({"viewer":"kept","deep":{"a":)" + DEEP + "}}"}) {
        EXPECT_EQ(tag_viewer_text(text, "v1"), R"({"viewer":"v1"})") << text.substr(0, 40);
    }
    // At the limit the text is still read.
    const std::string at_limit = nested_arrays(base::json::TREE_DEPTH_LIMIT - 1);
    EXPECT_EQ(tag_viewer_text(R"({"deep":)" + at_limit + "}", "v1"), R"({"deep":)" + at_limit + R"(,"viewer":"v1"})");
}

using WebsiteSessionJson = SessionHarness;

TEST_F(WebsiteSessionJson, MessagesNestedPastTheDepthLimitAreEmptyObjects) {
    start();
    // Read as JSON, each would have been answered (a pong, a busy action reply); as empty objects they only go
    // to the "default" viewer, and there is none.
    say(R"({"type":"ping","deep":)" + DEEP + "}");
    say(R"({"type":"status","id":"deep","deep":)" + DEEP + "}");
    say(R"({"type":"status","id":"s1"})");
    EXPECT_EQ(next(), R"({"err":"busy","error":"busy","id":"s1","ok":false,"type":"quill"})");
    settle();  // and the session is still there
}

}  // namespace
}  // namespace quill::site::test
