#include "base/error.hpp"

#include <cerrno>
#include <stdexcept>

namespace quill::base {

Error Error::from_os(std::error_code code) { return Error(code.message()); }

Error Error::from_errno(int value) { return from_os(std::error_code(value, std::system_category())); }

Error Error::with_context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).with_context(std::move(outer));
}

Error Error::with_context(std::string outer) && {
    Error wrapped(std::move(outer));
    wrapped.causes_.reserve(causes_.size() + 1);
    wrapped.causes_.push_back(std::move(message_));
    for (auto& c : causes_) wrapped.causes_.push_back(std::move(c));
    return wrapped;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

}  // namespace quill::base
