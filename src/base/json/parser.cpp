#include "base/json/parser.hpp"

#include "base/text.hpp"
#include "base/utf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace quill::base::json {

void throw_exception_from_error(const ReadError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

namespace detail {
namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the well-formed UTF-8 sequence at s[i] (a byte of 0x80 or above), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const Utf8Step step = utf8_decode(s, i);
    return step.valid ? step.length : 0;
}

// A float as a refusal shows it: shortest round-trip digits, always with a decimal point or an exponent.
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
    return text;
}

// A string as a refusal shows it: in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

// ---- faults ----

bool Parser::syntax_here(std::string_view message) {
    fault_ = Fault{FaultKind::syntax, std::string(message), pos_, true, {}};
    return false;
}

// At the byte about to be read, as if it had been counted.
bool Parser::syntax_next(std::string_view message) {
    fault_ = Fault{FaultKind::syntax, std::string(message), std::min(in_.size(), pos_ + 1), true, {}};
    return false;
}

bool Parser::data_here(std::string message) {
    fault_ = Fault{FaultKind::data, std::move(message), pos_, true, {}};
    return false;
}

// A fault of the record as a whole (a missing or repeated field, a short array): the record places it once it
// has looked past what follows.
bool Parser::data_unplaced(std::string message) {
    fault_ = Fault{FaultKind::data, std::move(message), 0, false, {}};
    return false;
}

ReadError Parser::error() const {
    std::string text;
    for (auto it = fault_.location.rbegin(); it != fault_.location.rend(); ++it) {
        if (it != fault_.location.rbegin() && it->front() != '[') text += '.';
        text += *it;
    }
    if (!text.empty()) text += ": ";
    text += fault_.message;
    const std::size_t index = std::min(fault_.index, in_.size());
    const std::string_view before = in_.substr(0, index);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_feed = before.rfind('\n');
    const std::size_t column = last_feed == std::string_view::npos ? index : index - last_feed - 1;
    text += fmt::format(" at line {} column {}", line, column);
    return ReadError{fault_.kind, std::move(text)};
}

// ---- records ----

bool Parser::read_top(const RecordSpec& record, void* object) {
    if (!read_struct(record, object)) return false;
    if (record.trailing == Trailing::refuse) return expect_end();
    return true;
}

bool Parser::expect_end() {
    skip_white_space();
    if (!at_end()) return syntax_next(trailing_characters);
    return true;
}

bool Parser::read_struct(const RecordSpec& record, void* object) {
    skip_white_space();
    if (at_end()) return syntax_next(eof_value);
    const char c = in_[pos_];
    if (c != '{' && c != '[') return invalid_type(record.description);
    ++pos_;
    const bool by_key = c == '{';
    if (by_key ? read_fields_by_key(record, object) : read_fields_by_position(record, object)) return true;
    if (!fault_.positioned) {
        // The position of a fault of the whole record is taken after white space and the closing bracket, when
        // that is what follows.
        skip_white_space();
        if (!at_end()) {
            const char next = in_[pos_];
            if (next == (by_key ? '}' : ']')) {
                ++pos_;
            } else if (!by_key && next == ',') {
                ++pos_;
                skip_white_space();
            }
        }
        fault_.index = pos_;
        fault_.positioned = true;
    }
    return false;
}

bool Parser::read_fields_by_key(const RecordSpec& record, void* object) {
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
        skip_white_space();
        if (at_end()) return syntax_next(eof_object);
        if (in_[pos_] == '}') break;
        if (!separator(first, '}', expected_object_comma)) return false;
        if (in_[pos_] != '"') return syntax_next(key_must_be_string);
        ++pos_;
        std::string storage;
        std::string_view key;
        if (!read_key(key, storage)) return false;

        const FieldSpec* field = nullptr;
        std::size_t index = 0;
        for (; index < record.fields.size(); ++index) {
            if (record.fields[index].name == key) {
                field = &record.fields[index];
                break;
            }
        }
        // A repeated key is refused before its value is looked at.
        if (field && (seen >> index & 1U)) return data_unplaced(fmt::format("duplicate field `{}`", key));

        skip_white_space();
        if (at_end()) return syntax_next(eof_object);
        if (in_[pos_] != ':') return syntax_next(expected_colon);
        ++pos_;
        const bool ok = field ? read_value(field->value, field->member(object)) : skip_value(0);
        if (!ok) {
            locate(std::string(key));
            return false;
        }
        if (field) seen |= std::uint64_t{1} << index;
    }
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (seen >> i & 1U) continue;
        const FieldSpec& field = record.fields[i];
        if (field.required) return data_unplaced(fmt::format("missing field `{}`", field.name));
        if (field.set_default) field.set_default(object);
    }
    ++pos_;  // the closing brace
    return true;
}

