#include "base/error.hpp"

#include <cerrno>
#include <stdexcept>

namespace quill::base {

namespace {

ErrorKind kind_of(std::error_code code) {
    const std::error_condition condition = code.default_error_condition();
    if (condition == std::errc::timed_out) return ErrorKind::timeout;
    if (condition == std::errc::connection_refused || condition == std::errc::permission_denied ||
        condition == std::errc::operation_not_permitted)
        return ErrorKind::refused;
    if (condition == std::errc::no_such_file_or_directory) return ErrorKind::not_found;
    if (condition == std::errc::device_or_resource_busy || condition == std::errc::address_in_use) return ErrorKind::busy;
    if (condition == std::errc::file_too_large || condition == std::errc::message_size) return ErrorKind::too_large;
    if (condition == std::errc::invalid_argument) return ErrorKind::invalid;
    return ErrorKind::io;
}

}  // namespace

Error Error::from_os(std::error_code code) { return Error(kind_of(code), code.message()); }

Error Error::from_errno(int value) { return from_os(std::error_code(value, std::system_category())); }

Error Error::with_context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).with_context(std::move(outer));
}

Error Error::with_context(std::string outer) && {
    Error wrapped(kind_, std::move(outer));
    wrapped.causes_.reserve(causes_.size() + 1);
    wrapped.causes_.push_back(std::move(message_));
    for (auto& c : causes_) wrapped.causes_.push_back(std::move(c));
    return wrapped;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message());
}

}  // namespace quill::base
