#pragma once
// How this copy of the program runs: the installed program, or a test copy that two environment variables switch
// on (its own folder for saved files, its own page port, and the website loop, router ports, update checks, the
// browser and the tray left off).

#include "base/error.hpp"
#include "base/set_once.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quill::state {

inline constexpr std::uint16_t NORMAL_PAGE_PORT = 18740;

struct TestCopy {
    std::optional<std::filesystem::path> config_dir;
    std::uint16_t page_port = NORMAL_PAGE_PORT;
    bool test_copy = false;
    bool router_ports = true;
    bool website_loop = true;
    bool update_checks = true;
    bool open_page = true;
    bool tray = true;
};

// Reads QUILLREST_TEST_PORT and QUILLREST_CONFIG_DIR. An error carries the sentence to show.
base::Result<TestCopy> check_test_copy_env();

// Set once by the main run right after check_test_copy_env; readers take the normal values while it is unset.
inline base::SetOnce<TestCopy> TEST_COPY;

// The settings in force: TEST_COPY, or the normal values while it is unset.
TestCopy current_test_copy();

}  // namespace quill::state
