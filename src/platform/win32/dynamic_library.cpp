#include "platform/dynamic_library.hpp"

#include "platform/win32/wide.hpp"

namespace quill::platform {
namespace {

class WindowsLibrary final : public DynamicLibrary {
public:
    explicit WindowsLibrary(HMODULE module) : module_(module) {}
    ~WindowsLibrary() override { FreeLibrary(module_); }
    WindowsLibrary(const WindowsLibrary&) = delete;
    WindowsLibrary& operator=(const WindowsLibrary&) = delete;
    void* symbol(const std::string& name) const override {
        return reinterpret_cast<void*>(GetProcAddress(module_, name.c_str()));
    }

private:
    HMODULE module_;
};

}  // namespace

std::string_view library_file_magic() { return "MZ"; }

base::Result<std::unique_ptr<DynamicLibrary>> load_library(const std::filesystem::path& path) {
    HMODULE m = LoadLibraryW(path.c_str());
    if (m == nullptr) return base::Error(win32::error_text(GetLastError()));
    return std::unique_ptr<DynamicLibrary>(std::make_unique<WindowsLibrary>(m));
}

base::Result<void> pin_library(const std::filesystem::path& path) {
    // The module handle is dropped on purpose: the library stays loaded for the life of the process.
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return base::Error(win32::error_text(GetLastError()));
    return {};
}

}  // namespace quill::platform
