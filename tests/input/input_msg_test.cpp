// The viewer's input texts read strictly, and the key-name table.

#include "input/input_msg.hpp"
#include "input/key_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::input {
namespace {

std::string describe(const std::optional<InputMsg>& msg) {
    if (!msg) return "none";
    struct Show {
        std::string operator()(const Move& m) const { return "move " + num(m.x) + " " + num(m.y); }
        std::string operator()(const Down& m) const { return "down " + num(m.x) + " " + num(m.y) + " b" + std::to_string(m.b); }
        std::string operator()(const Up& m) const { return "up " + num(m.x) + " " + num(m.y) + " b" + std::to_string(m.b); }
        std::string operator()(const Wheel& m) const {
            return "wheel " + num(m.x) + " " + num(m.y) + " dy" + num(m.dy) + " dx" + num(m.dx);
        }
        std::string operator()(const Key& m) const { return "key " + m.code + (m.down ? " down" : " up"); }
        std::string operator()(const Text& m) const { return "text '" + m.s + "' del" + std::to_string(m.del); }
        static std::string num(double v) {
            std::string s = std::to_string(v);
            while (s.size() > 1 && s.back() == '0') s.pop_back();
            if (s.back() == '.') s.pop_back();
            return s;
        }
    };
    return std::visit(Show{}, *msg);
}

TEST(InputMessages, ReadStrictlyByTheRulesOfTheTextForm) {
    struct Case {
        std::string text;
        std::string read;
    };
    const std::vector<Case> cases = {
        {R"({"t":"move","x":0.5,"y":0.5})", "move 0.5 0.5"},
        {R"({"x":0.5,"t":"move","y":0.5})", "move 0.5 0.5"},
        {R"( {"t":"move","x":1,"y":0} )", "move 1 0"},
        {R"({"t":"move","x":-3,"y":7.5})", "move -3 7.5"},  // clamped later, by the injector
        {R"({"t":"move","x":"0.5","y":0.5})", "none"},
        {R"({"t":"move","x":0.5})", "none"},
        {R"({"t":"move","x":null,"y":0.5})", "none"},
        {R"({"t":"move","x":0.5,"y":0.5,"b":"anything","id":[1,{"a":null}]})", "move 0.5 0.5"},
        {R"({"t":"down","x":0.1,"y":0.2,"b":2,"extra":true})", "down 0.1 0.2 b2"},
        {R"({"t":"up","x":0.1,"y":0.2,"b":255})", "up 0.1 0.2 b255"},
        {R"({"t":"down","x":0.1,"y":0.2,"b":256})", "none"},
        {R"({"t":"down","x":0.1,"y":0.2,"b":-1})", "none"},
        {R"({"t":"down","x":0.1,"y":0.2,"b":1.0})", "none"},
        {R"({"t":"down","x":0.1,"y":0.2})", "none"},
        {R"({"t":"wheel","x":0.5,"y":0.5,"dy":-1})", "wheel 0.5 0.5 dy-1 dx0"},
        {R"({"t":"wheel","x":0.5,"y":0.5,"dy":1,"dx":0.25})", "wheel 0.5 0.5 dy1 dx0.25"},
        {R"({"t":"wheel","x":0.5,"y":0.5})", "none"},
        {R"({"t":"wheel","x":0.5,"y":0.5,"dy":1,"dx":null})", "none"},
        {R"({"t":"key","code":"KeyA","down":true})", "key KeyA down"},
        {R"({"t":"key","code":"Enter","down":false})", "key Enter up"},
        {R"({"t":"key","code":"KeyA","down":1})", "none"},
        {R"({"t":"key","code":5,"down":true})", "none"},
        {R"({"t":"text"})", "text '' del0"},
        {R"({"t":"text","del":3})", "text '' del3"},
        {R"({"t":"text","s":"h\u00e9\n","del":4294967295})", "text 'h\xC3\xA9\n' del4294967295"},
        {R"({"t":"text","del":4294967296})", "none"},
        {R"({"t":"text","del":2.5})", "none"},
        {R"({"t":"text","s":null})", "none"},
        {R"({"t":"Move","x":0.5,"y":0.5})", "none"},
        {R"({"t":"click","x":0.5,"y":0.5})", "none"},
        {R"({"x":0.5,"y":0.5})", "none"},
        {R"({"t":"move","t":"move","x":0.5,"y":0.5})", "none"},
        {R"({"t":"move","x":0.5,"x":0.6,"y":0.5})", "none"},
        {R"({"t":null})", "none"},
        {R"({"t":"move","x":0.5,"y":0.5} x)", "none"},
        {R"({"t":"move","x":0.5,"y":0.5}{})", "none"},
        {R"(["text"])", "none"},
        {R"("text")", "none"},
        {"", "none"},
        {R"({"t":"move","x":0.5,"y":0.5)", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(read_input_msg(c.text)), c.read) << c.text;
}

TEST(KeyNames, MapNamesToVirtualKeysWithTheirExtendedFlag) {
    struct Case {
        std::string name;
        std::optional<KeyCode> code;
    };
    const std::vector<Case> cases = {
        {"KeyA", KeyCode{0x41, false}},
        {"KeyZ", KeyCode{0x5A, false}},
        {"Keyz", std::nullopt},
        {"KeyAA", std::nullopt},
        {"Key", std::nullopt},
        {"Digit0", KeyCode{0x30, false}},
        {"Digit7", KeyCode{0x37, false}},
        {"Digit10", std::nullopt},
        {"DigitA", std::nullopt},
        {"F1", KeyCode{0x70, false}},
        {"F24", KeyCode{0x87, false}},
        {"F007", KeyCode{0x76, false}},
        {"F+12", KeyCode{0x7B, false}},
        {"F25", std::nullopt},
        {"F0", std::nullopt},
        {"F", std::nullopt},
        {"F-1", std::nullopt},
        {"F+", std::nullopt},
        {"F++1", std::nullopt},
        {"F65536", std::nullopt},
        {"F1a", std::nullopt},
        {"Enter", KeyCode{0x0D, false}},
        {"NumpadEnter", KeyCode{0x0D, true}},
        {"enter", std::nullopt},
        {"ControlRight", KeyCode{0xA3, true}},
        {"AltRight", KeyCode{0xA5, true}},
        {"ControlLeft", KeyCode{0xA2, false}},
        {"MetaLeft", KeyCode{0x5B, false}},
        {"MetaRight", KeyCode{0x5C, false}},
        {"ArrowLeft", KeyCode{0x25, true}},
        {"Delete", KeyCode{0x2E, true}},
        {"Backquote", KeyCode{0xC0, false}},
        {"BracketRight", KeyCode{0xDD, false}},
        {"Numpad1", std::nullopt},
        {"CapsLock", std::nullopt},
        {"PrintScreen", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_code_for_name(c.name), c.code) << c.name;
}

}  // namespace
}  // namespace quill::input
