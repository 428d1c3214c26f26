// public.json's written form (byte for byte), its reading rules and the repairs after a read.

#include "state/saved.hpp"

#include "platform/sim/world.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quill::state {
namespace {

std::string golden(const char* name) {
    return ::quill::test::read_all(std::filesystem::path(QUILL_STATE_GOLDEN) / name);
}

Saved full_record() {
    Saved s;
    s.site = "https://example.test";
    s.name = "Kitchen \"PC\" \xc3\xa9";
    s.computer_id = "c-17";
    s.token = "tok-b";
    s.public_key = "00ab";
    s.updates = false;
    s.agent = true;
    s.agent_token = "door";
    s.website_api = true;
    s.api_token = "api-b";
    s.windows_name = "DESKTOP-X1";
    s.ask_view = true;
    s.sharing = false;
    s.opened_page = true;
    s.upnp = false;
    s.name_locked = true;
    s.accounts = {{"a@example.test", "tok-a", ""}, {"b@example.test", "tok-b", "api-b"}};
    s.linked_emails = {"a@example.test", "line\nbreak\\"};
    return s;
}

TEST(SavedJson, WrittenFormMatchesTheGoldenFiles) {
    EXPECT_EQ(write_saved_json(full_record()), golden("public_full.json"));
    Saved bare;
    bare.site = "s";
    bare.name = "n";
    EXPECT_EQ(write_saved_json(bare), golden("public_empty_lists.json"));
}

TEST(SavedJson, ReadsBackWhatItWrites) {
    auto back = read_saved_json(write_saved_json(full_record()));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, full_record());
}

TEST(SavedJson, AbsentKeysTakeTheirDefaults) {
    auto read = read_saved_json(" \r\n{\"name\": \"n\", \"site\": \"s\"}\t\n");
    ASSERT_TRUE(read) << read.error().message();
    Saved expected;
    expected.site = "s";
    expected.name = "n";
    EXPECT_EQ(*read, expected);
    EXPECT_TRUE(read->updates && read->relay && read->sharing && read->upnp);
    EXPECT_FALSE(read->agent || read->website_api || read->software_video || read->ask_view || read->opened_page ||
                 read->name_locked);
}

TEST(SavedJson, UnknownKeysAreSkippedAndNotWrittenBack) {
    auto read = read_saved_json(R"({"site":"s","future":{"deep":[1,{"x":null}]},"name":"n","accounts":[
        {"email":"e","token":"t","extra":true}]})");
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->accounts.size(), 1u);
    EXPECT_EQ(read->accounts[0], (LinkedAccount{"e", "t", ""}));
    EXPECT_EQ(write_saved_json(*read).find("future"), std::string::npos);
    EXPECT_EQ(write_saved_json(*read).find("extra"), std::string::npos);
}

TEST(SavedJson, TheArrayFormGivesFieldsByPosition) {
    auto read = read_saved_json(R"(["s", "n", "cid", "tok", "key", false, true, true, "", false, false, "api", "w",
        true, true, false, false, false, [["e", "t"], {"email": "f", "token": "u", "api_token": "v"}]])");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->computer_id, "cid");
    EXPECT_FALSE(read->updates);
    EXPECT_TRUE(read->agent);
    EXPECT_TRUE(read->ask_view);
    EXPECT_FALSE(read->upnp);
    ASSERT_EQ(read->accounts.size(), 2u);
    EXPECT_EQ(read->accounts[0], (LinkedAccount{"e", "t", ""}));
    EXPECT_EQ(read->accounts[1], (LinkedAccount{"f", "u", "v"}));
    EXPECT_TRUE(read->linked_emails.empty());  // the array ended early

    auto short_one = read_saved_json(R"(["s", "n"])");
    ASSERT_TRUE(short_one);
    EXPECT_TRUE(short_one->upnp);
    EXPECT_FALSE(read_saved_json(R"(["s"])"));
}

TEST(SavedJson, FaultsRefuseTheWholeFile) {
    const char* refused[] = {
        R"({"name":"n"})",                                     // no site
        R"({"site":"s"})",                                     // no name
        R"({"site":"s","name":"n","token":"a","token":"b"})",  // a known key twice
        R"({"site":"s","name":"n","ask_view":null})",
        R"({"site":"s","name":"n","updates":1})",
        R"({"site":"s","name":"n","token":null})",
        R"({"site":"s","name":"n","accounts":[{"email":"e"}]})",  // account without its token
        R"({"site":"s","name":"n","linked_emails":[1]})",
        R"({"site":"s","name":"n"} x)",
        R"({"site":"s","name":"n")",
        "\xef\xbb\xbf{\"site\":\"s\",\"name\":\"n\"}",  // a byte-order mark is not white space
        "",
        "null",
    };
    for (const char* text : refused) EXPECT_FALSE(read_saved_json(text)) << text;
}

TEST(SavedJson, NormaliseRepairsOnlyWhatIsMissing) {
    Saved s;
    s.site = "  ";
    s.name = "";
    s.token = "tok";
    s.api_token = "api";
    Saved n = normalise_saved(s);
    EXPECT_EQ(n.site, DEFAULT_SITE);
    EXPECT_EQ(n.name, "QUILL-SIM");  // the simulated computer's name
    ASSERT_EQ(n.accounts.size(), 1u);
    EXPECT_EQ(n.accounts[0], (LinkedAccount{"", "tok", "api"}));
    EXPECT_EQ(n.public_key.size(), 64u);
    EXPECT_EQ(n.windows_name, "");
    EXPECT_FALSE(n.name_locked);

    // Kept untrimmed; an account list that does not hold the token gains nothing.
    s.site = " x ";
    s.name = " n ";
    s.public_key = "k";
    s.accounts = {{"e", "other", ""}};
    n = normalise_saved(s);
    EXPECT_EQ(n.site, " x ");
    EXPECT_EQ(n.name, " n ");
    EXPECT_EQ(n.public_key, "k");
    EXPECT_EQ(n.accounts.size(), 1u);
}

}  // namespace
}  // namespace quill::state
