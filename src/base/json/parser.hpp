#pragma once
// The byte-level machinery behind the strict reader: one pass over the text, no recursion into values that are
// skipped, and faults that carry the position and the key path where they arose. Used by reader.cpp and tree.cpp.

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::base::json::detail {

class Parser {
public:
    explicit Parser(std::string_view text) : in_(text) {}

    // The record's object or array form, then, when the record refuses them, nothing but white space.
    bool read_top(const RecordSpec& record, void* object);
    // Any one JSON value, checked and dropped. `max_depth` bounds the nesting (0: no bound). Numbers are checked
    // against the grammar only, unless `numbers_in_range` (then one beyond the float range is refused too).
    bool skip_value(std::size_t max_depth, bool numbers_in_range = false);
    // White space, then the end of the text.
    bool expect_end();

    std::size_t position() const { return pos_; }
    // The first fault met, as it is reported.
    ReadError error() const;

private:
    struct Number {
        enum class Kind { unsigned_int, negative_int, big_int, fraction };
        Kind kind = Kind::unsigned_int;
        std::uint64_t magnitude = 0;  // unsigned_int and negative_int
        double value = 0;             // every kind
        std::string_view text;        // as written, sign included
    };

    struct Fault {
        FaultKind kind = FaultKind::syntax;
        std::string message;
        std::size_t index = 0;    // the line and column are those of the text before this byte
        bool positioned = false;  // set by the record around the fault when the fault has no place of its own
        std::vector<std::string> location;  // innermost first; "[i]" for an element
    };

    bool read_struct(const RecordSpec& record, void* object);
    bool read_fields_by_key(const RecordSpec& record, void* object);
    bool read_fields_by_position(const RecordSpec& record, void* object);
    bool read_value(const ValueSpec& shape, void* target);
    bool read_text(std::string& out, std::string_view expected);
    bool read_bool(bool& out);
    bool read_number(Number& out, std::string_view expected);
    bool read_f64(double& out);
    bool read_integer(const ValueSpec& shape, void* target);
    bool read_list(const ValueSpec& shape, void* target);
    bool read_key(std::string_view& key, std::string& storage);
    bool separator(bool& first, char close, std::string_view expected_comma);

    bool parse_number(bool positive, std::size_t start, Number* out);
    bool parse_string_body(std::string* out);
    bool parse_escape(std::string* out);
    bool parse_hex4(std::uint16_t& out);
    bool expect_ident(std::string_view rest);
    bool invalid_type(std::string_view expected);
    bool invalid_value(const Number& number, std::string_view expected);

    void skip_white_space();
    bool at_end() const { return pos_ >= in_.size(); }

    bool syntax_here(std::string_view message);
    bool syntax_next(std::string_view message);
    bool data_here(std::string message);
    bool data_unplaced(std::string message);
    void locate(std::string segment) { fault_.location.push_back(std::move(segment)); }

    std::string_view in_;
    std::size_t pos_ = 0;
    bool saw_escape_ = false;
    std::vector<char> open_;   // brackets open while a value is skipped
    std::string scratch_;      // strings read only to describe them
    Fault fault_;
};

}  // namespace quill::base::json::detail
