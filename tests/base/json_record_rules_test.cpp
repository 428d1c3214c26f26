// The strict reader's record rules as the saved state file, the signalling texts and the input messages use them:
// nested records and lists, trailing bytes refused, every array position required, two-pass tagged messages.

#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quill::base::json {
namespace {

// A cut-down saved state: enough fields to show every rule of its file.
struct Account {
    std::string email;
    std::string token;
    std::string api_token;
};

struct SavedState {
    std::string site;
    std::string name;
    std::string token;
    bool updates = true;
    bool ask_view = false;
    bool upnp = true;
    std::vector<Account> accounts;
    std::vector<std::string> linked_emails;
};

const Record<Account>& account_record() {
    static const auto r = record<Account>("LinkedAccount", {required("email", &Account::email),
                                                            required("token", &Account::token),
                                                            optional("api_token", &Account::api_token)});
    return r;
}

const Record<SavedState>& saved_record() {
    static const auto r = record<SavedState>(
        "Saved", {required("site", &SavedState::site), required("name", &SavedState::name),
                  optional("token", &SavedState::token), optional("updates", &SavedState::updates),
                  optional("ask_view", &SavedState::ask_view), optional("upnp", &SavedState::upnp),
                  optional("accounts", &SavedState::accounts, account_record()),
                  optional("linked_emails", &SavedState::linked_emails)});
    return r;
}

TEST(JsonSavedRules, AbsentKeysTakeTheirDefaults) {
    for (const char* text : {R"({"name":"pc","site":"https://s"})", "[\"https://s\",\"pc\"]",
                             "\r\n\t {\"site\":\"https://s\",\"name\":\"pc\"} \n"}) {
        auto r = read(saved_record(), text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_EQ(r->site, "https://s");
        EXPECT_EQ(r->name, "pc");
        EXPECT_EQ(r->token, "");
        EXPECT_TRUE(r->updates);
        EXPECT_FALSE(r->ask_view);
        EXPECT_TRUE(r->upnp);
        EXPECT_TRUE(r->accounts.empty());
        EXPECT_TRUE(r->linked_emails.empty());
    }
}

TEST(JsonSavedRules, NestedRecordsInBothForms) {
    auto r = read(saved_record(), R"({"site":"s","name":"n","accounts":[{"token":"t1","email":"a@b","junk":[{}]},
        ["c@d","t2","k2"]],"linked_emails":["x@y"]})");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->accounts.size(), 2u);
    EXPECT_EQ(r->accounts[0].email, "a@b");
    EXPECT_EQ(r->accounts[0].api_token, "");
    EXPECT_EQ(r->accounts[1].token, "t2");
    EXPECT_EQ(r->accounts[1].api_token, "k2");
    EXPECT_EQ(r->linked_emails, std::vector<std::string>{"x@y"});
}

TEST(JsonSavedRules, RefusedFiles) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"name":"n"})", "missing field `site` at line 1 column 12"},
        {R"(["s"])", "invalid length 1, expected struct Saved with 8 elements at line 1 column 5"},
        {R"({"site":"s","name":"n","token":"a","token":"a"})", "duplicate field `token` at line 1 column 42"},
        {R"({"site":"s","name":"n","ask_view":null})", "ask_view: invalid type: null, expected a boolean at line 1 column 38"},
        {R"({"site":"s","name":"n","updates":1})", "updates: invalid type: integer `1`, expected a boolean at line 1 column 34"},
        {R"({"site":"s","name":"n","unknown":[1,}]})", "unknown: expected value at line 1 column 37"},
        {R"({"site":"s","name":"n"} x)", "trailing characters at line 1 column 25"},
        {R"({"site":"s","name":"n"}{})", "trailing characters at line 1 column 24"},
        {R"({"site":"s","name":"n","accounts":{}})", "accounts: invalid type: map, expected a sequence at line 1 column 34"},
        {R"({"site":"s","name":"n","accounts":[{"email":"e"}]})",
         "accounts[0]: missing field `token` at line 1 column 48"},
        {R"({"site":"s","name":"n","accounts":[{"email":"e","token":"t"},["e",2]]})",
         "accounts[1][1]: invalid type: integer `2`, expected a string at line 1 column 67"},
        {R"({"site":"s","name":"n","accounts":[{"email":"e","token":"t","api_token":null}]})",
         "accounts[0].api_token: invalid type: null, expected a string at line 1 column 76"},
        {R"({"site":"s","name":"n","linked_emails":["a",]})", "linked_emails: trailing comma at line 1 column 45"},
    };
    for (const auto& [text, message] : cases) {
        auto r = read(saved_record(), text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, message) << text;
        EXPECT_EQ(r.error().to_error().message(), message);
    }
}

// Signalling: optional records that may be null, every position required in the array form.
struct SdpMessage {
    std::string sdp;
};

struct CandidateMessage {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_m_line_index;
    std::optional<std::string> username_fragment;
};

struct ClientMessage {
    std::string type;
    std::optional<SdpMessage> offer;
    std::optional<CandidateMessage> candidate;
};

const Record<ClientMessage>& client_message() {
    static const auto sdp = record<SdpMessage>("SdpMessage", {required("sdp", &SdpMessage::sdp)}, Trailing::refuse,
                                               ShortArray::refuse);
    static const auto candidate = record<CandidateMessage>(
        "CandidateMessage",
        {required("candidate", &CandidateMessage::candidate), optional("sdpMid", &CandidateMessage::sdp_mid),
         optional("sdpMLineIndex", &CandidateMessage::sdp_m_line_index),
         optional("usernameFragment", &CandidateMessage::username_fragment)},
        Trailing::refuse, ShortArray::refuse);
    static const auto r = record<ClientMessage>(
        "ClientMessage",
        {required("type", &ClientMessage::type), optional("offer", &ClientMessage::offer, sdp),
         optional("candidate", &ClientMessage::candidate, candidate)},
        Trailing::refuse, ShortArray::refuse);
    return r;
}

