#include "base/http/router.hpp"

#include "base/utf.hpp"

#include <algorithm>

namespace quill::base::http {

using boost::asio::awaitable;

void Router::add(std::string method, std::string path, Handler handler) {
    paths_[std::move(path)].routes.push_back(Route{std::move(method), std::move(handler), {}, {}, {}});
}

void Router::add(std::string method, std::string path, Handler handler, BodyCheck check) {
    paths_[std::move(path)].routes.push_back(Route{std::move(method), std::move(handler), {}, {}, std::move(check)});
}

void Router::add(std::string method, std::string path, PlainHandler handler) {
    add(std::move(method), std::move(path),
        Handler([h = std::move(handler)](Request& request) -> awaitable<Response> { co_return h(request); }));
}

void Router::add_websocket(std::string path, WebSocketHandler handler, UpgradeCheck check) {
    paths_[std::move(path)].routes.push_back(Route{"GET", {}, std::move(handler), std::move(check), {}});
}

void Router::add_guard(Guard guard, GuardScope scope) { guards_.push_back(GuardEntry{std::move(guard), scope}); }

std::string Router::allowed_methods(std::string_view path) const {
    auto it = paths_.find(path);
    if (it == paths_.end()) return {};
    std::vector<std::string_view> methods;
    auto append = [&](std::string_view m) {
        if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
    };
    bool has_head = std::find_if(it->second.routes.begin(), it->second.routes.end(),
                            [](const Route& r) { return r.method == "HEAD"; }) != it->second.routes.end();
    for (const auto& r : it->second.routes) {
        append(r.method);
        if (r.method == "GET" && !has_head) append("HEAD");
    }
    std::string allow;
    for (auto m : methods) {
        if (!allow.empty()) allow += ',';
        allow += m;
    }
    return allow;
}

const Router::Route* Router::find_route(const Path& path, std::string_view method) const {
    for (const auto& r : path.routes) {
        if (r.method == method) return &r;
    }
    if (method == "HEAD") return find_route(path, "GET");
    return nullptr;
}

awaitable<Response> Router::handle(Request& request, const BodyReader& read_body) const {
    auto it = paths_.find(request.path);
    const Path* path = it == paths_.end() ? nullptr : &it->second;
    Response response = co_await run_guards(0, path, request, read_body);
    // Every answer to a method the path does not serve names the ones it does, a guard's own answer included.
    if (path != nullptr && find_route(*path, request.method) == nullptr) {
        response.headers.set("allow", allowed_methods(request.path));
    }
    co_return response;
}

awaitable<Response> Router::run_guards(std::size_t index, const Path* path, Request& request,
                                       const BodyReader& read_body) const {
    while (index < guards_.size() && guards_[index].scope == GuardScope::routes && path == nullptr) ++index;
    if (index == guards_.size()) co_return co_await run_route(path, request, read_body);
    Next next = [this, index, path, &read_body](Request& r) { return run_guards(index + 1, path, r, read_body); };
    co_return co_await guards_[index].guard(request, next);
}

awaitable<Response> Router::run_route(const Path* path, Request& request, const BodyReader& read_body) const {
    if (path == nullptr) co_return Response::empty(404);
    const Route* route = find_route(*path, request.method);
    if (route == nullptr) co_return Response::empty(405);

    if (route->websocket) {
        if (!request.websocket_upgrade || request.method != "GET") {
            co_return Response::with_body(400, "text/plain; charset=utf-8", "This address takes a WebSocket upgrade.");
        }
        if (route->check) {
            if (auto refusal = route->check(request)) co_return std::move(*refusal);
        }
        Response accept = Response::empty(101);
        accept.upgrade = std::make_shared<WebSocketUpgrade>(WebSocketUpgrade{route->websocket});
        co_return accept;
    }

    if (route->body_check) {
        if (auto refused = route->body_check(request)) co_return std::move(*refused);
    }
    auto refusal = co_await read_body(request);
    if (refusal) co_return std::move(*refusal);
    if (text_bodies_ && !utf8_valid(request.body)) {
        co_return Response::with_body(400, "text/plain; charset=utf-8", "The request body is not UTF-8.");
    }
    co_return co_await route->handler(request);
}

}  // namespace quill::base::http
