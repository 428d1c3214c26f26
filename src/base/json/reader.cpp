#include "base/json/reader.hpp"

#include "base/json/parser.hpp"

namespace quill::base::json::detail {

bool read_record(const RecordSpec& record, std::string_view text, void* object, ReadError& error) {
    Parser parser(text);
    if (parser.read_top(record, object)) return true;
    error = parser.error();
    return false;
}

}  // namespace quill::base::json::detail
