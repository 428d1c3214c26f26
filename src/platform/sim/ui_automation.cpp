#include "platform/sim/ui_world.hpp"

namespace quill::platform::sim {

namespace {

std::mutex& ui_world_mutex() {
    static std::mutex m;
    return m;
}
UiWorld& ui_world() {
    static UiWorld w;
    return w;
}

// Counts the read and runs the test's hook, outside the lock, before the element is looked at.
void note_read() {
    std::function<void()> hook;
    {
        std::lock_guard guard(ui_world_mutex());
        ++ui_world().reads;
        hook = ui_world().on_read;
    }
    if (hook) hook();
}

base::Error unreadable() { return base::Error("The element could not be read."); }

class SimNode final : public UiNode {
public:
    explicit SimNode(std::shared_ptr<SimUiElement> e) : e_(std::move(e)) {}

    base::Result<bool> offscreen() override {
        return read([](SimUiElement& e) -> base::Result<bool> { return e.offscreen; });
    }
    base::Result<std::int32_t> control_type() override {
        return read([](SimUiElement& e) -> base::Result<std::int32_t> { return e.control_type; });
    }
    base::Result<std::u16string> name() override {
        return read([](SimUiElement& e) -> base::Result<std::u16string> { return e.name; });
    }
    base::Result<UiBounds> bounds() override {
        return read([](SimUiElement& e) -> base::Result<UiBounds> { return e.bounds; });
    }
    base::Result<std::vector<std::unique_ptr<UiNode>>> children() override {
        return read([](SimUiElement& e) -> base::Result<std::vector<std::unique_ptr<UiNode>>> {
            std::vector<std::unique_ptr<UiNode>> out;
            for (const auto& c : e.children) out.push_back(std::make_unique<SimNode>(c));
            return out;
        });
    }
    UiPatternResult set_value(const std::u16string& text) override {
        std::lock_guard guard(ui_world_mutex());
        if (!e_->value_settable) return UiPatternResult::missing;
        if (!*e_->value_settable) return UiPatternResult::failed;
        e_->value = text;
        return UiPatternResult::done;
    }
    UiPatternResult invoke() override {
        std::lock_guard guard(ui_world_mutex());
        if (!e_->invoke_works) return UiPatternResult::missing;
        if (!*e_->invoke_works) return UiPatternResult::failed;
        ++e_->invoked;
        return UiPatternResult::done;
    }
    bool set_focus() override {
        std::lock_guard guard(ui_world_mutex());
        if (e_->unreadable) return false;
        e_->focused = true;
        return true;
    }

    base::Result<bool> value_read_only() override {
        std::lock_guard guard(ui_world_mutex());
        if (!e_->value_settable || e_->value_unreadable) return unreadable();
        return e_->read_only;
    }
    base::Result<bool> has_text_selection() override {
        std::lock_guard guard(ui_world_mutex());
        if (!e_->text_selection) return unreadable();
        return *e_->text_selection;
    }

private:
    template <class F>
    auto read(F f) -> decltype(f(std::declval<SimUiElement&>())) {
        note_read();
        std::lock_guard guard(ui_world_mutex());
        if (e_->unreadable) return unreadable();
        return f(*e_);
    }
    std::shared_ptr<SimUiElement> e_;
};

class SimClient final : public UiClient {
public:
    base::Result<std::unique_ptr<UiNode>> desktop_root() override {
        std::lock_guard guard(ui_world_mutex());
        return std::unique_ptr<UiNode>(std::make_unique<SimNode>(ui_world().desktop));
    }
    base::Result<std::unique_ptr<UiNode>> element_for_window(std::uintptr_t window) override {
        std::lock_guard guard(ui_world_mutex());
        auto it = ui_world().windows.find(window);
        if (it == ui_world().windows.end()) return base::Error("No element for that window.");
        return std::unique_ptr<UiNode>(std::make_unique<SimNode>(it->second));
    }
    base::Result<std::unique_ptr<UiNode>> focused_element() override {
        std::lock_guard guard(ui_world_mutex());
        if (!ui_world().focused) return base::Error("Nothing has the focus.");
        return std::unique_ptr<UiNode>(std::make_unique<SimNode>(ui_world().focused));
    }
};

}  // namespace

void with_ui_world(const std::function<void(UiWorld&)>& f) {
    std::lock_guard guard(ui_world_mutex());
    f(ui_world());
}

std::shared_ptr<SimUiElement> ui_element(std::int32_t type, std::u16string name, UiBounds bounds) {
    auto e = std::make_shared<SimUiElement>();
    e->control_type = type;
    e->name = std::move(name);
    e->bounds = bounds;
    return e;
}

void reset_ui_world() {
    std::lock_guard guard(ui_world_mutex());
    ui_world() = UiWorld{};
}

}  // namespace quill::platform::sim

namespace quill::platform {

base::Result<std::unique_ptr<UiClient>> open_ui_client(UiApartment) {
    bool available = false;
    sim::with_ui_world([&](sim::UiWorld& w) { available = w.available; });
    if (!available) return base::Error("UI Automation is not available on this computer. Use snapshot or OCR.");
    return std::unique_ptr<UiClient>(std::make_unique<sim::SimClient>());
}

std::optional<std::uintptr_t> foreground_window() {
    std::optional<std::uintptr_t> out;
    sim::with_ui_world([&](sim::UiWorld& w) { out = w.foreground; });
    return out;
}

bool system_caret_shown() {
    bool shown = false;
    sim::with_ui_world([&](sim::UiWorld& w) { shown = w.system_caret; });
    return shown;
}

}  // namespace quill::platform
