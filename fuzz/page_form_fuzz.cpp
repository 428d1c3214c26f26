// The local page's form reader on any body: never crashes, always gives UTF-8, and the field it finds is stable
// when the body is read again.

#include "base/utf.hpp"
#include "page/form_field.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (std::string_view name : {"k", "email", "password", "agent", ""}) {
        const std::string value = quill::page::form_field(body, name);
        if (!quill::base::utf8_valid(value)) std::abort();
        if (value.size() > body.size() * 3) std::abort();
        if (quill::page::form_field(body, name) != value) std::abort();
    }
    return 0;
}
