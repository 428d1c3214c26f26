#include "page/website_call.hpp"

#include "base/json/tree.hpp"
#include "base/json/write.hpp"
#include "webclient/website_http.hpp"

namespace quill::page {

boost::asio::awaitable<std::optional<webclient::HttpReply>> post_to_website(std::string site, std::string path,
                                                                            nlohmann::json body) {
    // GCC 12: named before the co_await, not built inside it
    auto posting = webclient::website_post_json(std::move(site), std::move(path), base::json::write_compact(body));
    auto reply = co_await std::move(posting);
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
}

std::optional<nlohmann::json> json_object(const std::string& body) {
    auto parsed = base::json::read_tree(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace quill::page
