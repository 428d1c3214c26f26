#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "support/capability.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quill::base {
namespace {

std::string utf8_of(std::initializer_list<char32_t> scalars) {
    std::string out;
    for (char32_t c : scalars) utf8_append(out, c);
    return out;
}

// --- hexadecimal, tokens, escaping, secrets ---

TEST(TextHex, WritesTwoLowerCaseDigitsPerByte) {
    const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0xFF};
    EXPECT_EQ(hex_lower(bytes), "00abff");
    EXPECT_EQ(hex_lower(std::string_view("\x01\x7f\x80", 3)), "017f80");
    EXPECT_EQ(hex_lower(ByteView{}), "");
}

TEST(TextHex, ReadsDigitsOfEitherCaseAndNothingBesideThem) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // The neighbours of each range in ASCII, and a byte of a UTF-8 sequence.
    for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xC3'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);

    EXPECT_TRUE(is_hex64(std::string(32, 'a') + std::string(32, 'F')));
    for (const std::string& not_64 : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                      std::string(63, 'a') + " ", std::string()}) {
        EXPECT_FALSE(is_hex64(not_64)) << not_64;
    }
    EXPECT_TRUE(all_hex_digits(""));
    EXPECT_FALSE(all_hex_digits("12x"));
}

TEST(TextAsciiCase, FoldsOnlyTheLettersAToZ) {
    EXPECT_EQ(ascii_lowered("Content-LENGTH @[`{ \xC3\x89"), "content-length @[`{ \xC3\x89");
    EXPECT_TRUE(equals_ignoring_ascii_case("LocalHost", "localhost"));
    EXPECT_FALSE(equals_ignoring_ascii_case("localhost", "localhos"));
    EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é differ: no Unicode folding
    EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));                  // 0x40 and 0x60 are not letters
}

TEST(TextRandomToken, IsSixtyFourHexDigitsAndFreshEachCall) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string token = random_hex_token();
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(TextRandomToken, TakesItsBytesFromTheInstalledSource) {
    set_random_source([](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
        return Result<void>{};
    });
    std::string token = random_hex_token();
    set_random_source(nullptr);
    EXPECT_EQ(token, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_NE(random_hex_token(), token);
}

TEST(TextRandomTokenDeathTest, AFailingSourceStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            set_random_source([](std::span<std::uint8_t>) -> Result<void> { return Error("the source ran dry"); });
            random_hex_token();
        },
        "^system rng: the system random source failed \\(the source ran dry\\)");
}

TEST(TextHtmlEscape, EscapesTheFourCharactersOnly) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a&b", "a&amp;b"},
        {"&amp;", "&amp;amp;"},  // ampersand first: an existing entity is escaped again
        {"<script>", "&lt;script&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"x\xC3\xA9<", "x\xC3\xA9&lt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(TextConstantTimeEqual, MatchesOnlyTheSameBytes) {
    struct Case {
        std::string_view given, secret;
        bool equal;
    };
    const Case cases[] = {
        {"secret", "secret", true},
        {"secreT", "secret", false},
        {"secre", "secret", false},
        {"secrets", "secret", false},
        {"", "secret", false},
        {std::string_view("sec\0et", 6), std::string_view("sec\0et", 6), true},
        {std::string_view("sec\0", 4), "sec", false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.given, c.secret), c.equal) << c.given;
}

// --- UTF-8 and UTF-16 ---

TEST(TextUtf8, ValidatesAgainstTheWellFormedTable) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"ascii", true},
        {"\xC3\xA9", true},                 // é
        {"\xE2\x82\xAC", true},             // €
        {"\xF0\x9F\x98\x80", true},         // U+1F600
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        {"\xEF\xBF\xBF", true},             // U+FFFF, a noncharacter but a scalar
        {"\xC0\x80", false},                // overlong NUL
        {"\xC1\xBF", false},                // overlong
        {"\xE0\x9F\xBF", false},            // overlong three-byte
        {"\xF0\x8F\xBF\xBF", false},        // overlong four-byte
        {"\xED\xA0\x80", false},            // surrogate U+D800
        {"\xED\xBF\xBF", false},            // surrogate U+DFFF
        {"\xF4\x90\x80\x80", false},        // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},                    // lone continuation
        {"\xC3", false},                    // cut short
        {"\xE2\x82", false},
        {"a\xFF", false},
        {"\xC3\xA9\xC3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(TextUtf8, LossyReplacesEachMaximalSubpart) {
    struct Case {
        std::string_view bytes;
        std::string out;
        std::size_t scalars;
    };
    const std::string r = utf8_of({REPLACEMENT_CHARACTER});
    const Case cases[] = {
        {"ok \xC3\xA9", "ok \xC3\xA9", 4},
        {"\xE2\x82" "A", r + "A", 2},                       // a cut sequence is one subpart
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80", 2},
        {"\xC0\x80", r + r, 2},                             // C0 never starts a sequence
        {"\xED\xA0\x80", r + r + r, 3},                     // surrogate: ED then two lone continuations
        {"\xF4\x90\x80\x80", r + r + r + r, 4},
        {"\x80\xBF", r + r, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.out) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8_scalar_count(c.bytes), c.scalars) << testing::PrintToString(c.bytes);
    }
}

