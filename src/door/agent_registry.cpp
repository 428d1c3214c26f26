#include "door/agent_registry.hpp"

#include "base/json/write.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"
#include "platform/random.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace quill::door {

namespace {

constexpr std::string_view SECRET_MISMATCH = "That agent secret does not match. Use the secret from POST /agents.";

bool cursor_id_valid(std::string_view id) {
    if (id.empty() || id.size() > 32) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool fraction(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

double rounded(double v) { return std::round(v * 10000) / 10000; }

// A string as the compact writer writes it, escaped.
std::string json_value(const std::string& value) { return base::json::write_compact(nlohmann::json(value)); }

// Ids are hex digits, or letters, digits, dash and underscore: nothing to escape.
std::string quoted(const std::string& plain) { return '"' + plain + '"'; }

// A fraction in its shortest form, with ".0" when it is whole, as JSON writers print a float.
std::string json_fraction(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string clean_agent_label(std::string_view label) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < label.size() && count < MAX_LABEL_CHARACTERS;) {
        const auto step = base::utf8_decode(label, pos);
        pos += step.length;
        char32_t c = step.scalar;
        if (c == 9 || c == 10 || c == 13) c = U' ';
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        base::utf8_append(kept, c);
        ++count;
    }
    std::string out;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
    };
    for (std::size_t pos = 0; pos < kept.size();) {
        const auto step = base::utf8_decode(kept, pos);
        if (base::is_white_space(step.scalar)) {
            flush();
        } else {
            piece.append(kept, pos, step.length);
        }
        pos += step.length;
    }
    flush();
    return out.empty() ? std::string("agent") : out;
}

AgentRegistry::AgentRegistry(base::async::Clock& clock, RandomSource random)
    : clock_(clock), random_(random ? std::move(random) : RandomSource(platform::system_random)) {}

void AgentRegistry::on_agents_gone(AgentsGone hook) {
    std::lock_guard guard(mutex_);
    gone_hook_ = std::move(hook);
}

void AgentRegistry::report(std::vector<std::string> gone) {
    if (gone.empty()) return;
    AgentsGone hook;
    {
        std::lock_guard guard(mutex_);
        hook = gone_hook_;
    }
    if (hook) hook(gone);
}

std::vector<std::string> AgentRegistry::expire(std::chrono::steady_clock::time_point now) {
    std::vector<std::string> gone;
    for (const auto& [id, agent] : agents_) {
        if (now > agent.last_seen && now - agent.last_seen > AGENT_STALE_AFTER) gone.push_back(id);
    }
    for (const auto& id : gone) {
        agents_.erase(id);
        std::erase(order_, id);
    }
    if (!gone.empty()) ++change_count_;
    return gone;
}

std::optional<std::string> AgentRegistry::new_agent_token() {
    std::array<std::uint8_t, 8> bytes{};
    // Zeros that anyone could guess are no secret: a failed source gives no token.
    auto drawn = random_(bytes);
    if (!drawn) {
        base::err_line("Quillrest could not give a program's agent a secret: " + drawn.error().message());
        return std::nullopt;
    }
    std::string token = base::hex_lower(base::ByteView(bytes.data(), bytes.size()));
    if (agents_.contains(token)) token += 'b';
    return token;
}

template <class Body>
auto AgentRegistry::expire_then(Body&& body) {
    std::vector<std::string> gone;
    auto result = [&] {
        std::lock_guard guard(mutex_);
        const auto now = clock_.now();
        gone = expire(now);
        return body(now, gone);
    }();
    report(std::move(gone));
    return result;
}

AgentRegistry::Joined AgentRegistry::join_agent(std::string_view label) {
    return expire_then([&](std::chrono::steady_clock::time_point now, std::vector<std::string>&) {
        Joined joined;
        if (agents_.size() >= MAX_AGENTS) {
            joined.refusal = {409, "This desktop already has " + std::to_string(MAX_AGENTS) +
                                       " agents. Leave one before joining."};
            return joined;
        }
        auto id = new_agent_token();
        auto secret = id ? new_agent_token() : std::nullopt;
        if (!id || !secret) {
            joined.refusal = {503, "The agent could not be given a secret. Try again."};
            return joined;
        }
        JoinedAgent agent{*id, *secret, clean_agent_label(label), static_cast<std::uint8_t>(join_count_ % 8)};
        ++join_count_;
        order_.push_back(agent.id);
        agents_[agent.id] = DoorAgent{agent.secret, agent.label, now, agent.colour, {}};
        ++change_count_;
        joined.agent = std::move(agent);
        return joined;
    });
}

AgentRegistry::Refusal AgentRegistry::leave_agent(const std::string& id) {
    return expire_then([&](std::chrono::steady_clock::time_point, std::vector<std::string>& gone) -> Refusal {
        if (agents_.erase(id) == 0) return std::string(NOT_CONNECTED);
        std::erase(order_, id);
        ++change_count_;
        gone.push_back(id);
        return std::nullopt;
    });
}

AgentRegistry::Refusal AgentRegistry::check_agent_secret(const std::string& id, std::string_view secret) {
    return expire_then([&](std::chrono::steady_clock::time_point now, std::vector<std::string>&) -> Refusal {
        auto it = agents_.find(id);
        if (it == agents_.end()) return std::string(NOT_CONNECTED);
        if (it->second.secret.empty() || !base::constant_time_equal(secret, it->second.secret)) {
            return std::string(SECRET_MISMATCH);
        }
        it->second.last_seen = now;
        return std::nullopt;
    });
}

AgentRegistry::Refusal AgentRegistry::set_agent_cursor(const std::string& agent, std::string_view cursor_id,
                                                       std::string_view label, double x, double y) {
    const std::string_view id = base::trim(cursor_id);
    if (!cursor_id_valid(id)) return std::string("id is 1 to 32 letters, digits, dash, or underscore.");
    if (!fraction(x) || !fraction(y)) return std::string("x and y are from 0 to 1.");
    return expire_then([&](std::chrono::steady_clock::time_point, std::vector<std::string>&) -> Refusal {
        auto it = agents_.find(agent);
        if (it == agents_.end()) return std::string(NOT_CONNECTED);
        auto& cursors = it->second.cursors;
        const std::string key(id);
        if (!cursors.contains(key) && cursors.size() >= MAX_AGENT_CURSORS) {
            return "An agent can draw " + std::to_string(MAX_AGENT_CURSORS) + " cursors. Remove one first.";
        }
        cursors[key] = AgentCursor{key, clean_agent_label(label), x, y};
        ++change_count_;
        return std::nullopt;
    });
}

AgentRegistry::Refusal AgentRegistry::remove_agent_cursor(const std::string& agent, const std::string& cursor_id) {
    return expire_then([&](std::chrono::steady_clock::time_point, std::vector<std::string>&) -> Refusal {
        auto it = agents_.find(agent);
        if (it == agents_.end()) return std::string(NOT_CONNECTED);
        if (it->second.cursors.erase(cursor_id) == 0) return std::string("That cursor is not on this agent.");
        ++change_count_;
        return std::nullopt;
    });
}

AgentsMessage AgentRegistry::agent_cursors_message() {
    return expire_then([&](std::chrono::steady_clock::time_point, std::vector<std::string>&) {
        AgentsMessage message;
        // Written by hand, keys in sorted order: built every 8 ms per viewer, at up to 512 cursors.
        std::string text = R"({"cursors":[)";
        bool first = true;
        for (const auto& id : order_) {
            auto it = agents_.find(id);
            if (it == agents_.end()) continue;
            const std::string agent = quoted(id);
            const std::string colour = std::to_string(it->second.colour);
            for (const auto& [cursor_id, cursor] : it->second.cursors) {
                message.any_cursor = true;
                if (!first) text += ',';
                first = false;
                text += R"({"agent":)" + agent + R"(,"c":)" + colour + R"(,"id":)" + quoted(cursor_id) +
                        R"(,"label":)" + json_value(cursor.label) + R"(,"x":)" + json_fraction(rounded(cursor.x)) +
                        R"(,"y":)" + json_fraction(rounded(cursor.y)) + "}";
            }
        }
        text += R"(],"t":"agents"})";
        message.change_count = change_count_;
        message.text = std::move(text);
        return message;
    });
}

std::vector<CursorOverlay> AgentRegistry::agent_cursor_overlays() {
    return expire_then([&](std::chrono::steady_clock::time_point, std::vector<std::string>&) {
        std::vector<CursorOverlay> overlays;
        for (const auto& id : order_) {
            auto it = agents_.find(id);
            if (it == agents_.end()) continue;
            const auto& rgb = AGENT_COLOURS[it->second.colour % 8];
            const std::uint32_t pixel = std::uint32_t{rgb[2]} | (std::uint32_t{rgb[1]} << 8) |
                                        (std::uint32_t{rgb[0]} << 16) | 0xFF000000u;
            for (const auto& [cursor_id, cursor] : it->second.cursors) overlays.push_back({cursor.x, cursor.y, pixel});
        }
        return overlays;
    });
}

std::uint8_t AgentRegistry::join_count() {
    std::lock_guard guard(mutex_);
    return join_count_;
}

std::uint64_t AgentRegistry::change_count() {
    std::lock_guard guard(mutex_);
    return change_count_;
}

std::size_t AgentRegistry::agent_count() {
    std::lock_guard guard(mutex_);
    return agents_.size();
}

}  // namespace quill::door
