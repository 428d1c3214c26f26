#pragma once
// Reading a JSON text into a dynamic tree, for the few places that need a value whose shape no record fixes.

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>

namespace quill::base::json {

// Deeper nesting than this is refused ("recursion limit exceeded"), so that the tree can be walked, printed and
// freed without running out of stack.
inline constexpr std::size_t TREE_DEPTH_LIMIT = 128;

// One JSON value; with Trailing::refuse nothing but white space may follow it. The text is checked by the strict
// reader first (the same faults and positions), so the tree is only built from well-formed JSON. A key given twice
// keeps its last value.
ReadResult<nlohmann::json> read_tree(std::string_view text, Trailing trailing = Trailing::refuse);

}  // namespace quill::base::json