TEST(TextUtf8, PrefixNeverCutsASequence) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(utf8_prefix(text, 0), "");
    EXPECT_EQ(utf8_prefix(text, 2), "a\xC3\xA9");
    EXPECT_EQ(utf8_prefix(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_prefix(text, 99), text);
    EXPECT_EQ(utf8_scalar_count(text), 5u);
}

TEST(TextUtf16, ConvertsBothWaysIncludingSurrogatePairs) {
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string wide = u"A\u00E9\u20AC\U0001F600";
    auto to16 = utf8_to_utf16(text);
    ASSERT_TRUE(to16);
    EXPECT_EQ(*to16, wide);
    auto to8 = utf16_to_utf8(wide);
    ASSERT_TRUE(to8);
    EXPECT_EQ(*to8, text);
    EXPECT_EQ(utf16_to_utf8_lossy(wide), text);
}

TEST(TextUtf16, StrictRefusesWhatLossyReplaces) {
    const std::string r = utf8_of({REPLACEMENT_CHARACTER});
    struct Case {
        std::u16string units;
        std::string lossy;
    };
    const Case cases[] = {
        {{u'a', char16_t(0xD800)}, "a" + r},              // high surrogate at the end
        {{char16_t(0xDC00), u'b'}, r + "b"},               // lone low surrogate
        {{char16_t(0xD83D), u'x', char16_t(0xDE00)}, r + "x" + r},
        {{char16_t(0xDE00), char16_t(0xD83D)}, r + r},     // pair in the wrong order
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(utf16_to_utf8(c.units));
        EXPECT_EQ(utf16_to_utf8_lossy(c.units), c.lossy);
    }
    EXPECT_FALSE(utf8_to_utf16("bad \xFF"));
    EXPECT_FALSE(utf8_to_utf16("\xED\xA0\x80"));
}

