#include "app/session_args.hpp"

#include <string_view>

namespace quill::app {
namespace {

constexpr std::string_view PIPE_PREFIX = R"(\\.\pipe\quillrest-session-)";

// Unsigned 32-bit decimal with one optional leading "+".
std::optional<std::uint32_t> parse_session(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<SessionArgs> parse_session_args(const std::vector<std::string>& args) {
    std::optional<std::string> pipe;
    // A plain pair rather than an optional: GCC's optimiser warns falsely about an optional integer here.
    bool session_valid = false;
    std::uint32_t session = 0;
    // The first argument is the program path; the last occurrence of each option counts.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--session-pipe") {
            if (i + 1 < args.size()) {
                pipe = args[i + 1];
                ++i;
            } else {
                pipe.reset();
            }
        } else if (args[i] == "--session-capture") {
            if (i + 1 >= args.size()) {
                session_valid = false;
                break;
            }
            auto parsed = parse_session(args[i + 1]);
            session_valid = parsed.has_value();
            session = parsed.value_or(0);
            ++i;
        }
    }
    if (!pipe || pipe->size() < PIPE_PREFIX.size() || !pipe->starts_with(PIPE_PREFIX) || !session_valid) {
        return std::nullopt;
    }
    return SessionArgs{session, *pipe};
}

}  // namespace quill::app
