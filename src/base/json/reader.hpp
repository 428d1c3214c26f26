#pragma once
// The strict JSON reader: one JSON text into one record, by its description (record.hpp).
//
// The object form reads keys in any order; a known key given twice, a missing required key or a value of the
// wrong type or range refuses the text; unknown keys are skipped, their values still checked for well-formedness
// at any depth without recursion. The array form gives the fields by position; a short array lets the missing
// tail take its defaults. Refusals read like "missing field `x` at line 1 column 2", with the key (or "[i]")
// whose value holds the fault in front: "button: invalid value: integer `300`, expected u8 at line 1 column 29".

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"

#include <string_view>

namespace quill::base::json {

namespace detail {
// Reads `text` into `object`, which the record describes. False with `error` filled when the text is refused.
bool read_record(const RecordSpec& record, std::string_view text, void* object, ReadError& error);
}  // namespace detail

template <class T>
ReadResult<T> read(const Record<T>& record, std::string_view text) {
    T value{};
    ReadError error;
    if (!detail::read_record(record.shape(), text, &value, error)) return error;
    return value;
}

}  // namespace quill::base::json
