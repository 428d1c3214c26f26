#pragma once
// The JSON POST the website-account routes make: one compact object with sorted keys, sent without any lock held.

#include "base/error.hpp"
#include "webclient/http_reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quill::page {

// The website's reply, or none when no complete reply came (the error itself is of no use to the page).
boost::asio::awaitable<std::optional<webclient::HttpReply>> post_to_website(std::string site, std::string path,
                                                                            nlohmann::json body);

// The reply body as a JSON object, or none when it is not one (or nests past the JSON reader's depth limit).
std::optional<nlohmann::json> json_object(const std::string& body);

// The string at `key` of an object, or none when it is absent or not a string.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);

}  // namespace quill::page