TEST(JsonSignallingRules, OptionalRecordsAndNulls) {
    auto r = read(client_message(), R"({"type":"webrtc_offer","extra":[{"a":1}],"offer":{"sdp":"v=0\r\n"}})");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->offer);
    EXPECT_EQ(r->offer->sdp, "v=0\r\n");
    EXPECT_FALSE(r->candidate);

    r = read(client_message(), R"({"type":"webrtc_offer","offer":null})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->offer);

    r = read(client_message(), R"({"type":"webrtc_ice_candidate","candidate":{"candidate":"candidate:1","sdpMid":null,
        "sdpMLineIndex":65535}})");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->candidate);
    EXPECT_FALSE(r->candidate->sdp_mid);
    EXPECT_EQ(r->candidate->sdp_m_line_index, 65535);
    EXPECT_FALSE(r->candidate->username_fragment);

    r = read(client_message(), R"(["webrtc_offer",["v=0"],null])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->offer->sdp, "v=0");
}

TEST(JsonSignallingRules, RefusedTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"c","candidate":{"candidate":"c","sdpMLineIndex":70000}})",
         "candidate.sdpMLineIndex: invalid value: integer `70000`, expected u16 at line 1 column 62"},
        {R"({"type":"c","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
         "candidate.sdpMLineIndex: invalid value: integer `-1`, expected u16 at line 1 column 59"},
        {R"({"type":"c","candidate":{"candidate":"c","sdpMLineIndex":0.5}})",
         "candidate.sdpMLineIndex: invalid type: floating point `0.5`, expected u16 at line 1 column 60"},
        {R"({"type":"c","offer":"v=0"})", "offer: invalid type: string \"v=0\", expected struct SdpMessage at line 1 column 25"},
        {R"({"type":"a","type":"a"})", "duplicate field `type` at line 1 column 18"},
        {R"({"type":"a"}})", "trailing characters at line 1 column 13"},
        {R"(["webrtc_offer",["v=0"]])", "invalid length 2, expected struct ClientMessage with 3 elements at line 1 column 24"},
        {R"(["webrtc_offer",null,null,null])", "trailing characters at line 1 column 27"},
    };
    for (const auto& [text, message] : cases) {
        auto r = read(client_message(), text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }
}

// Input messages: a tag that may stand anywhere is read first with a record of the tag alone (which refuses a
// repeated tag), then the variant's own record reads the same text.
struct Tag {
    std::string t;
};

struct Wheel {
    double x = 0;
    double y = 0;
    double dy = 0;
    double dx = 0;
};

TEST(JsonInputRules, TagFirstThenTheVariant) {
    static const auto tag = record<Tag>("Tag", {required("t", &Tag::t)});
    static const auto wheel = record<Wheel>("Wheel", {required("x", &Wheel::x), required("y", &Wheel::y),
                                                      required("dy", &Wheel::dy), defaulted("dx", &Wheel::dx, 0.0)});
    const std::string text = R"({"x":0.5,"dy":-1,"t":"wheel","y":0.5,"ts":[1,2]})";
    auto t = read(tag, text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->t, "wheel");
    auto w = read(wheel, text);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->dy, -1.0);
    EXPECT_EQ(w->dx, 0.0);

    EXPECT_FALSE(read(tag, R"({"t":"move","t":"move","x":0,"y":0})"));
    EXPECT_FALSE(read(tag, R"({"t":"move"} x)"));
    EXPECT_FALSE(read(wheel, R"({"t":"wheel","x":0.5,"y":0.5,"dy":1,"dx":null})"));
    EXPECT_FALSE(read(wheel, R"({"t":"wheel","x":0.5,"y":0.5})"));
}

TEST(JsonRecordFields, WidthsDefaultsAndRawValues) {
    struct Widths {
        std::uint64_t u64 = 0;
        std::int32_t i32 = 0;
        std::int64_t i64 = 0;
        std::string label = "kept";
        std::string fallback;
        Raw raw;
    };
    static const auto r = record<Widths>(
        "Widths", {optional("u64", &Widths::u64), optional("i32", &Widths::i32), optional("i64", &Widths::i64),
                   optional("label", &Widths::label), defaulted("fallback", &Widths::fallback, "left"),
                   optional("raw", &Widths::raw)});
    auto w = read(r, R"({"u64":18446744073709551615,"i32":-2147483648,"i64":-9223372036854775808,
        "raw": {"a" : [1, "\u00e9"]} })");
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->u64, 18446744073709551615u);
    EXPECT_EQ(w->i32, -2147483648);
    EXPECT_EQ(w->i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(w->label, "kept");
    EXPECT_EQ(w->fallback, "left");
    EXPECT_EQ(w->raw.text, R"({"a" : [1, "\u00e9"]})");

    const std::pair<const char*, const char*> cases[] = {
        {R"({"u64":18446744073709551616})", "u64: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 27"},
        {R"({"i32":2147483648})", "i32: invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"i32":-2147483649})", "i32: invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"i64":-9223372036854775809})", "i64: invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 27"},
        {R"({"i64":-0})", "i64: invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
        {R"({"raw":[1,})", "raw: expected value at line 1 column 11"},
        {R"({"raw":[1e999]})", "raw: number out of range at line 1 column 13"},
    };
    for (const auto& [text, message] : cases) {
        auto bad = read(r, text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().message, message) << text;
    }
}

}  // namespace
}  // namespace quill::base::json
