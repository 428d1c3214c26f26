#include "page/page_server.hpp"

#include "base/http/server.hpp"
#include "base/output.hpp"
#include "page/page_guard.hpp"
#include "page/page_routes.hpp"
#include "page/watch_routes.hpp"
#include "state/public_state.hpp"
#include "state/test_copy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

namespace quill::page {

namespace asio = boost::asio;
namespace http = base::http;

namespace {

using AsyncRoute = asio::awaitable<http::Response> (*)(StatePtr, std::string);
using AsyncServicesRoute = asio::awaitable<http::Response> (*)(StatePtr, ServicesPtr, std::string);
using PlainRoute = http::Response (*)(const StatePtr&, const std::string&);
using PlainServicesRoute = http::Response (*)(const StatePtr&, const PageServices&, const std::string&);

http::Handler async_route(StatePtr state, AsyncRoute route) {
    // Not a coroutine itself: the route's own frame keeps what it needs.
    return [state = std::move(state), route](http::Request& request) { return route(state, std::move(request.body)); };
}

http::Handler async_route(StatePtr state, ServicesPtr services, AsyncServicesRoute route) {
    return [state = std::move(state), services = std::move(services), route](http::Request& request) {
        return route(state, services, std::move(request.body));
    };
}

http::PlainHandler plain_route(StatePtr state, PlainRoute route) {
    return [state = std::move(state), route](http::Request& request) { return route(state, request.body); };
}

http::PlainHandler plain_route(StatePtr state, ServicesPtr services, PlainServicesRoute route) {
    return [state = std::move(state), services = std::move(services), route](http::Request& request) {
        return route(state, *services, request.body);
    };
}

asio::awaitable<void> stop_when_signalled(std::shared_ptr<http::Server> server, base::async::CloseSignal stop) {
    co_await stop.wait();
    server->stop();
}

// Serves until the stop fires, then lets the requests in flight finish.
asio::awaitable<void> serve_until_stopped(std::shared_ptr<http::Server> server, http::Router router,
                                          base::async::CloseSignal stop) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, stop_when_signalled(server, std::move(stop)), asio::detached);
    // GCC 12: named before the co_await, not built inside it
    auto serving = server->run(std::move(router));
    co_await std::move(serving);
}

// A test copy's watch routes; the handlers check the copy, the Host, the Origin and the watch token again.
void add_watch_routes(http::Router& router, const StatePtr& state, const ServicesPtr& services) {
    router.add("GET", "/watch", [services](http::Request& request) { return watch_page(services->copy, request.headers); });
    router.add("GET", "/watch/boot", [services](http::Request& request) {
        return watch_boot(services->copy, request.query, request.headers);
    });
    auto signalling = [state, services](std::shared_ptr<http::WebSocket> socket, http::Request) {
        return services->watch_signalling(std::move(socket), state);
    };
    auto check = [services](const http::Request& request) {
        return watch_request_check(services->copy, request.headers, presented_credential(request.headers));
    };
    router.add_websocket("/watch/signal", std::move(signalling), std::move(check));
    router.add("GET", "/watch/report",
               [services](http::Request& request) { return watch_report_get(services->copy, request.headers); });
    router.add("POST", "/watch/report", [services](http::Request& request) {
        return watch_report_post(services->copy, request.headers, request.body);
    });
}

}  // namespace

http::Router build_page_router(StatePtr state, PageServices services) {
    const auto shared = std::make_shared<const PageServices>(std::move(services));
    http::Router router;
    router.require_text_bodies(true);
    router.add("GET", "/", [state, shared](http::Request&) { return page_root(state, *shared); });
    router.add("POST", "/enroll", async_route(state, shared, &page_enroll));
    router.add("POST", "/unlink", async_route(state, &page_unlink));
    router.add("POST", "/local", async_route(state, shared, &page_local));
    router.add("POST", "/rotate", async_route(state, shared, &page_rotate));
    router.add("POST", "/show", plain_route(state, shared, &page_show));
    router.add("POST", "/show-agent", plain_route(state, shared, &page_show_agent));
    router.add("POST", "/ask", plain_route(state, &page_ask));
    router.add("POST", "/sharing", plain_route(state, &page_sharing));
    router.add("POST", "/upnp", async_route(state, &page_upnp));
    router.add("POST", "/forget-plain", async_route(state, &page_forget_plain));
    router.add("POST", "/kick", async_route(state, shared, &page_kick));
    if (shared->copy.test_copy) add_watch_routes(router, state, shared);
    auto guard = [shared](http::Request& request, const http::Next& next) {
        return page_guard(shared, request, next);
    };
    router.add_guard(std::move(guard), http::GuardScope::every_path);
    return router;
}

asio::awaitable<base::Result<void>> start_local_page(StatePtr state, PageServices services,
                                                     base::async::CloseSignal stop) {
    auto executor = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    const std::uint16_t port = services.copy.page_port;
    auto bound = http::Server::bind(io, "127.0.0.1", port);
    if (!bound) {
        base::err_line("Quillrest could not open its local page (" + bound.error().message() +
                       "). Another copy may already be running.");
        co_return bound.error();
    }
    std::shared_ptr<http::Server> server = std::move(*bound);
    asio::co_spawn(executor,
                   serve_until_stopped(std::move(server), build_page_router(std::move(state), std::move(services)),
                                       std::move(stop)),
                   asio::detached);
    co_return base::Result<void>{};
}

}  // namespace quill::page
