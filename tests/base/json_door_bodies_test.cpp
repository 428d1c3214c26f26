// The strict reader against the program door's bodies: every refusal text, its kind and its position.

#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace quill::base::json {
namespace {

struct ClickBody {
    double x = 0;
    double y = 0;
    std::uint8_t button = 0;
    std::string agent;
    std::string secret;
};

struct KeyBody {
    std::string code;
    bool down = false;
    std::string agent;
    std::string secret;
};

struct TypeBody {
    std::string text;
    std::string agent;
    std::string secret;
};

struct CursorBody {
    std::string agent;
    std::string secret;
    std::string id;
    std::string label;
    double x = 0;
    double y = 0;
};

struct DesktopBody {
    std::optional<std::uint32_t> session;
};

const Record<ClickBody>& click_body() {
    static const auto r = record<ClickBody>("ClickBody",
                                            {required("x", &ClickBody::x), required("y", &ClickBody::y),
                                             optional("button", &ClickBody::button), optional("agent", &ClickBody::agent),
                                             optional("secret", &ClickBody::secret)},
                                            Trailing::ignore);
    return r;
}

const Record<KeyBody>& key_body() {
    static const auto r = record<KeyBody>("KeyBody",
                                          {required("code", &KeyBody::code), required("down", &KeyBody::down),
                                           optional("agent", &KeyBody::agent), optional("secret", &KeyBody::secret)},
                                          Trailing::ignore);
    return r;
}

const Record<TypeBody>& type_body() {
    static const auto r = record<TypeBody>("TypeBody",
                                           {required("text", &TypeBody::text), optional("agent", &TypeBody::agent),
                                            optional("secret", &TypeBody::secret)},
                                           Trailing::ignore);
    return r;
}

const Record<CursorBody>& cursor_body() {
    static const auto r = record<CursorBody>(
        "CursorBody",
        {required("agent", &CursorBody::agent), optional("secret", &CursorBody::secret), required("id", &CursorBody::id),
         optional("label", &CursorBody::label), required("x", &CursorBody::x), required("y", &CursorBody::y)},
        Trailing::ignore);
    return r;
}

const Record<DesktopBody>& desktop_body() {
    static const auto r =
        record<DesktopBody>("DesktopBody", {optional("session", &DesktopBody::session)}, Trailing::ignore);
    return r;
}

struct Refusal {
    const char* body;
    FaultKind kind;
    const char* message;
};

// Columns count the bytes of the line up to the fault; "next" faults (a byte that should not be there) count the
// offending byte, faults found after reading a whole value stand at its last byte.
const Refusal click_refusals[] = {
    {"{}", FaultKind::data, "missing field `x` at line 1 column 2"},
    {"{\"x\":0.5}", FaultKind::data, "missing field `y` at line 1 column 9"},
    {"{\n  \"x\": 0.5\n}", FaultKind::data, "missing field `y` at line 3 column 1"},
    {R"({"x":0.5,"y":0.5,"button":300})", FaultKind::data,
     "button: invalid value: integer `300`, expected u8 at line 1 column 29"},
    {R"({"x":0.5,"y":0.5,"button":256})", FaultKind::data,
     "button: invalid value: integer `256`, expected u8 at line 1 column 29"},
    {R"({"x":0.5,"y":0.5,"button":-1})", FaultKind::data,
     "button: invalid value: integer `-1`, expected u8 at line 1 column 28"},
    {R"({"x":0.5,"y":0.5,"button":1.0})", FaultKind::data,
     "button: invalid type: floating point `1.0`, expected u8 at line 1 column 29"},
    {R"({"x":0.5,"y":0.5,"button":1e0})", FaultKind::data,
     "button: invalid type: floating point `1.0`, expected u8 at line 1 column 29"},
    {R"({"x":0.5,"y":0.5,"button":99999999999999999999})", FaultKind::data,
     "button: invalid value: integer `99999999999999999999`, expected u8 at line 1 column 46"},
    {R"({"x":0.5,"y":0.5,"secret":null})", FaultKind::data,
     "secret: invalid type: null, expected a string at line 1 column 30"},
    {R"({"x":0.5,"y":0.5,"agent":7})", FaultKind::data,
     "agent: invalid type: integer `7`, expected a string at line 1 column 26"},
    {R"({"x":"0.5","y":0})", FaultKind::data, "x: invalid type: string \"0.5\", expected f64 at line 1 column 10"},
    {R"({"x":true,"y":0})", FaultKind::data, "x: invalid type: boolean `true`, expected f64 at line 1 column 9"},
    {R"({"x":[1],"y":0})", FaultKind::data, "x: invalid type: sequence, expected f64 at line 1 column 5"},
    {R"({"x":{"a":1},"y":0})", FaultKind::data, "x: invalid type: map, expected f64 at line 1 column 5"},
    {R"({"x":0,"x":0})", FaultKind::data, "duplicate field `x` at line 1 column 10"},
    {R"({"x":0,"y":0,"x":1,"y":"bad"})", FaultKind::data, "duplicate field `x` at line 1 column 16"},
    {"[0.5]", FaultKind::data, "invalid length 1, expected struct ClickBody with 5 elements at line 1 column 5"},
    {"[]", FaultKind::data, "invalid length 0, expected struct ClickBody with 5 elements at line 1 column 2"},
    {R"([0.5,0.25,0,"a","b",1])", FaultKind::syntax, "trailing characters at line 1 column 21"},
    {"[0.5,0.25,]", FaultKind::syntax, "trailing comma at line 1 column 11"},
    {R"([0.5,0.25,0,"a","b",])", FaultKind::syntax, "trailing comma at line 1 column 21"},
    {"[0.5 0.25]", FaultKind::syntax, "expected `,` or `]` at line 1 column 6"},
    {"[0.5,\"y\"]", FaultKind::data, "[1]: invalid type: string \"y\", expected f64 at line 1 column 8"},
    {"[0.5,0.25", FaultKind::syntax, "EOF while parsing a list at line 1 column 9"},
    {R"({"x":0,"y":0,})", FaultKind::syntax, "trailing comma at line 1 column 14"},
    {R"({"x":0 "y":0})", FaultKind::syntax, "expected `,` or `}` at line 1 column 8"},
    {R"({"x" 0})", FaultKind::syntax, "expected `:` at line 1 column 6"},
    {R"({1:2})", FaultKind::syntax, "key must be a string at line 1 column 2"},
    {R"({"x":0,"y":0)", FaultKind::syntax, "EOF while parsing an object at line 1 column 12"},
    {R"({"x":0,"y":0,)", FaultKind::syntax, "EOF while parsing a value at line 1 column 13"},
    {R"({"x":)", FaultKind::syntax, "x: EOF while parsing a value at line 1 column 5"},
    {R"({"x":tru})", FaultKind::syntax, "x: expected ident at line 1 column 9"},
    {R"({"x":01})", FaultKind::syntax, "x: invalid number at line 1 column 7"},
    {R"({"x":1.})", FaultKind::syntax, "x: invalid number at line 1 column 8"},
    {R"({"x":-})", FaultKind::syntax, "x: invalid number at line 1 column 7"},
    {R"({"x":1e})", FaultKind::syntax, "x: invalid number at line 1 column 8"},
    {R"({"x":1e400,"y":0})", FaultKind::syntax, "x: number out of range at line 1 column 10"},
    {R"({"x":-1e400,"y":0})", FaultKind::syntax, "x: number out of range at line 1 column 11"},
    {R"({"agent":"\q"})", FaultKind::syntax, "agent: invalid escape at line 1 column 12"},
    {R"({"agent":"\u12x4"})", FaultKind::syntax, "agent: invalid escape at line 1 column 15"},
    {R"({"agent":"ab)", FaultKind::syntax, "agent: EOF while parsing a string at line 1 column 12"},
    {R"({"agent":"\ud800"})", FaultKind::syntax, "agent: unexpected end of hex escape at line 1 column 17"},
    {R"({"agent":"\ud800\u0041"})", FaultKind::syntax,
     "agent: lone leading surrogate in hex escape at line 1 column 22"},
    {R"({"agent":"\udc00"})", FaultKind::syntax, "agent: lone leading surrogate in hex escape at line 1 column 16"},
    {"{\"agent\":\"a\tb\"}", FaultKind::syntax,
     "agent: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
    {"{\"agent\":\"a\xff\"}", FaultKind::syntax, "agent: invalid unicode code point at line 1 column 12"},
    {"{\"agent\":\"\xed\xa0\x80\"}", FaultKind::syntax, "agent: invalid unicode code point at line 1 column 11"},
    {"{\"agent\":\"\xc0\xaf\"}", FaultKind::syntax, "agent: invalid unicode code point at line 1 column 11"},
    // Unknown keys: the value is checked, and a fault anywhere inside it is placed at the key.
    {R"({"x":0,"y":0,"note":[1,2)", FaultKind::syntax, "note: EOF while parsing a list at line 1 column 24"},
    {R"({"x":0,"y":0,"note":{"a":[1,{"b":nul}]}})", FaultKind::syntax,
     "note: expected ident at line 1 column 37"},
    {R"({"x":0,"y":0,"note":[1,]})", FaultKind::syntax, "note: expected value at line 1 column 24"},
    {R"({"x":0,"y":0,"note":{"a" 1}})", FaultKind::syntax, "note: expected `:` at line 1 column 26"},
    {R"({"x":0,"y":0,"note":[1 2]})", FaultKind::syntax, "note: expected `,` or `]` at line 1 column 24"},
    // The body as a whole.
    {"", FaultKind::syntax, "EOF while parsing a value at line 1 column 0"},
    {"  ", FaultKind::syntax, "EOF while parsing a value at line 1 column 2"},
    {"\xef\xbb\xbf{}", FaultKind::syntax, "expected value at line 1 column 1"},
    {"null", FaultKind::data, "invalid type: null, expected struct ClickBody at line 1 column 4"},
    {"12", FaultKind::data, "invalid type: integer `12`, expected struct ClickBody at line 1 column 2"},
    {"-2.5", FaultKind::data, "invalid type: floating point `-2.5`, expected struct ClickBody at line 1 column 4"},
    {R"("a\"b")", FaultKind::data, "invalid type: string \"a\\\"b\", expected struct ClickBody at line 1 column 6"},
    {"false", FaultKind::data, "invalid type: boolean `false`, expected struct ClickBody at line 1 column 5"},
    {"nul", FaultKind::syntax, "EOF while parsing a value at line 1 column 3"},
    {"x", FaultKind::syntax, "expected value at line 1 column 1"},
};

TEST(JsonDoorBodies, ClickRefusalsGiveTheirTextKindAndPosition) {
    for (const auto& c : click_refusals) {
        auto r = read(click_body(), c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
        EXPECT_EQ(r.error().kind, c.kind) << c.body;
    }
}

TEST(JsonDoorBodies, OtherRecordsNameThemselvesAndTheirFirstMissingField) {
    const Refusal cursor[] = {
        {R"({"id":"c","x":0,"y":0})", FaultKind::data, "missing field `agent` at line 1 column 22"},
        {R"(["a"])", FaultKind::data, "invalid length 2, expected struct CursorBody with 6 elements at line 1 column 5"},
        {R"(["a","s","c","l",0.5] )", FaultKind::data,
         "invalid length 5, expected struct CursorBody with 6 elements at line 1 column 21"},
    };
    for (const auto& c : cursor) {
        auto r = read(cursor_body(), c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
        EXPECT_EQ(r.error().kind, c.kind) << c.body;
    }
    auto key = read(key_body(), R"({"code":"KeyA","down":1})");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "down: invalid type: integer `1`, expected a boolean at line 1 column 23");
    auto type = read(type_body(), "null");
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().message, "invalid type: null, expected struct TypeBody at line 1 column 4");
    auto session = read(desktop_body(), R"({"session":4294967296})");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message,
              "session: invalid value: integer `4294967296`, expected u32 at line 1 column 21");
    session = read(desktop_body(), R"({"session":"1"})");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, "session: invalid type: string \"1\", expected u32 at line 1 column 14");
}

