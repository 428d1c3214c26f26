#include "ice/stun/stun_error.hpp"

#include <stdexcept>

namespace kestrune::stun {
namespace {

const char* kind_name(StunErrorKind kind) {
    switch (kind) {
        case StunErrorKind::Malformed: return "Malformed";
        case StunErrorKind::AttributeNotFound: return "AttributeNotFound";
        case StunErrorKind::BadAttribute: return "BadAttribute";
        case StunErrorKind::IntegrityMismatch: return "IntegrityMismatch";
        case StunErrorKind::FingerprintMismatch: return "FingerprintMismatch";
        case StunErrorKind::TooLarge: return "TooLarge";
    }
    return "Unknown";
}

}  // namespace

std::string StunError::debug() const { return std::string("StunError(") + kind_name(kind) + ": " + text + ")"; }

void throw_exception_from_error(const StunError& e, const boost::source_location&) {
    throw std::runtime_error(e.text);
}

IceError to_ice_error(const StunError& e) { return IceError(IceErrorKind::Stun, WrappedError{e.text, e.debug()}); }

}  // namespace kestrune::stun
