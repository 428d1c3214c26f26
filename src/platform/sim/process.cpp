#include "platform/process.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

base::Result<int> run_process(const std::string& program, const std::vector<std::string>& args) {
    sim::ProcessRun run{program, args};
    std::function<std::optional<int>(const sim::ProcessRun&)> handler;
    {
        auto w = sim::world();
        w->processes.push_back(run);
        handler = w->process_handler;
    }
    std::optional<int> code = handler ? handler(run) : std::nullopt;
    if (!code) return base::Error("The system cannot find the file specified.");
    return *code;
}

base::Result<void> start_program(const std::filesystem::path& program) {
    auto w = sim::world();
    if (w->start_fails || !std::filesystem::exists(program))
        return base::Error("The system cannot find the file specified.");
    w->started_programs.push_back(program);
    return {};
}

}  // namespace quill::platform