// --- White_Space and lower-casing ---

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {utf8_of({0x00A0, 'x', 0x3000}), "x"},                  // no-break space, ideographic space
        {utf8_of({0x2028, 0x2029, 0x0085, 0x1680, 'y', 0x202F, 0x205F, 0x2000, 0x200A}), "y"},
        {utf8_of({0x200B, 'z', 0xFEFF}), utf8_of({0x200B, 'z', 0xFEFF})},  // zero-width space is not White_Space
        {utf8_of({0x180E, 'z'}), utf8_of({0x180E, 'z'})},      // Mongolian vowel separator no longer is
        {" \xFF ", "\xFF"},                                     // ill-formed bytes stay
        {"a\xC2", "a\xC2"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(TextWhiteSpace, IsExactlyTheWhiteSpaceProperty) {
    const std::set<char32_t> white{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                   0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                   0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(is_white_space(c), white.count(c) == 1) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(TextLower, UsesTheFullMapping) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"User@Example.COM", "user@example.com"},
        {utf8_of({0x00C9, 'L', 0x00C8, 'V', 'E'}), utf8_of({0x00E9, 'l', 0x00E8, 'v', 'e'})},
        {utf8_of({0x0130}), utf8_of({'i', 0x0307})},             // I with dot above: two scalars
        {utf8_of({'I'}), "i"},                                   // no Turkish rule
        {utf8_of({0x1E9E}), utf8_of({0x00DF})},                  // capital sharp s
        {utf8_of({0x00DF}), utf8_of({0x00DF})},
        {utf8_of({0x0410, 0x042F}), utf8_of({0x0430, 0x044F})},  // Cyrillic
        {utf8_of({0x2126, 0x212A, 0x212B}), utf8_of({0x03C9, 'k', 0x00E5})},  // ohm, kelvin, angstrom signs
        {utf8_of({0x10400}), utf8_of({0x10428})},                // Deseret, outside the BMP
        {utf8_of({0x1C90}), utf8_of({0x10D0})},                  // Georgian Mtavruli
        {utf8_of({0x0100, 0x0101, 0x0102}), utf8_of({0x0101, 0x0101, 0x0103})},  // alternating block
        {utf8_of({0x01C4, 0x01C5}), utf8_of({0x01C6, 0x01C6})},  // DŽ and its title case
        {utf8_of({0x24B6}), utf8_of({0x24D0})},                  // circled A
        {"A\xFF" "B", "a\xFF" "b"},                               // ill-formed bytes copied
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TextLower, CapitalSigmaBecomesFinalAtTheEndOfAWord) {
    const char32_t S = 0x03A3, s = 0x03C3, fs = 0x03C2;
    const char32_t O = 0x039F, o = 0x03BF;
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {utf8_of({O, S}), utf8_of({o, fs})},                      // end of text
        {utf8_of({O, S, ' ', O}), utf8_of({o, fs, ' ', o})},      // before a space
        {utf8_of({O, S, O}), utf8_of({o, s, o})},                 // inside a word
        {utf8_of({S}), utf8_of({s})},                             // alone: nothing cased before
        {utf8_of({' ', S, O}), utf8_of({' ', s, o})},             // start of a word
        {utf8_of({O, '\'', S}), utf8_of({o, '\'', fs})},          // case-ignorable between
        {utf8_of({O, S, 0x0301, O}), utf8_of({o, s, 0x0301, o})}, // a mark after does not end the word
        {utf8_of({O, S, 0x0301}), utf8_of({o, fs, 0x0301})},
        {utf8_of({O, S, S}), utf8_of({o, s, fs})},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << testing::PrintToString(c.in);
}

// The generated tables against the database itself, every code point: catches a run folded wrongly.
TEST(TextLower, AgreesWithUnicodeDataForEveryScalar) {
    std::ifstream data("/usr/share/unicode/UnicodeData.txt");
    QUILL_REQUIRE_CAPABILITY(data.is_open(), "the Unicode Character Database (Debian's unicode-data) is not installed");
    std::vector<char32_t> lower(0x110000);
    for (char32_t c = 0; c < lower.size(); ++c) lower[c] = c;
    std::string line;
    while (std::getline(data, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string f; std::getline(split, f, ';');) fields.push_back(f);
        if (fields.size() < 14 || fields[13].empty()) continue;
        lower[std::stoul(fields[0], nullptr, 16)] = static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
    }
    auto checked = [](char32_t c) {
        // Surrogates are no scalars; the full and contextual mappings are checked above.
        return !(c >= 0xD800 && c <= 0xDFFF) && c != 0x0130 && c != 0x03A3;
    };
    // Every other mapping ignores its neighbours, so one long text checks them all at once.
    std::string all, expected;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (!checked(c)) continue;
        utf8_append(all, c);
        utf8_append(expected, lower[c]);
    }
    if (to_lower_full(all) == expected) return;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (!checked(c)) continue;
        ASSERT_EQ(to_lower_full(utf8_of({c})), utf8_of({lower[c]})) << std::hex << static_cast<std::uint32_t>(c);
    }
}

}  // namespace
}  // namespace quill::base
