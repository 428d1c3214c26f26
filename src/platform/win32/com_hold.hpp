#pragma once
// A COM interface pointer released when it goes out of scope, and the system's text for an HRESULT.

#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>

#include "platform/win32/wide.hpp"

namespace quill::platform::win32 {

template <class T>
class ComHold {
public:
    ComHold() = default;
    ComHold(const ComHold&) = delete;
    ComHold& operator=(const ComHold&) = delete;
    ComHold(ComHold&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComHold& operator=(ComHold&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~ComHold() { reset(); }
    void reset() {
        if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

private:
    T* p_ = nullptr;
};

// The system's sentence for the code, with the code itself, so that codes without a sentence still say something.
inline std::string hresult_text(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
    const std::string text = error_text(static_cast<DWORD>(hr));
    if (text.rfind("Windows error ", 0) == 0) return std::string("HRESULT ") + code;
    return text + " (" + code + ")";
}

}  // namespace quill::platform::win32
