#pragma once
// The JSON writers. None of them fails: text that is not UTF-8 is written with U+FFFD in place of the bad bytes.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace quill::base::json {

// No white space; object keys in ascending byte order at every level (nlohmann::json keeps them in a sorted map).
// Everything that goes to the website and to programs.
std::string write_compact(const nlohmann::json& value);

// No white space; keys in the order they were inserted. Messages whose key order is fixed ("t" first).
std::string write_compact(const nlohmann::ordered_json& value);

// Two spaces per level, "key": value, each member and element on its own line, empty arrays and objects as [] and
// {}, no line break after the last bracket; keys in the order they were inserted. The saved state file.
std::string write_pretty(const nlohmann::ordered_json& value);

}  // namespace quill::base::json
