// The JSON writers: key order, layout and escaping of each form.

#include "base/json/write.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace quill::base::json {
namespace {

TEST(JsonWrite, CompactSortsKeysByBytesAtEveryLevel) {
    nlohmann::json answer;
    answer["type"] = "webrtc_answer";
    answer["from"] = "quill";
    answer["answer"] = {{"type", "answer"}, {"sdp", "v=0\r\n"}};
    EXPECT_EQ(write_compact(answer), R"({"answer":{"sdp":"v=0\r\n","type":"answer"},"from":"quill","type":"webrtc_answer"})");

    nlohmann::json keys = {{"\xc3\xa9", 1}, {"a", 2}, {"Z", 3}, {"B", 4}};
    EXPECT_EQ(write_compact(keys), "{\"B\":4,\"Z\":3,\"a\":2,\"\xc3\xa9\":1}");
}

TEST(JsonWrite, FixedOrderKeepsInsertionOrder) {
    nlohmann::ordered_json pic;
    pic["t"] = "pic";
    pic["w"] = 1920;
    pic["h"] = 1080;
    pic["scale"] = 0.5;
    EXPECT_EQ(write_compact(pic), R"({"t":"pic","w":1920,"h":1080,"scale":0.5})");
}

TEST(JsonWrite, PrettyLayoutOfTheSavedFile) {
    nlohmann::ordered_json saved;
    saved["site"] = "https://s";
    saved["updates"] = true;
    saved["accounts"] = nlohmann::ordered_json::array();
    nlohmann::ordered_json account;
    account["email"] = "";
    account["token"] = "t";
    account["api_token"] = "";
    saved["accounts"].push_back(account);
    saved["linked_emails"] = nlohmann::ordered_json::array();
    EXPECT_EQ(write_pretty(saved),
              "{\n"
              "  \"site\": \"https://s\",\n"
              "  \"updates\": true,\n"
              "  \"accounts\": [\n"
              "    {\n"
              "      \"email\": \"\",\n"
              "      \"token\": \"t\",\n"
              "      \"api_token\": \"\"\n"
              "    }\n"
              "  ],\n"
              "  \"linked_emails\": []\n"
              "}");
}

TEST(JsonWrite, EscapesControlsKeepsUtf8AndReplacesBadBytes) {
    nlohmann::json text = "q\"\\/\x01\n\xc3\xa9\xff";
    EXPECT_EQ(write_compact(text), "\"q\\\"\\\\/\\u0001\\n\xc3\xa9\xef\xbf\xbd\"");
    nlohmann::ordered_json pretty = {{"k", "\xfe"}};
    EXPECT_EQ(write_pretty(pretty), "{\n  \"k\": \"\xef\xbf\xbd\"\n}");
}

}  // namespace
}  // namespace quill::base::json
