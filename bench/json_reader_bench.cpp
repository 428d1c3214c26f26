// The strict reader against nlohmann::json::parse on door-sized bodies. The strict reader fills the record and
// checks every rule; the nlohmann side only builds its tree, so it is the lower bound of a tree-based reader.

#include "base/json/reader.hpp"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace json = quill::base::json;

namespace {

struct ClickBody {
    double x = 0;
    double y = 0;
    std::uint8_t button = 0;
    std::string agent;
    std::string secret;
};

struct TypeBody {
    std::string text;
    std::string agent;
    std::string secret;
};

const json::Record<ClickBody>& click_body() {
    static const auto r = json::record<ClickBody>(
        "ClickBody",
        {json::required("x", &ClickBody::x), json::required("y", &ClickBody::y),
         json::optional("button", &ClickBody::button), json::optional("agent", &ClickBody::agent),
         json::optional("secret", &ClickBody::secret)},
        json::Trailing::ignore);
    return r;
}

const json::Record<TypeBody>& type_body() {
    static const auto r = json::record<TypeBody>(
        "TypeBody",
        {json::required("text", &TypeBody::text), json::optional("agent", &TypeBody::agent),
         json::optional("secret", &TypeBody::secret)},
        json::Trailing::ignore);
    return r;
}

const std::string click_text =
    R"({"x":0.4375,"y":0.71875,"button":0,"agent":"0f3a9c2e5b7d4e1fa2c3b4d5e6f70812",)"
    R"("secret":"9b8a7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b"})";

std::string type_text() {
    std::string text;
    while (text.size() < 2048) text += "The quick brown fox jumps over the lazy dog. \\u00e9\\n";
    return R"({"text":")" + text + R"(","agent":"0f3a9c2e5b7d4e1fa2c3b4d5e6f70812","secret":"9b8a7c6d5e4f"})";
}

void strict_click(benchmark::State& state) {
    for (auto _ : state) {
        auto r = json::read(click_body(), click_text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * click_text.size()));
}
BENCHMARK(strict_click);

void nlohmann_click(benchmark::State& state) {
    for (auto _ : state) {
        auto r = nlohmann::json::parse(click_text, nullptr, false);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * click_text.size()));
}
BENCHMARK(nlohmann_click);

void strict_type_text(benchmark::State& state) {
    const std::string text = type_text();
    for (auto _ : state) {
        auto r = json::read(type_body(), text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(strict_type_text);

void nlohmann_type_text(benchmark::State& state) {
    const std::string text = type_text();
    for (auto _ : state) {
        auto r = nlohmann::json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(nlohmann_type_text);

// A refused body: the fault text is built with its position.
void strict_refused(benchmark::State& state) {
    const std::string text = R"({"x":0.5,"y":0.5,"button":300,"agent":"0f3a9c2e5b7d4e1fa2c3b4d5e6f70812"})";
    for (auto _ : state) {
        auto r = json::read(click_body(), text);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(strict_refused);

}  // namespace