bool Parser::read_fields_by_position(const RecordSpec& record, void* object) {
    bool first = true;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const FieldSpec& field = record.fields[i];
        skip_white_space();
        if (at_end()) return syntax_next(eof_list);
        const bool present = in_[pos_] != ']';
        if (present && !separator(first, ']', expected_list_comma)) return false;
        if (present) {
            if (!read_value(field.value, field.member(object))) {
                locate(fmt::format("[{}]", i));
                return false;
            }
        } else if (field.required || record.short_array == ShortArray::refuse) {
            return data_unplaced(fmt::format("invalid length {}, expected {}", i, record.array_description));
        } else if (field.set_default) {
            field.set_default(object);
        }
    }
    skip_white_space();
    if (at_end()) return syntax_next(eof_list);
    if (in_[pos_] == ']') {
        ++pos_;
        return true;
    }
    if (in_[pos_] == ',') {
        ++pos_;
        skip_white_space();
        if (!at_end() && in_[pos_] == ']') return syntax_next(trailing_comma);
    }
    return syntax_next(trailing_characters);
}

// Between the members of an object or the elements of an array: nothing before the first, else a comma that
// another member or element follows (`close` right after it is a trailing comma).
bool Parser::separator(bool& first, char close, std::string_view expected_comma) {
    if (first) {
        first = false;
        return true;
    }
    if (in_[pos_] != ',') return syntax_next(expected_comma);
    ++pos_;
    skip_white_space();
    if (at_end()) return syntax_next(eof_value);
    if (in_[pos_] == close) return syntax_next(trailing_comma);
    return true;
}

// ---- values ----

bool Parser::read_value(const ValueSpec& shape, void* target) {
    switch (shape.kind) {
        case ValueKind::text: return read_text(*static_cast<std::string*>(target), shape.expected);
        case ValueKind::boolean: return read_bool(*static_cast<bool*>(target));
        case ValueKind::f64: return read_f64(*static_cast<double*>(target));
        case ValueKind::unsigned_int:
        case ValueKind::signed_int: return read_integer(shape, target);
        case ValueKind::record: return read_struct(*shape.record, target);
        case ValueKind::list: return read_list(shape, target);
        case ValueKind::raw: {
            skip_white_space();
            const std::size_t start = pos_;
            // A kept value will be read again, so its numbers must be ones a double holds.
            if (!skip_value(0, /*numbers_in_range=*/true)) return false;
            static_cast<Raw*>(target)->text.assign(in_.substr(start, pos_ - start));
            return true;
        }
        case ValueKind::nullable:
            skip_white_space();
            if (!at_end() && in_[pos_] == 'n') {
                ++pos_;
                if (!expect_ident("ull")) return false;
                shape.disengage(target);
                return true;
            }
            return read_value(*shape.element, shape.engage(target));
    }
    return false;
}

bool Parser::read_text(std::string& out, std::string_view expected) {
    skip_white_space();
    if (at_end()) return syntax_next(eof_value);
    if (in_[pos_] != '"') return invalid_type(expected);
    ++pos_;
    out.clear();
    return parse_string_body(&out);
}

bool Parser::read_bool(bool& out) {
    skip_white_space();
    if (at_end()) return syntax_next(eof_value);
    const char c = in_[pos_];
    if (c != 't' && c != 'f') return invalid_type("a boolean");
    ++pos_;
    out = c == 't';
    return expect_ident(out ? "rue" : "alse");
}

bool Parser::read_number(Number& out, std::string_view expected) {
    skip_white_space();
    if (at_end()) return syntax_next(eof_value);
    const std::size_t start = pos_;
    if (in_[pos_] == '-') {
        ++pos_;
        return parse_number(false, start, &out);
    }
    if (is_digit(in_[pos_])) return parse_number(true, start, &out);
    return invalid_type(expected);
}

bool Parser::read_f64(double& out) {
    Number number;
    if (!read_number(number, "f64")) return false;
    out = number.value;
    return true;
}

