// The tagger of a peer session's texts on any text (the nesting included): never crashes, always writes one JSON
// object with a "viewer", keeps a "viewer" the text had, and its output is a fixed point.

#include "base/json/tree.hpp"
#include "site/viewer_tag.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string viewer = "v1";
    const std::string tagged = quill::site::tag_viewer_text(text, viewer);

    auto out = quill::base::json::read_tree(tagged);
    if (!out || !out->is_object()) std::abort();
    const auto given = out->find("viewer");
    if (given == out->end()) std::abort();

    auto in = quill::base::json::read_tree(text);
    if (in && in->is_object()) {
        // Every member is kept as it was, and a "viewer" of the text's own wins.
        if (in->contains("viewer") ? *given != (*in)["viewer"] : *given != viewer) std::abort();
        if (out->size() != in->size() + (in->contains("viewer") ? 0 : 1)) std::abort();
    } else if (*out != nlohmann::json{{"viewer", viewer}}) {
        std::abort();
    }
    if (quill::site::tag_viewer_text(tagged, viewer) != tagged) std::abort();
    return 0;
}
