// The UI tree on a 2,000-element simulated window: listings of the foreground window and of the desktop, a walk
// of the whole tree for a name that is not there, and the re-find of the last element a listing gave.

#include "base/async/clock.hpp"
#include "actions/element_actions.hpp"
#include "actions/ui_tree.hpp"
#include "platform/sim/ui_world.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

namespace {

namespace sim = quill::platform::sim;
namespace actions = quill::actions;

// 1 window, 20 panes, 20 groups each, 4 buttons each: 2,021 elements, 4 levels.
void build_tree() {
    sim::reset_ui_world();
    auto window = sim::ui_element(50032, u"Window", {0, 0, 1600, 900});
    int n = 0;
    for (int p = 0; p < 20; ++p) {
        auto pane = sim::ui_element(50033, u"", {0, 0, 800, 800});
        for (int g = 0; g < 20; ++g) {
            auto group = sim::ui_element(50033, u"", {0, 0, 100, 100});
            for (int b = 0; b < 4; ++b, ++n) {
                group->children.push_back(sim::ui_element(50000, u"Button " + std::u16string(1, u'a' + n % 26),
                                                          {n % 1500, n % 800, n % 1500 + 40, n % 800 + 20}));
            }
            pane->children.push_back(group);
        }
        window->children.push_back(pane);
    }
    sim::with_ui_world([&](sim::UiWorld& w) {
        w.foreground = 1;
        w.windows[1] = window;
        w.desktop->children = {window};
    });
}

void BM_ListForeground(benchmark::State& state) {
    build_tree();
    const auto query = actions::parse_ui_query("fg", "5", "", "", "50").value();
    actions::StoredUiTree tree(quill::base::async::steady_clock());
    for (auto _ : state) benchmark::DoNotOptimize(actions::list_ui_tree(tree, query));
}
BENCHMARK(BM_ListForeground);

void BM_ListDesktop(benchmark::State& state) {
    build_tree();
    const auto query = actions::parse_ui_query("all", "3", "", "", "120").value();
    actions::StoredUiTree tree(quill::base::async::steady_clock());
    for (auto _ : state) benchmark::DoNotOptimize(actions::list_ui_tree(tree, query));
}
BENCHMARK(BM_ListDesktop);

// A filter that matches nothing walks every element down to depth 6.
void BM_ListWholeTreeForNothing(benchmark::State& state) {
    build_tree();
    const auto query = actions::parse_ui_query("fg", "6", "", "no such name", "1").value();
    actions::StoredUiTree tree(quill::base::async::steady_clock());
    for (auto _ : state) benchmark::DoNotOptimize(actions::list_ui_tree(tree, query));
}
BENCHMARK(BM_ListWholeTreeForNothing);

// What an element action does before it acts: the stored element of the listing's last id, found again in the live
// tree (the deepest search of a fg, depth 5, max 50 listing).
void BM_ReFindLastListed(benchmark::State& state) {
    build_tree();
    // A clock that stands still, so the ids never expire however long the run.
    struct StillClock final : quill::base::async::Clock {
        const time_point at = std::chrono::steady_clock::now();
        time_point now() override { return at; }
        void sleep_for(duration) override {}
        bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, time_point) override { return false; }
    };
    StillClock still;
    actions::StoredUiTree tree(still);
    const auto query = actions::parse_ui_query("fg", "5", "", "", "50").value();
    const auto lines = actions::list_ui_tree(tree, query).value();
    const std::string last = "e" + std::to_string(lines.size());
    for (auto _ : state) {
        auto stored = tree.lookup(last);
        auto live = actions::resolve_element_id(still, stored.value());
        if (!live) state.SkipWithError("the last listed element was not found again");
        benchmark::DoNotOptimize(live);
    }
    state.SetLabel(last);
}
BENCHMARK(BM_ReFindLastListed);

}  // namespace
