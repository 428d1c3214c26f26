#pragma once
// The tag a peer session's texts get on their way to the website: the viewer they belong to. A library of its
// own (it needs only base), so that the fuzz build can take it.

#include <string>

namespace quill::site {

// The tagged form of one text from a peer session: "viewer" added when it has none, keys in ascending byte order.
// A text that is not a JSON object, or nests deeper than the JSON reader's depth limit, goes on as
// {"viewer":<viewer>}.
std::string tag_viewer_text(const std::string& text, const std::string& viewer);

}  // namespace quill::site
