#pragma once
// A figure and its goal side by side in one benchmark's counters: the figure under its name, the goal as
// "<name>_max" or "<name>_min", and "<name>_met" (1 or 0), so `make bench` shows at a glance which are met.

#include <benchmark/benchmark.h>

#include <string>

namespace quill::bench {

inline void at_most(benchmark::State& state, const std::string& name, double value, double goal) {
    state.counters[name] = value;
    state.counters[name + "_max"] = goal;
    state.counters[name + "_met"] = value <= goal ? 1 : 0;
}

inline void at_least(benchmark::State& state, const std::string& name, double value, double goal) {
    state.counters[name] = value;
    state.counters[name + "_min"] = goal;
    state.counters[name + "_met"] = value >= goal ? 1 : 0;
}

}  // namespace quill::bench