TEST(JsonDoorBodies, AcceptedBodies) {
    auto click = read(click_body(), R"({"x":0.5,"y":0.25})");
    ASSERT_TRUE(click);
    EXPECT_EQ(click->x, 0.5);
    EXPECT_EQ(click->y, 0.25);
    EXPECT_EQ(click->button, 0);
    EXPECT_EQ(click->agent, "");

    // The array form reads like the object form; integers are numbers; unknown keys and case variants are dropped.
    click = read(click_body(), " [1, 0, 255, \"a\\u00e9\\ud83d\\ude00\"] trailing bytes are not looked at");
    ASSERT_TRUE(click);
    EXPECT_EQ(click->x, 1.0);
    EXPECT_EQ(click->button, 255);
    EXPECT_EQ(click->agent, "a\xc3\xa9\xf0\x9f\x98\x80");
    click = read(click_body(), R"({"X":"no","x":0,"y":-0.0,"note":{"a":[1,2,{"b":null}],"c":"\u0000"},"x2":1e999})");
    ASSERT_TRUE(click);
    EXPECT_TRUE(std::signbit(click->y));

    auto text = read(type_body(), R"({"text":"line\nnext\t\"q\" \\ \/ \b\f\r","secret":""}xyz)");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "line\nnext\t\"q\" \\ / \b\f\r");

    for (const char* body : {"{}", "[]", R"({"session":null})", "[null]"}) {
        auto desktop = read(desktop_body(), body);
        ASSERT_TRUE(desktop) << body;
        EXPECT_FALSE(desktop->session) << body;
    }
    auto desktop = read(desktop_body(), R"({"session":4294967295})");
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->session, 4294967295u);
}

