#include "base/big_endian.hpp"
#include "ice/mdns/mdns_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string NAME = "0c1f6b4e-8a26-4bb4-9fa5-1b7f1a2d3c4e.local";

void put_name(Bytes& out, std::string_view name) {
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

// A message header with id 0: the flags and the four section counts.
void put_header(Bytes& out, std::uint16_t flags, std::uint16_t questions, std::uint16_t answers,
                std::uint16_t authority, std::uint16_t additional) {
    for (std::uint16_t field : {std::uint16_t{0}, flags, questions, answers, authority, additional})
        quill::base::append_big<2>(out, field);
}

// A responder's answer as Chromium's or avahi's would look: the first record names the host in full, the second
// points back at that name.
Bytes answer_with_compression() {
    Bytes b;
    put_header(b, 0x8400, 0, 2, 0, 0);  // response, authoritative
    const std::size_t name_at = b.size();
    put_name(b, NAME);
    quill::base::append_big<2>(b, rr_type::A);
    quill::base::append_big<2>(b, CLASS_IN | CLASS_TOP_BIT);  // cache flush
    quill::base::append_big<2>(b, 0);
    quill::base::append_big<2>(b, 120);
    quill::base::append_big<2>(b, 4);
    b.insert(b.end(), {10, 99, 0, 1});
    quill::base::append_big<2>(b, static_cast<std::uint16_t>(0xC000 | name_at));
    quill::base::append_big<2>(b, rr_type::AAAA);
    quill::base::append_big<2>(b, CLASS_IN);
    quill::base::append_big<2>(b, 0);
    quill::base::append_big<2>(b, 120);
    quill::base::append_big<2>(b, 16);
    b.insert(b.end(), {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    return b;
}

TEST(MdnsMessage, QueryLayout) {
    auto q = build_query(NAME, {rr_type::A, rr_type::AAAA});
    ASSERT_TRUE(q);
    Bytes expected;
    put_header(expected, 0, 2, 0, 0, 0);
    for (auto type : {rr_type::A, rr_type::AAAA}) {
        put_name(expected, NAME);
        quill::base::append_big<2>(expected, type);
        quill::base::append_big<2>(expected, CLASS_IN);  // multicast answers: the unicast-response bit stays clear
    }
    EXPECT_EQ(*q, expected);

    auto parsed = parse_message(*q);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->is_response());
    ASSERT_EQ(parsed->questions.size(), 2u);
    EXPECT_EQ(parsed->questions[1].name, NAME);
    EXPECT_EQ(parsed->questions[1].type, rr_type::AAAA);

    auto qu = build_query(NAME + ".", {rr_type::A}, true);
    ASSERT_TRUE(qu);
    EXPECT_EQ(parse_message(*qu)->questions[0].klass, CLASS_IN | CLASS_TOP_BIT);
    EXPECT_EQ(parse_message(*qu)->questions[0].name, NAME);
}

TEST(MdnsMessage, QueryRefusesBadNames) {
    const std::vector<std::string> names{"", "a..local", ".local", std::string(64, 'a') + ".local",
                                         std::string(250, 'a').insert(60, ".").insert(120, ".").insert(180, ".") + ".local"};
    for (const auto& name : names)
        EXPECT_FALSE(build_query(name, {rr_type::A})) << name;
    EXPECT_FALSE(build_query("a.local", {}));
}

TEST(MdnsMessage, AnswersWithCompressedNames) {
    auto m = parse_message(answer_with_compression());
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_TRUE(m->is_response());
    ASSERT_EQ(m->addresses.size(), 2u);
    EXPECT_EQ(m->addresses[0].name, NAME);
    EXPECT_EQ(m->addresses[0].address.to_string(), "10.99.0.1");
    EXPECT_EQ(m->addresses[0].ttl, 120u);
    EXPECT_EQ(m->addresses[1].name, NAME);
    EXPECT_EQ(m->addresses[1].address.to_string(), "fd00::2");
    EXPECT_TRUE(names_equal(m->addresses[1].name, "0C1F6B4E-8A26-4BB4-9FA5-1B7F1A2D3C4E.LOCAL."));
    EXPECT_FALSE(names_equal(m->addresses[1].name, "other.local"));
}

TEST(MdnsMessage, MalformedAnswersAreErrors) {
    const Bytes good = answer_with_compression();
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    const std::size_t pointer_at = 12 + NAME.size() + 2 + 10 + 4;
    Bytes self_pointer = good;
    self_pointer[pointer_at + 1] = static_cast<std::uint8_t>(pointer_at);  // points at itself: a loop
    Bytes forward_pointer = good;
    forward_pointer[pointer_at + 1] = static_cast<std::uint8_t>(pointer_at + 2);
    Bytes a_of_five = good;
    a_of_five[12 + NAME.size() + 2 + 9] = 5;  // RDLENGTH of the A record
    const Bytes cases[] = {
        Bytes(11, 0),
        Bytes(good.begin(), good.end() - 1),  // truncated record data
        with(5, 3),                           // claims three answers
        with(12, 0x80),                       // unknown label type
        with(12, 0x3F),                       // label runs past the end
        self_pointer,
        forward_pointer,
        a_of_five,
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_message(c)) << c.size();
}

TEST(MdnsMessage, OtherRecordsAreSkipped) {
    Bytes b;
    put_header(b, 0x8400, 0, 1, 0, 1);
    put_name(b, "printer.local");
    quill::base::append_big<2>(b, 16);  // TXT
    quill::base::append_big<2>(b, CLASS_IN);
    quill::base::append_big<2>(b, 0);
    quill::base::append_big<2>(b, 10);
    quill::base::append_big<2>(b, 3);
    b.insert(b.end(), {2, 'h', 'i'});
    put_name(b, "printer.local");
    quill::base::append_big<2>(b, rr_type::A);
    quill::base::append_big<2>(b, CLASS_IN);
    quill::base::append_big<2>(b, 0);
    quill::base::append_big<2>(b, 10);
    quill::base::append_big<2>(b, 4);
    b.insert(b.end(), {192, 0, 2, 9});  // in the additional section
    auto m = parse_message(b);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->addresses.size(), 1u);
    EXPECT_EQ(m->addresses[0].address.to_string(), "192.0.2.9");
}

}  // namespace
}  // namespace kestrune::mdns