bool Parser::read_integer(const ValueSpec& shape, void* target) {
    Number number;
    if (!read_number(number, shape.expected)) return false;
    if (number.kind == Number::Kind::fraction) {
        return data_here(fmt::format("invalid type: floating point `{}`, expected {}", float_text(number.value),
                                     shape.expected));
    }
    if (number.kind == Number::Kind::big_int) return invalid_value(number, shape.expected);
    if (shape.kind == ValueKind::unsigned_int) {
        if (number.kind == Number::Kind::negative_int || number.magnitude > shape.max_unsigned) {
            return invalid_value(number, shape.expected);
        }
        switch (shape.width) {
            case 1: *static_cast<std::uint8_t*>(target) = static_cast<std::uint8_t>(number.magnitude); break;
            case 2: *static_cast<std::uint16_t*>(target) = static_cast<std::uint16_t>(number.magnitude); break;
            case 4: *static_cast<std::uint32_t*>(target) = static_cast<std::uint32_t>(number.magnitude); break;
            default: *static_cast<std::uint64_t*>(target) = number.magnitude; break;
        }
        return true;
    }
    std::int64_t value;
    if (number.kind == Number::Kind::negative_int) {
        // The magnitude is at most 2^63 here.
        value = number.magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(number.magnitude);
    } else {
        if (number.magnitude > static_cast<std::uint64_t>(shape.max_signed)) return invalid_value(number, shape.expected);
        value = static_cast<std::int64_t>(number.magnitude);
    }
    if (value < shape.min_signed || value > shape.max_signed) return invalid_value(number, shape.expected);
    if (shape.width == 4) {
        *static_cast<std::int32_t*>(target) = static_cast<std::int32_t>(value);
    } else {
        *static_cast<std::int64_t*>(target) = value;
    }
    return true;
}

bool Parser::read_list(const ValueSpec& shape, void* target) {
    skip_white_space();
    if (at_end()) return syntax_next(eof_value);
    if (in_[pos_] != '[') return invalid_type(shape.expected);
    ++pos_;
    bool first = true;
    for (std::size_t i = 0;; ++i) {
        skip_white_space();
        if (at_end()) return syntax_next(eof_list);
        if (in_[pos_] == ']') {
            ++pos_;
            return true;
        }
        if (!separator(first, ']', expected_list_comma)) return false;
        if (!read_value(*shape.element, shape.append(target))) {
            locate(fmt::format("[{}]", i));
            return false;
        }
    }
}

// A key without escapes is looked at where it stands; one with escapes is decoded into `storage`.
bool Parser::read_key(std::string_view& key, std::string& storage) {
    const std::size_t start = pos_;
    if (!parse_string_body(nullptr)) return false;
    if (!saw_escape_) {
        key = in_.substr(start, pos_ - start - 1);
        return true;
    }
    pos_ = start;
    if (!parse_string_body(&storage)) return false;
    key = storage;
    return true;
}

bool Parser::invalid_value(const Number& number, std::string_view expected) {
    return data_here(fmt::format("invalid value: integer `{}`, expected {}", number.text, expected));
}

// Describes the value that stands where another kind was expected. A scalar is read whole (so the position is
// after it, and its own faults come first); an array or object is refused at its bracket.
bool Parser::invalid_type(std::string_view expected) {
    std::string what;
    const char c = at_end() ? '\0' : in_[pos_];
    switch (c) {
        case 'n':
            ++pos_;
            if (!expect_ident("ull")) return false;
            what = "null";
            break;
        case 't':
        case 'f':
            ++pos_;
            if (!expect_ident(c == 't' ? "rue" : "alse")) return false;
            what = c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        case '"':
            ++pos_;
            scratch_.clear();
            if (!parse_string_body(&scratch_)) return false;
            what = "string " + quoted_text(scratch_);
            break;
        case '[': what = "sequence"; break;
        case '{': what = "map"; break;
        default: {
            if (c != '-' && !is_digit(c)) return syntax_next(expected_value);
            const std::size_t start = pos_;
            if (c == '-') ++pos_;
            Number number;
            if (!parse_number(c != '-', start, &number)) return false;
            if (number.kind == Number::Kind::fraction) {
                what = fmt::format("floating point `{}`", float_text(number.value));
            } else {
                what = fmt::format("integer `{}`", number.text);
            }
        }
    }
    return data_here(fmt::format("invalid type: {}, expected {}", what, expected));
}

bool Parser::expect_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) return syntax_here(eof_value);
        if (in_[pos_++] != expected) return syntax_here(expected_ident);
    }
    return true;
}

// ---- numbers ----