TEST(JsonDoorBodies, NumbersBecomeTheNearestDouble) {
    const std::pair<const char*, double> cases[] = {
        {"0.1", 0.1},
        {"-0", -0.0},
        {"1e-400", 0.0},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"18446744073709551616", 18446744073709551616.0},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"1E2", 100.0},
        {"1e+2", 100.0},
    };
    for (const auto& [number, expected] : cases) {
        auto r = read(click_body(), std::string("{\"x\":") + number + ",\"y\":0}");
        ASSERT_TRUE(r) << number << ": " << r.error().message;
        EXPECT_EQ(r->x, expected) << number;
    }
}

TEST(JsonDoorBodies, DeepUnknownValuesAreReadWithoutRecursion) {
    const std::size_t depth = 2'000'000;
    std::string body = "{\"x\":0,\"y\":0,\"note\":";
    body.append(depth, '[');
    body.append(depth, ']');
    body += "}";
    ASSERT_TRUE(read(click_body(), body));

    body.resize(body.size() - depth / 2);  // ends inside the brackets
    auto r = read(click_body(), body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FaultKind::syntax);
    EXPECT_TRUE(r.error().message.starts_with("note: EOF while parsing a list at line 1 column ")) << r.error().message;

    // A value of the wrong kind is refused at its first bracket, without reading into it.
    r = read(click_body(), "{\"x\":" + std::string(100'000, '['));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "x: invalid type: sequence, expected f64 at line 1 column 5");
}

}  // namespace
}  // namespace quill::base::json
