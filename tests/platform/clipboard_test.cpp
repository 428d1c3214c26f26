// The simulated clipboard's text: reads cut at a NUL and at the unit limit, writes of at most 8000 characters,
// and a write that fails after the clipboard was emptied, which puts the text it held back.

#include "platform/clipboard.hpp"
#include "platform/sim/clipboard_world.hpp"

#include <gtest/gtest.h>

namespace quill::platform {
namespace {

std::optional<std::u16string> held() {
    std::optional<std::u16string> text;
    sim::with_clipboard_world([&](sim::ClipboardWorld& c) { text = c.text; });
    return text;
}

TEST(SimClipboard, ReadsUpToANulAndTheUnitLimit) {
    EXPECT_EQ(get_clipboard_text(), "");
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.text = std::u16string(u"ab\0cd", 5); });
    EXPECT_EQ(get_clipboard_text(), "ab");
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.text = u"x\U0001F600"; });
    EXPECT_EQ(get_clipboard_text(2), "x\xEF\xBF\xBD") << "a pair cut by the limit is a replacement character";
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.open_fails = true; });
    EXPECT_EQ(get_clipboard_text(), "");
}

TEST(SimClipboard, WritesAtMost8000CharactersAndLosesNothingWhenTheSetFails) {
    std::string long_text;
    for (int i = 0; i < 8001; ++i) long_text += "\xF0\x9F\x98\x80";
    ASSERT_TRUE(set_clipboard_text(long_text));
    EXPECT_EQ(held()->size(), 16000u);

    ASSERT_TRUE(set_clipboard_text("before"));
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.failing_sets = 1; });
    EXPECT_FALSE(set_clipboard_text("after"));
    EXPECT_EQ(held(), u"before");
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.empty_fails = true; });
    EXPECT_FALSE(set_clipboard_text("after"));
    EXPECT_EQ(held(), u"before");
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c = {}; });
    sim::with_clipboard_world([](sim::ClipboardWorld& c) { c.failing_sets = 1; });
    EXPECT_FALSE(set_clipboard_text("after"));
    EXPECT_FALSE(held()) << "nothing was there before, nothing is there now";
    ASSERT_TRUE(set_clipboard_text(""));
    EXPECT_EQ(held(), u"");
}

}  // namespace
}  // namespace quill::platform
