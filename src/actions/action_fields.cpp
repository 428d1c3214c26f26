#include "actions/action_fields.hpp"

namespace quill::actions {

std::optional<double> is_json_number(const nlohmann::json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

const nlohmann::json* find_key(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string string_or_empty(const nlohmann::json& object, std::string_view key) {
    const auto* value = find_key(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace quill::actions