// The digits after an optional minus sign (already taken). `start` is where the number began. Without `out` the
// number is only checked against the grammar, as for a skipped value.
bool Parser::parse_number(bool positive, std::size_t start, Number* out) {
    if (at_end()) return syntax_here(eof_value);
    const char lead = in_[pos_++];
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (lead == '0') {
        // Only one leading zero.
        if (!at_end() && is_digit(in_[pos_])) return syntax_next(invalid_number);
    } else if (lead >= '1' && lead <= '9') {
        magnitude = static_cast<std::uint64_t>(lead - '0');
        while (!at_end() && is_digit(in_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) magnitude = magnitude * 10 + digit;
            ++pos_;
        }
    } else {
        return syntax_here(invalid_number);
    }
    bool fraction = false;
    if (!at_end() && in_[pos_] == '.') {
        ++pos_;
        if (at_end()) return syntax_next(eof_value);
        if (!is_digit(in_[pos_])) return syntax_next(invalid_number);
        while (!at_end() && is_digit(in_[pos_])) ++pos_;
        fraction = true;
    }
    if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        ++pos_;
        if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
        if (at_end()) return syntax_here(eof_value);
        if (!is_digit(in_[pos_++])) return syntax_here(invalid_number);
        while (!at_end() && is_digit(in_[pos_])) ++pos_;
        fraction = true;
    }
    if (!out) return true;

    out->text = in_.substr(start, pos_ - start);
    out->magnitude = magnitude;
    if (!fraction && !overflow) {
        if (positive) {
            out->kind = Number::Kind::unsigned_int;
            out->value = static_cast<double>(magnitude);
            return true;
        }
        // -0 has no integer form: it is the float negative zero.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
            out->kind = Number::Kind::negative_int;
            out->value = -static_cast<double>(magnitude);
            return true;
        }
    }
    out->kind = fraction || magnitude == 0 ? Number::Kind::fraction : Number::Kind::big_int;
    const char* first = out->text.data();
    const char* last = first + out->text.size();
    auto [end, ec] = std::from_chars(first, last, out->value);
    if (ec == std::errc::result_out_of_range) {
        // Too small a number becomes zero; too large a one is refused. The number is large when its first
        // significant digit stands at or left of the decimal point, shifted by the exponent.
        std::int64_t scale = 0;  // decimal exponent of the first significant digit, roughly
        const std::string_view digits = out->text;
        const std::size_t exp_at = digits.find_first_of("eE");
        const std::string_view mantissa = digits.substr(0, exp_at);
        const std::size_t dot = mantissa.find('.');
        const std::size_t first_sig = mantissa.find_first_of("123456789");
        if (first_sig != std::string_view::npos) {
            const std::size_t int_end = dot == std::string_view::npos ? mantissa.size() : dot;
            scale = static_cast<std::int64_t>(int_end) - static_cast<std::int64_t>(first_sig);
            if (first_sig > int_end) scale += 1;
        }
        if (exp_at != std::string_view::npos) {
            std::string_view e = digits.substr(exp_at + 1);
            const bool negative = !e.empty() && e.front() == '-';
            if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
            std::int64_t exponent = 0;
            for (char d : e) exponent = std::min<std::int64_t>(exponent * 10 + (d - '0'), 1'000'000'000);
            scale += negative ? -exponent : exponent;
        }
        if (scale > 0) return syntax_here(number_out_of_range);
        out->value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || end != last || !std::isfinite(out->value)) {
        return syntax_here(number_out_of_range);
    }
    return true;
}

// ---- strings ----

// The rest of a string after its opening quote, up to and including the closing quote. Without `out` the string
// is only checked. Sets saw_escape_.
bool Parser::parse_string_body(std::string* out) {
    saw_escape_ = false;
    for (;;) {
        const std::size_t start = pos_;
        unsigned char c = 0;
        while (pos_ < in_.size()) {
            c = static_cast<unsigned char>(in_[pos_]);
            if (c < 0x80) {
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
                continue;
            }
            const std::size_t length = utf8_sequence_length(in_, pos_);
            if (length == 0) return syntax_next(invalid_code_point);
            pos_ += length;
        }
        if (out) out->append(in_.data() + start, pos_ - start);
        if (at_end()) return syntax_here(eof_string);
        ++pos_;
        if (c == '"') return true;
        if (c != '\\') return syntax_here(control_character);
        saw_escape_ = true;
        if (!parse_escape(out)) return false;
    }
}

