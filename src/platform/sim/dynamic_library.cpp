#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace quill::platform {
namespace {

class PosixLibrary final : public DynamicLibrary {
public:
    explicit PosixLibrary(void* handle) : handle_(handle) {}
    ~PosixLibrary() override { ::dlclose(handle_); }
    PosixLibrary(const PosixLibrary&) = delete;
    PosixLibrary& operator=(const PosixLibrary&) = delete;
    void* symbol(const std::string& name) const override { return ::dlsym(handle_, name.c_str()); }

private:
    void* handle_;
};

}  // namespace

std::string_view library_file_magic() { return "\x7f" "ELF"; }

base::Result<std::unique_ptr<DynamicLibrary>> load_library(const std::filesystem::path& path) {
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* why = ::dlerror();
        return base::Error(why != nullptr ? why : "the library could not be loaded");
    }
    return std::unique_ptr<DynamicLibrary>(std::make_unique<PosixLibrary>(h));
}

base::Result<void> pin_library(const std::filesystem::path& path) {
    // Linux has no system-folder-only search; RTLD_NODELETE keeps the library for the life of the process.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (h == nullptr) {
        const char* why = ::dlerror();
        return base::Error(why != nullptr ? why : "the library could not be loaded");
    }
    return {};
}

}  // namespace quill::platform
