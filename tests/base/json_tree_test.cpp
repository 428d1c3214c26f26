// Reading into a dynamic tree: the strict reader's checks first, a bounded depth, then the tree.

#include "base/json/tree.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quill::base::json {
namespace {

TEST(JsonTree, ReadsAnyValue) {
    auto tree = read_tree(R"( {"a":[1,2.5,"\u00e9",null,true],"b":{}} )");
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ((*tree)["a"][2], "\xc3\xa9");
    EXPECT_EQ((*tree)["a"][1], 2.5);

    auto with_tail = read_tree("[1] tail", Trailing::ignore);
    ASSERT_TRUE(with_tail);
    EXPECT_EQ(*with_tail, nlohmann::json::array({1}));
}

TEST(JsonTree, RefusesWhatTheStrictReaderRefuses) {
    const std::pair<const char*, const char*> cases[] = {
        {"[1] tail", "trailing characters at line 1 column 5"},
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1e400]", "number out of range at line 1 column 6"},
    };
    for (const auto& [text, message] : cases) {
        auto tree = read_tree(text);
        ASSERT_FALSE(tree) << text;
        EXPECT_EQ(tree.error().message, message);
    }
}

TEST(JsonTree, NestingIsBounded) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(read_tree(nested(TREE_DEPTH_LIMIT)));
    auto deep = read_tree(nested(TREE_DEPTH_LIMIT + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 129");
    auto huge = read_tree(std::string(100'000, '['));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace quill::base::json
