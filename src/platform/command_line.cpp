#include "platform/process.hpp"

namespace quill::platform {

// The rules of CommandLineToArgvW and the C runtime: backslashes are literal unless they precede a quote, so a run
// of them before a quote (or before the closing quote we add) is doubled.
std::string quote_command_line_arg(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string build_command_line(const std::string& program, const std::vector<std::string>& args) {
    std::string line = quote_command_line_arg(program);
    for (const auto& a : args) {
        line.push_back(' ');
        line += quote_command_line_arg(a);
    }
    return line;
}

}  // namespace quill::platform
