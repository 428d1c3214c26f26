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
    auto spec = std::make_shared<RecordSpec>();
    spec->description = "struct " + name;
    spec->array_description = fmt::format("struct {} with {} elements", name, fields.size());
    spec->name = std::move(name);
    spec->fields = std::move(fields);
    spec->trailing = trailing;
    spec->short_array = short_array;
    return spec;
}

}  // namespace quill::base::json::detail
