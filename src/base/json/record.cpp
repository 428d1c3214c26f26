#include "base/json/record.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace quill::base::json::detail {

std::shared_ptr<const RecordSpec> make_record_spec(std::string name, std::vector<FieldSpec> fields,
                                                   Trailing trailing, ShortArray short_array) {
    // The reader keeps the fields it has seen in one 64-bit mask.
    if (fields.size() > 64) {
        std::fprintf(stderr, "record %s has more than 64 fields\n", name.c_str());
        std::abort();
    }
    auto shape = std::make_shared<RecordSpec>();
    shape->description = "struct " + name;
    shape->array_description = fmt::format("struct {} with {} elements", name, fields.size());
    shape->name = std::move(name);
    shape->fields = std::move(fields);
    shape->trailing = trailing;
    shape->short_array = short_array;
    return shape;
}

}  // namespace quill::base::json::detail
