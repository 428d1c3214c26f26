#include "ice/agent/connection_state.hpp"

namespace kestrune {

ConnectionState connection_state_from_code(std::uint8_t code) {
    return code > 7 ? ConnectionState::Unspecified : static_cast<ConnectionState>(code);
}

std::string_view connection_state_name(ConnectionState state) {
    switch (state) {
        case ConnectionState::New: return "New";
        case ConnectionState::Checking: return "Checking";
        case ConnectionState::Connected: return "Connected";
        case ConnectionState::Completed: return "Completed";
        case ConnectionState::Failed: return "Failed";
        case ConnectionState::Disconnected: return "Disconnected";
        case ConnectionState::Closed: return "Closed";
        case ConnectionState::Unspecified: break;
    }
    return "Unspecified";
}

}  // namespace kestrune
