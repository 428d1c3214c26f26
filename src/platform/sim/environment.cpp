#include "platform/environment.hpp"

#include "platform/sim/world.hpp"

#include "base/utf.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace quill::platform {

std::optional<std::string> env_var(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !base::utf8_valid(v)) return std::nullopt;
    return std::string(v);
}

base::Result<void> set_env_var(std::string_view name, const std::optional<std::string>& value) {
    const std::string n(name);
    const int set = value ? ::setenv(n.c_str(), value->c_str(), 1) : ::unsetenv(n.c_str());
    if (set != 0) return base::Error::from_errno(errno);
    return {};
}

std::vector<std::string> command_line_args() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(base::utf8_lossy(arg));
    return args;
}

std::optional<std::filesystem::path> program_path() {
    if (auto w = sim::world(); w->program_path) return w->program_path;
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

void exit_process(int code) {
    bool throws = false;
    {
        auto w = sim::world();
        throws = w->exit_throws;
    }
    if (throws) throw sim::ProcessExit{code};
    std::_Exit(code);
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace quill::platform
