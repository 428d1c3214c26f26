#pragma once
// Libraries loaded at run time.

#include "base/error.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace quill::platform {

class DynamicLibrary {
public:
    virtual ~DynamicLibrary() = default;
    // The address of an exported symbol, or null.
    virtual void* symbol(const std::string& name) const = 0;
};

// Loads the library at the path (or by its bare name through the system's search).
base::Result<std::unique_ptr<DynamicLibrary>> load_library(const std::filesystem::path& path);

}  // namespace quill::platform
