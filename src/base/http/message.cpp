#include "base/http/message.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace quill::base::http {

bool is_loopback_address(const SocketAddress& address) {
    if (address.v6) return address.ip == "::1";
    return address.ip.starts_with("127.");
}

bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
}

bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7f);
    });
}

const std::string* Headers::find(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (equals_ignoring_ascii_case(n, name)) return &v;
    }
    return nullptr;
}

std::size_t Headers::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equals_ignoring_ascii_case(f.first, name); }));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    erase(name);
    add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equals_ignoring_ascii_case(f.first, name); });
}

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

}  // namespace quill::base::http
