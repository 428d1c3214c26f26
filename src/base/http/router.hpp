#pragma once
// The route table of an HTTP server: handlers by method and path, guards (middleware) around them, and the
// framework's own answers (404, 405 with Allow, 413, 400). The local page and the program door each build one.

#include "base/http/message.hpp"
#include "base/http/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::base::http {

// A handler gets the whole request, body included.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using PlainHandler = std::function<Response(Request&)>;

// The rest of the chain after a guard. Calling it reads the body (so a guard that does not call it refuses
// before a byte of the body is read) and runs the route, or gives the framework's 404, 405, 413 or 400.
using Next = std::function<boost::asio::awaitable<Response>(Request&)>;
// A guard sees the request's head and source address; it answers itself or returns what next gives, changed
// as it likes.
using Guard = std::function<boost::asio::awaitable<Response>(Request&, const Next&)>;

// Runs once the connection is upgraded; the connection ends when it returns, unless it kept the socket.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>, Request)>;
// Decides on an upgrade that passed the guards: no value accepts it, a response refuses it.
using UpgradeCheck = std::function<std::optional<Response>(const Request&)>;

struct WebSocketUpgrade {
    WebSocketHandler handler;
};

// Runs for a route once the guards let its request through, before a byte of the body is read: a response
// refuses the request with it (a content type the route cannot read, say).
using BodyCheck = std::function<std::optional<Response>(const Request&)>;

// The texts of the framework's own body refusals (plain text).
struct BodyRefusals {
    std::string too_large = "The request body is too large.";  // 413
    std::string broken = "The request body is incomplete.";    // 400, the body stream failed
    // Whether the connection's own error text follows `broken`.
    bool broken_names_error = false;
};

enum class GuardScope {
    routes,      // only requests whose path is registered, whatever their method
    every_path,  // every request, the 404 of unknown paths included
};

class Router {
public:
    static constexpr std::size_t default_body_limit = 2'097'152;

    void add(std::string method, std::string path, Handler handler);
    void add(std::string method, std::string path, PlainHandler handler);
    // A route whose check runs before its body is read.
    void add(std::string method, std::string path, Handler handler, BodyCheck check);
    // A GET route that only answers a WebSocket upgrade (anything else gets 400).
    void add_websocket(std::string path, WebSocketHandler handler, UpgradeCheck check = {});
    // Guards run in the order they were added, the first one outermost.
    void add_guard(Guard guard, GuardScope scope);

    // Bodies above this many bytes get 413 before the handler runs.
    void set_body_limit(std::size_t bytes) { body_limit_ = bytes; }
    std::size_t body_limit() const { return body_limit_; }
    void set_body_refusals(BodyRefusals refusals) { body_refusals_ = std::move(refusals); }
    const BodyRefusals& body_refusals() const { return body_refusals_; }
    // When set, a body that is not UTF-8 gets 400 before the handler runs.
    void require_text_bodies(bool on) { text_bodies_ = on; }

    // The methods a path serves, comma-separated in the order of registration, HEAD right after GET; empty for an
    // unknown path.
    std::string allowed_methods(std::string_view path) const;

    // Reads the body into the request, or gives the refusal to send instead (413, or 400 for a broken body).
    using BodyReader = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;
    // Used by the server for each request whose head has been read.
    boost::asio::awaitable<Response> handle(Request& request, const BodyReader& read_body) const;

private:
    struct Route {
        std::string method;
        Handler handler;
        WebSocketHandler websocket;
        UpgradeCheck check;
        BodyCheck body_check;
    };
    struct Path {
        std::vector<Route> routes;
    };
    struct GuardEntry {
        Guard guard;
        GuardScope scope;
    };

    const Route* find_route(const Path& path, std::string_view method) const;
    boost::asio::awaitable<Response> run_guards(std::size_t index, const Path* path, Request& request,
                                                const BodyReader& read_body) const;
    boost::asio::awaitable<Response> run_route(const Path* path, Request& request,
                                               const BodyReader& read_body) const;

    std::map<std::string, Path, std::less<>> paths_;
    std::vector<GuardEntry> guards_;
    std::size_t body_limit_ = default_body_limit;
    BodyRefusals body_refusals_;
    bool text_bodies_ = false;
};

}  // namespace quill::base::http
