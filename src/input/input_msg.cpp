#include "input/input_msg.hpp"

#include "base/json/reader.hpp"

namespace quill::input {
namespace {

namespace json = base::json;

// The first read takes only "t" (a second "t", a null or a number there refuses the text, as does anything after
// the object); the second reads the fields of the kind it names, skipping every other key.
struct Tag {
    std::string t;
};

const json::Record<Tag>& tag_record() {
    static const auto r = json::record<Tag>("InputMsg", {json::required("t", &Tag::t)});
    return r;
}

template <class T>
std::optional<InputMsg> read_as(const json::Record<T>& record, std::string_view text) {
    auto read = json::read(record, text);
    if (!read) return std::nullopt;
    return InputMsg(std::move(*read));
}

template <class T>
json::Record<T> pointer_record(const char* name) {
    return json::record<T>(name, {json::required("x", &T::x), json::required("y", &T::y), json::required("b", &T::b)});
}

bool starts_as_object(std::string_view text) {
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{';
    }
    return false;
}

}  // namespace

std::optional<InputMsg> read_input_msg(std::string_view text) {
    // The reader also takes a record in its array form; an input message is only ever an object.
    if (!starts_as_object(text)) return std::nullopt;
    auto tag = json::read(tag_record(), text);
    if (!tag) return std::nullopt;
    const std::string& t = tag->t;
    if (t == "move") {
        static const auto r = json::record<Move>("Move", {json::required("x", &Move::x), json::required("y", &Move::y)});
        return read_as(r, text);
    }
    if (t == "down") {
        static const auto r = pointer_record<Down>("Down");
        return read_as(r, text);
    }
    if (t == "up") {
        static const auto r = pointer_record<Up>("Up");
        return read_as(r, text);
    }
    if (t == "wheel") {
        static const auto r = json::record<Wheel>(
            "Wheel", {json::required("x", &Wheel::x), json::required("y", &Wheel::y), json::required("dy", &Wheel::dy),
                      json::optional("dx", &Wheel::dx)});
        return read_as(r, text);
    }
    if (t == "key") {
        static const auto r =
            json::record<Key>("Key", {json::required("code", &Key::code), json::required("down", &Key::down)});
        return read_as(r, text);
    }
    if (t == "text") {
        static const auto r =
            json::record<Text>("Text", {json::optional("s", &Text::s), json::optional("del", &Text::del)});
        return read_as(r, text);
    }
    return std::nullopt;
}

}  // namespace quill::input
