// The UI Automation client over IUIAutomation. The toolchain's own uiautomationclient.h lacks the client
// interfaces; scripts/win-deps supplies a newer one (and the uiautomationcore.h it needs), and this is the one file
// that defines their GUIDs, which the toolchain's libuuid lacks. Every COM object sits in a ComHold, so a failing
// step releases what the steps before it took.
#include "platform/ui_automation.hpp"

#include "platform/win32/com_hold.hpp"

// Everything that has its GUIDs in libuuid comes before <initguid.h>; only the UI Automation headers after it.
#include <windows.h>
#include <ole2.h>
#include <oleacc.h>
#include <oleauto.h>

#include <initguid.h>
#include <uiautomationclient.h>

#include <utility>

namespace quill::platform {

namespace {

using win32::ComHold;
using win32::hresult_text;

constexpr std::string_view NOT_AVAILABLE = "UI Automation is not available on this computer. Use snapshot or OCR.";

base::Error com_error(const char* what, HRESULT hr) { return base::Error(std::string(what) + ": " + hresult_text(hr)); }

// A BSTR freed when it goes out of scope.
class BstrHold {
public:
    BstrHold() = default;
    explicit BstrHold(BSTR s) : s_(s) {}
    BstrHold(const BstrHold&) = delete;
    BstrHold& operator=(const BstrHold&) = delete;
    ~BstrHold() { SysFreeString(s_); }
    BSTR* put() {
        SysFreeString(std::exchange(s_, nullptr));
        return &s_;
    }
    BSTR get() const { return s_; }

private:
    BSTR s_ = nullptr;
};

// The condition every child list is asked with, shared by the client and the nodes it made.
using TrueCondition = std::shared_ptr<ComHold<IUIAutomationCondition>>;

class Win32Node final : public UiNode {
public:
    Win32Node(ComHold<IUIAutomationElement> element, TrueCondition all) : e_(std::move(element)), all_(std::move(all)) {}

    base::Result<bool> offscreen() override {
        BOOL value = FALSE;
        const HRESULT hr = e_->get_CurrentIsOffscreen(&value);
        if (hr == E_NOTIMPL) {
            // Some clients (Wine's) answer this property only through the generic getter.
            VARIANT v;
            VariantInit(&v);
            const HRESULT generic = e_->GetCurrentPropertyValueEx(UIA_IsOffscreenPropertyId, TRUE, &v);
            const bool readable = SUCCEEDED(generic) && v.vt == VT_BOOL;
            const bool offscreen = readable && v.boolVal != VARIANT_FALSE;
            VariantClear(&v);
            if (readable) return offscreen;
        }
        if (FAILED(hr)) return com_error("IsOffscreen", hr);
        return value != FALSE;
    }
    base::Result<std::int32_t> control_type() override {
        CONTROLTYPEID value = 0;
        const HRESULT hr = e_->get_CurrentControlType(&value);
        if (FAILED(hr)) return com_error("ControlType", hr);
        return static_cast<std::int32_t>(value);
    }
    base::Result<std::u16string> name() override {
        BstrHold value;
        const HRESULT hr = e_->get_CurrentName(value.put());
        if (FAILED(hr)) return com_error("Name", hr);
        if (!value.get()) return std::u16string();
        // A BSTR carries its length; names may hold NULs and broken surrogates, which the caller replaces.
        return std::u16string(reinterpret_cast<const char16_t*>(value.get()), SysStringLen(value.get()));
    }
    base::Result<UiBounds> bounds() override {
        RECT r{};
        const HRESULT hr = e_->get_CurrentBoundingRectangle(&r);
        if (FAILED(hr)) return com_error("BoundingRectangle", hr);
        return UiBounds{r.left, r.top, r.right, r.bottom};
    }
    base::Result<std::vector<std::unique_ptr<UiNode>>> children() override {
        ComHold<IUIAutomationElementArray> found;
        const HRESULT hr = e_->FindAll(TreeScope_Children, all_->get(), found.put());
        if (FAILED(hr)) return com_error("FindAll", hr);
        std::vector<std::unique_ptr<UiNode>> out;
        if (!found) return out;
        int length = 0;
        if (FAILED(found->get_Length(&length)) || length <= 0) return out;
        out.reserve(static_cast<std::size_t>(length));
        for (int i = 0; i < length; ++i) {
            ComHold<IUIAutomationElement> child;
            if (FAILED(found->GetElement(i, child.put())) || !child) {
                out.push_back(nullptr);
                continue;
            }
            out.push_back(std::make_unique<Win32Node>(std::move(child), all_));
        }
        return out;
    }
    UiPatternResult set_value(const std::u16string& text) override {
        ComHold<IUIAutomationValuePattern> value;
        if (!pattern(UIA_ValuePatternId, IID_IUIAutomationValuePattern, value)) return UiPatternResult::missing;
        BstrHold s(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size())));
        if (!s.get()) return UiPatternResult::failed;
        return SUCCEEDED(value->SetValue(s.get())) ? UiPatternResult::done : UiPatternResult::failed;
    }
    UiPatternResult invoke() override {
        ComHold<IUIAutomationInvokePattern> invoke;
        if (!pattern(UIA_InvokePatternId, IID_IUIAutomationInvokePattern, invoke)) return UiPatternResult::missing;
        return SUCCEEDED(invoke->Invoke()) ? UiPatternResult::done : UiPatternResult::failed;
    }
    bool set_focus() override { return SUCCEEDED(e_->SetFocus()); }
    base::Result<bool> value_read_only() override {
        ComHold<IUIAutomationValuePattern> value;
        if (!pattern(UIA_ValuePatternId, IID_IUIAutomationValuePattern, value)) {
            return base::Error("The element has no value pattern.");
        }
        BOOL read_only = FALSE;
        const HRESULT hr = value->get_CurrentIsReadOnly(&read_only);
        if (FAILED(hr)) return com_error("IsReadOnly", hr);
        return read_only != FALSE;
    }
    base::Result<bool> has_text_selection() override {
        ComHold<IUIAutomationTextPattern> text;
        if (!pattern(UIA_TextPatternId, IID_IUIAutomationTextPattern, text)) {
            return base::Error("The element has no text pattern.");
        }
        ComHold<IUIAutomationTextRangeArray> ranges;
        HRESULT hr = text->GetSelection(ranges.put());
        if (FAILED(hr)) return com_error("GetSelection", hr);
        if (!ranges) return false;
        int length = 0;
        hr = ranges->get_Length(&length);
        if (FAILED(hr)) return com_error("Length", hr);
        return length > 0;
    }

private:
    // The pattern as its interface; false when the element has none or asking failed.
    template <class T>
    bool pattern(PATTERNID id, REFIID iid, ComHold<T>& out) {
        return SUCCEEDED(e_->GetCurrentPatternAs(id, iid, out.put_void())) && out;
    }