bool Parser::parse_escape(std::string* out) {
    if (at_end()) return syntax_here(eof_string);
    const char c = in_[pos_++];
    char plain;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            std::uint16_t first;
            if (!parse_hex4(first)) return false;
            std::uint32_t cp = first;
            if (first >= 0xDC00 && first <= 0xDFFF) return syntax_here(lone_surrogate);
            if (first >= 0xD800 && first <= 0xDBFF) {
                // A leading surrogate needs its trailing half in the next escape.
                if (at_end()) return syntax_here(eof_string);
                if (in_[pos_++] != '\\') return syntax_here(end_of_hex_escape);
                if (at_end()) return syntax_here(eof_string);
                if (in_[pos_++] != 'u') return syntax_here(end_of_hex_escape);
                std::uint16_t second;
                if (!parse_hex4(second)) return false;
                if (second < 0xDC00 || second > 0xDFFF) return syntax_here(lone_surrogate);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00u);
            }
            if (out) utf8_append(*out, static_cast<char32_t>(cp));
            return true;
        }
        default: return syntax_here(invalid_escape);
    }
    if (out) out->push_back(plain);
    return true;
}

bool Parser::parse_hex4(std::uint16_t& out) {
    if (in_.size() - pos_ < 4) {
        pos_ = in_.size();
        return syntax_here(eof_string);
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit_value(in_[pos_++]);
        if (digit < 0) return syntax_here(invalid_escape);
        value = value << 4 | static_cast<unsigned>(digit);
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

// ---- skipping ----

void Parser::skip_white_space() {
    while (pos_ < in_.size()) {
        const char c = in_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
        ++pos_;
    }
}

// Reads past one value with an explicit stack of the open brackets, so that depth costs memory, not call stack.
// `enclosing` holds the innermost open bracket while a scalar is read, sparing a push and a pop per element.
bool Parser::skip_value(std::size_t max_depth, bool numbers_in_range) {
    open_.clear();
    char enclosing = 0;
    for (;;) {
        skip_white_space();
        if (at_end()) return syntax_next(eof_value);
        const char c = in_[pos_];
        char frame = 0;
        switch (c) {
            case 'n': ++pos_; if (!expect_ident("ull")) return false; break;
            case 't': ++pos_; if (!expect_ident("rue")) return false; break;
            case 'f': ++pos_; if (!expect_ident("alse")) return false; break;
            case '"': ++pos_; if (!parse_string_body(nullptr)) return false; break;
            case '[':
            case '{':
                if (enclosing) open_.push_back(enclosing);
                enclosing = 0;
                if (max_depth != 0 && open_.size() + 1 > max_depth) return syntax_next(recursion_limit);
                ++pos_;
                frame = c;
                break;
            default: {
                if (c != '-' && !is_digit(c)) return syntax_next(expected_value);
                const std::size_t start = pos_;
                if (c == '-') ++pos_;
                Number number;
                if (!parse_number(c != '-', start, numbers_in_range ? &number : nullptr)) return false;
            }
        }
        bool accept_comma = false;
        if (frame == 0) {
            if (enclosing) {
                frame = enclosing;
                enclosing = 0;
            } else if (!open_.empty()) {
                frame = open_.back();
                open_.pop_back();
            } else {
                return true;
            }
            accept_comma = true;
        }
        // After a value (or a bracket just opened): a comma, or closing brackets.
        for (;;) {
            skip_white_space();
            if (at_end()) return syntax_next(frame == '[' ? eof_list : eof_object);
            const char next = in_[pos_];
            if (next == ',' && accept_comma) {
                ++pos_;
                break;
            }
            const bool closes = (next == ']' && frame == '[') || (next == '}' && frame == '{');
            if (!closes) {
                if (accept_comma) return syntax_next(frame == '[' ? expected_list_comma : expected_object_comma);
                break;
            }
            ++pos_;
            if (open_.empty()) return true;
            frame = open_.back();
            open_.pop_back();
            accept_comma = true;
        }
        if (frame == '{') {
            skip_white_space();
            if (at_end()) return syntax_next(eof_object);
            if (in_[pos_] != '"') return syntax_next(key_must_be_string);
            ++pos_;
            if (!parse_string_body(nullptr)) return false;
            skip_white_space();
            if (at_end()) return syntax_next(eof_object);
            if (in_[pos_] != ':') return syntax_next(expected_colon);
            ++pos_;
        }
        enclosing = frame;
    }
}

}  // namespace detail
}  // namespace quill::base::json
