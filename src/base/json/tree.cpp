#include "base/json/tree.hpp"

#include "base/json/parser.hpp"

#include <nlohmann/json.hpp>

namespace quill::base::json {

// nlohmann::json converts from almost anything, so the result is made explicitly.
using TreeResult = ReadResult<nlohmann::json>;

ReadResult<nlohmann::json> read_tree(std::string_view text, Trailing trailing) {
    detail::Parser parser(text);
    // Numbers are range-checked here: the tree holds their values.
    if (!parser.skip_value(TREE_DEPTH_LIMIT, /*numbers_in_range=*/true)) {
        return TreeResult(boost::system::in_place_error, parser.error());
    }
    const std::size_t end = parser.position();
    if (trailing == Trailing::refuse && !parser.expect_end()) {
        return TreeResult(boost::system::in_place_error, parser.error());
    }
    auto tree = nlohmann::json::parse(text.substr(0, end), nullptr, /*allow_exceptions=*/false);
    if (tree.is_discarded()) {
        return TreeResult(boost::system::in_place_error,
                          ReadError{FaultKind::syntax, "the JSON text could not be read"});
    }
    return TreeResult(boost::system::in_place_value, std::move(tree));
}

}  // namespace quill::base::json
