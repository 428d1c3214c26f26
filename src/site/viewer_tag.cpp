#include "site/viewer_tag.hpp"

#include "base/json/tree.hpp"
#include "base/json/write.hpp"

#include <nlohmann/json.hpp>

namespace quill::site {

std::string tag_viewer_text(const std::string& text, const std::string& viewer) {
    // Through the depth-limited reader: the tree is copied and written out, both by recursion.
    auto tree = base::json::read_tree(text);
    nlohmann::json object = tree && tree->is_object() ? std::move(*tree) : nlohmann::json::object();
    if (!object.contains("viewer")) object["viewer"] = viewer;
    return base::json::write_compact(object);
}

}  // namespace quill::site
