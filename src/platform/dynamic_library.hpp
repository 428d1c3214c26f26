#pragma once
// Libraries loaded at run time.

#include "base/error.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quill::platform {

class DynamicLibrary {
public:
    virtual ~DynamicLibrary() = default;
    // The address of an exported symbol, or null.
    virtual void* symbol(const std::string& name) const = 0;
};

// The first bytes of a library file this platform loads ("MZ" on Windows, the ELF magic on the simulated desktop).
std::string_view library_file_magic();

// Loads the library at the path (or by its bare name through the system's search).
base::Result<std::unique_ptr<DynamicLibrary>> load_library(const std::filesystem::path& path);

// Loads the library at the absolute path into the process for good: its own dependencies come from the system
// folder only, and it is never freed. The system's error text when it cannot be loaded.
base::Result<void> pin_library(const std::filesystem::path& path);

}  // namespace quill::platform
