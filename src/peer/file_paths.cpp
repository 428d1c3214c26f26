#include "peer/file_paths.hpp"

#include "platform/folders.hpp"
#include "platform/viewer_files.hpp"

#include "base/utf.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace quill::peer {

namespace {

bool lies_under(const std::vector<std::string>& path, const std::vector<std::string>& root) {
    return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

}  // namespace

std::vector<std::string> known_folder_roots() {
    std::vector<std::string> roots;
    for (auto which : {platform::KnownFolder::Desktop, platform::KnownFolder::Documents,
                       platform::KnownFolder::Downloads, platform::KnownFolder::Pictures}) {
        auto folder = platform::known_folder(which);
        if (!folder) continue;
        try {
            const auto u8 = folder->u8string();
            std::string text(u8.begin(), u8.end());
            if (!text.empty() && base::utf8_valid(text)) roots.push_back(std::move(text));
        } catch (...) {
            // A path that is not valid text is left out.
        }
    }
    return roots;
}

std::vector<std::string> drive_roots(std::uint32_t mask) {
    std::vector<std::string> roots;
    for (int i = 0; i < 26; ++i) {
        if ((mask >> i) & 1u) roots.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
    }
    return roots;
}

FileRoots current_file_roots() { return {known_folder_roots(), drive_roots(platform::logical_drive_mask())}; }

std::optional<std::string> resolve_allowed_path(const std::string& path, const FileRoots& roots) {
    if (path.empty() || path == "this-pc" || path.find('\0') != std::string::npos) return std::nullopt;
    if (has_parent_component(path)) return std::nullopt;

    // The roots as given and as the system resolves them: a known folder redirected through a link or to a share
    // is reached by either form.
    std::vector<std::string> all;
    all.insert(all.end(), roots.known_folders.begin(), roots.known_folders.end());
    all.insert(all.end(), roots.drives.begin(), roots.drives.end());
    std::vector<std::optional<std::string>> resolved;
    resolved.reserve(all.size());
    for (const auto& root : all) resolved.push_back(platform::final_path(root));

    // Nothing is opened before its text lies under a root and names no device.
    const auto lexical = lexical_components(path);
    if (!lexical) return std::nullopt;
    for (std::size_t i = 1; i < lexical->size(); ++i) {
        if (names_reserved_device((*lexical)[i])) return std::nullopt;
    }
    bool under = false;
    for (std::size_t i = 0; i < all.size() && !under; ++i) {
        for (const auto* form : {&all[i], resolved[i] ? &*resolved[i] : nullptr}) {
            if (form == nullptr) continue;
            auto root = lexical_components(*form);
            if (root && lies_under(*lexical, *root)) under = true;
        }
    }
    if (!under) return std::nullopt;

    auto canonical = platform::final_path(path);
    if (!canonical) return std::nullopt;
    for (const auto& root : resolved) {
        if (root && begins_with_components(*canonical, *root)) return canonical;
    }
    return std::nullopt;
}

}  // namespace quill::peer