    ComHold<IUIAutomationElement> e_;
    TrueCondition all_;
};

class Win32Client final : public UiClient {
public:
    Win32Client(ComHold<IUIAutomation> automation, TrueCondition all)
        : automation_(std::move(automation)), all_(std::move(all)) {}

    base::Result<std::unique_ptr<UiNode>> desktop_root() override {
        ComHold<IUIAutomationElement> root;
        const HRESULT hr = automation_->GetRootElement(root.put());
        return node(hr, std::move(root), "GetRootElement");
    }
    base::Result<std::unique_ptr<UiNode>> element_for_window(std::uintptr_t window) override {
        ComHold<IUIAutomationElement> element;
        const HRESULT hr = automation_->ElementFromHandle(reinterpret_cast<UIA_HWND>(window), element.put());
        return node(hr, std::move(element), "ElementFromHandle");
    }
    base::Result<std::unique_ptr<UiNode>> focused_element() override {
        ComHold<IUIAutomationElement> element;
        const HRESULT hr = automation_->GetFocusedElement(element.put());
        return node(hr, std::move(element), "GetFocusedElement");
    }

private:
    base::Result<std::unique_ptr<UiNode>> node(HRESULT hr, ComHold<IUIAutomationElement> element, const char* what) {
        if (FAILED(hr)) return com_error(what, hr);
        if (!element) return base::Error(std::string(what) + " gave no element.");
        return std::unique_ptr<UiNode>(std::make_unique<Win32Node>(std::move(element), all_));
    }

    ComHold<IUIAutomation> automation_;
    TrueCondition all_;
};

}  // namespace

base::Result<std::unique_ptr<UiClient>> open_ui_client(UiApartment apartment) {
    // Joining fails harmlessly when the thread already has an apartment; it is never left.
    (void)CoInitializeEx(nullptr, apartment == UiApartment::single_threaded ? COINIT_APARTMENTTHREADED
                                                                             : COINIT_MULTITHREADED);
    ComHold<IUIAutomation> automation;
    if (FAILED(CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation,
                                automation.put_void())) ||
        !automation) {
        return base::Error(std::string(NOT_AVAILABLE));
    }
    auto all = std::make_shared<ComHold<IUIAutomationCondition>>();
    if (FAILED(automation->CreateTrueCondition(all->put())) || !*all) return base::Error(std::string(NOT_AVAILABLE));
    return std::unique_ptr<UiClient>(std::make_unique<Win32Client>(std::move(automation), std::move(all)));
}

std::optional<std::uintptr_t> foreground_window() {
    HWND window = GetForegroundWindow();
    if (!window) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(window);
}

bool system_caret_shown() {
    // The foreground thread's (thread id 0) caret; the structure's size names the version asked for.
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    return GetGUIThreadInfo(0, &info) && info.hwndCaret != nullptr;
}

}  // namespace quill::platform
