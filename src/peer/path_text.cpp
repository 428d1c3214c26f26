#include "peer/path_text.hpp"

#include "base/unicode.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace quill::peer {

namespace {

std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (i > start) out.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> lexical_components(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    const bool posix = !path.empty() && path[0] == '/' && (path.size() < 2 || (path[1] != '/' && path[1] != '\\'));
    if (starts_with_ci(text, "\\\\?\\UNC\\")) {
        text = "\\\\" + text.substr(8);
    } else if (starts_with_ci(text, "\\\\?\\")) {
        text = text.substr(4);
        if (text.size() < 2 || text[1] != ':') return std::nullopt;  // a volume or device name, never a root
    } else if (starts_with_ci(text, "\\\\.\\") || starts_with_ci(text, "\\??\\")) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    std::string_view rest;
    if (posix) {
        out.emplace_back("/");
        rest = std::string_view(text).substr(1);
    } else if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
        out.emplace_back("\\\\");
        rest = std::string_view(text).substr(2);
    } else if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])) &&
               (text.size() == 2 || text[2] == '\\')) {
        out.push_back(std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])))) + ":");
        rest = std::string_view(text).substr(2);
    } else {
        return std::nullopt;
    }
    for (auto component : split_components(rest)) {
        if (component == ".") continue;
        out.push_back(base::to_lower_full(component));
    }
    return out;
}

bool names_reserved_device(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
    std::string lower;
    for (char c : base) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    static constexpr std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
    if (std::find(plain.begin(), plain.end(), lower) != plain.end()) return true;
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
           lower[3] <= '9';
}

bool has_parent_component(std::string_view path) {
    for (auto component : split_components(path)) {
        while (!component.empty() && component.back() == ' ') component.remove_suffix(1);
        if (component.size() >= 2 && component.find_first_not_of('.') == std::string_view::npos) return true;
    }
    return false;
}

bool begins_with_components(std::string_view path, std::string_view root) {
    const auto p = split_components(path);
    const auto r = split_components(root);
    return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

}  // namespace quill::peer
