#include "site/website_session.hpp"

#include "site/engage.hpp"
#include "site/ice_servers.hpp"

#include "state/action_requests.hpp"
#include "state/computer_name.hpp"
#include "state/public_state.hpp"
#include "state/sealed_file.hpp"
#include "state/sign_in_state.hpp"
#include "webclient/website_socket.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/first_event.hpp"
#include "base/async/on_strand.hpp"
#include "base/async/wait_group.hpp"
#include "base/async/with_timeout.hpp"
#include "base/hash.hpp"
#include "base/json/tree.hpp"
#include "base/json/write.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quill::site {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view CONNECTION_CLOSED = "Quillrest: the website connection closed. Connecting again.";
constexpr std::size_t MAX_WEBSITE_NAME_BYTES = 42;
constexpr std::chrono::seconds HELPERS_END_LIMIT{5};

// Until desktop actions are available every admitted request is answered as if too many were running.
asio::awaitable<void> answer_busy(std::chrono::steady_clock::time_point, nlohmann::json request,
                                  state::TextSender outbox, std::shared_ptr<state::PublicState>) {
    std::string id;
    if (auto found = request.find("id"); found != request.end() && found->is_string()) id = found->get<std::string>();
    (void)outbox.try_send(state::action_busy_reply(id));  // a closed queue: the session has ended
    state::ACTION_REQUESTS.fetch_sub(1);
    co_return;
}

// What the WebSocket reader hands the session: a message, or the end of the stream.
struct Inbound {
    std::optional<webclient::WebsiteMessage> message;  // none: the stream ended or a read failed
};

struct Tick {};
struct Relinked {};

template <class T>
using Queue = std::pair<base::async::Sender<T>, base::async::Receiver<T>>;

// The reader runs one message ahead of the session at most: while a handler waits nothing more is read.
asio::awaitable<void> read_socket(std::shared_ptr<webclient::WebsiteSocket> socket, base::async::Sender<Inbound> out) {
    for (;;) {
        auto received = co_await socket->receive();
        Inbound item;
        if (received && *received) item.message = std::move(**received);
        const bool ended = !item.message.has_value();
        // GCC 12: awaited into a local, not in the condition
        auto sent = co_await out.send(std::move(item));
        if (!sent || ended) co_return;
    }
}

// Ticks on the grid start + k * period. A tick not yet taken stands for all that fall due meanwhile.
asio::awaitable<void> run_ticker(std::shared_ptr<base::async::SessionClock> clock, base::async::SessionClock::time_point start,
                                 base::async::Sender<Tick> out) {
    base::async::SessionClock::time_point due = start + PING_PERIOD;
    for (;;) {
        co_await clock->sleep_until(due);
        // The next point is fixed before the tick is handed over, so it never depends on how soon it is taken.
        due = base::async::next_tick_after(start, PING_PERIOD, clock->now());
        auto sent = out.try_send(Tick{});
        if (!sent && sent.error() == base::async::channel_closed_error()) co_return;
    }
}

asio::awaitable<void> watch_relink(std::shared_ptr<state::PublicState> state, std::uint64_t mark,
                                   base::async::Sender<Relinked> out) {
    co_await state->relink.notified_since(mark);
    (void)out.try_send(Relinked{});  // a closed queue: the session has ended
}

asio::awaitable<void> until_over(asio::awaitable<void> work, base::async::CloseSignal over,
                                 std::shared_ptr<base::async::WaitGroup> running) {
    try {
        auto ended = over.wait();
        // GCC 12: named before the co_await, not built inside it
        auto race = std::move(work) || std::move(ended);
        co_await std::move(race);
    } catch (...) {
        // A helper stopped at the session's end leaves by operation_aborted; either way it is done.
    }
    running->done();
}

// Runs a helper of the session until it ends or the session is over, on a strand of its own.
void spawn_helper(asio::any_io_executor executor, asio::awaitable<void> helper, base::async::CloseSignal over,
                  std::shared_ptr<base::async::WaitGroup> running) {
    running->add();
    base::async::spawn_on_strand(asio::make_strand(executor), until_over, std::move(helper), std::move(over),
                                 std::move(running));
}

std::string ping_text(const state::Saved& snapshot) {
    nlohmann::json ping = {{"token", snapshot.token}, {"type", "ping"}};
    return base::json::write_compact(ping);
}

const nlohmann::json* find_key(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A failed save keeps the change for this run only.
void save_ignoring_error(const state::Saved& saved) { (void)state::save_sign_in_state(saved); }

void handle_ready(SessionViewers& session, const nlohmann::json& message) {
    state::PublicState& state = *session.state;
    {
        auto hello = state::lock_hello(state);
        hello->token_refused_since.reset();
        hello->reconnect_backoff = std::chrono::seconds(3);
    }
    if (const auto* accounts = find_key(message, "accounts"); accounts && accounts->is_array()) {
        auto emails = collect_account_emails(*accounts);
        auto saved = state::lock_saved(state);
        set_linked_emails(*saved, std::move(emails));
        save_ignoring_error(*saved);
    }
    if (const auto* email = find_key(message, "email"); email && email->is_string()) {
        const std::string address = base::to_lower_full(base::trim(email->get_ref<const std::string&>()));
        if (!address.empty()) {
            auto saved = state::lock_saved(state);
            auto& accounts = saved->accounts;
            const std::string& token = saved->token;
            auto account = std::find_if(accounts.begin(), accounts.end(),
                                        [&](const state::LinkedAccount& a) { return a.token == token && a.email.empty(); });
            if (account != accounts.end()) {
                account->email = address;
                save_ignoring_error(*saved);
            }
        }
    }
    if (const auto* token = find_key(message, "apiToken"); token && token->is_string()) {
        auto stored = state::store_api_token(state.saved, state.api_token_unsaved, token->get_ref<const std::string&>());
        if (!stored) throw state::PoisonedLock(stored.error());
    }
    if (const auto* name = find_key(message, "name"); name && name->is_string()) {
        const std::string_view trimmed = base::trim(name->get_ref<const std::string&>());
        if (!trimmed.empty() && trimmed.size() <= MAX_WEBSITE_NAME_BYTES && is_ascii(trimmed)) {
            auto saved = state::lock_saved(state);
            const ReportedName reported = apply_website_name(saved->windows_name, std::string(trimmed), state::computer_name());
            if (reported.name != saved->name || reported.windows_name != saved->windows_name ||
                reported.name_locked != saved->name_locked) {
                saved->name = reported.name;
                saved->windows_name = reported.windows_name;
                saved->name_locked = reported.name_locked;
                save_ignoring_error(*saved);
            }
        }
    }
    std::vector<state::IceServer> servers;
    if (session.snapshot.relay) servers = parse_ice_servers(find_key(message, "iceServers"));
    base::err_line(relay_line(session.snapshot.relay, servers));
    *state::take(*session.relay_servers) = std::move(servers);
}

// The handler lives in this frame for as long as the request runs: a coroutine made from it may refer to it.
asio::awaitable<void> run_action(ActionRequestHandler handler, std::chrono::steady_clock::time_point arrival,
                                 nlohmann::json message, state::TextSender outbox,
                                 std::shared_ptr<state::PublicState> state) {
    co_await handler(arrival, std::move(message), std::move(outbox), std::move(state));
}

void admit_action(SessionViewers& session, nlohmann::json message) {
    const auto arrival = std::chrono::steady_clock::now();
    state::TextSender outbox = session.outbox;
    const std::size_t before = state::ACTION_REQUESTS.fetch_add(1);
    if (before >= state::MAX_ACTION_REQUESTS) {
        state::ACTION_REQUESTS.fetch_sub(1);
        std::string id;
        if (const auto* given = find_key(message, "id"); given && given->is_string()) id = given->get<std::string>();
        (void)outbox.try_send(state::action_busy_reply(id));  // a closed queue: the session has ended
        return;
    }
    asio::co_spawn(session.executor,
                   run_action(session.options.action_request_handler, arrival, std::move(message), std::move(outbox),
                              session.state),
                   asio::detached);
}

void forward(SessionViewers& session, const std::string& viewer, const std::string& text) {
    auto entry = session.viewer_sessions.find(viewer);
    if (entry == session.viewer_sessions.end()) return;
    (void)entry->second.inbound().try_send(text);  // a closed queue drops it
}

// What a handled event means for the session: go on, or end with this outcome.
using Step = std::optional<base::Result<void>>;

asio::awaitable<Step> dispatch(SessionViewers& session, const std::string& text) {
    // Not JSON, not an object, or nested past the reader's depth limit: handled as an empty object.
    auto tree = base::json::read_tree(text);
    nlohmann::json message = tree && tree->is_object() ? std::move(*tree) : nlohmann::json::object();
    std::string viewer = "default";
    if (const auto* given = find_key(message, "viewer"); given && given->is_string()) viewer = given->get<std::string>();
    std::string type;
    if (const auto* given = find_key(message, "type"); given && given->is_string()) {
        const auto& value = given->get_ref<const std::string&>();
        if (value.size() >= 2 && value.size() <= 8) type = value;
    }

    if (type == "ping") {
        std::string pong = "{\"type\":\"pong\"}";
        auto sent = co_await session.send(std::move(pong));
        if (!sent) co_return Step(sent.error());
    } else if (type == "ready") {
        handle_ready(session, message);
    } else if (type == "reject") {
        std::optional<std::string> reason;
        if (const auto* given = find_key(message, "reason"); given && given->is_string()) reason = given->get<std::string>();
        co_return Step(base::Error(reject_kind(reason)));
    } else if (type == "engage") {
        auto engaged = co_await handle_engage(session, viewer);
        if (!engaged) co_return Step(engaged.error());
    } else if (type == "release") {
        co_await handle_release(session, viewer);
    } else if (type == "apiToken") {
        // The token comes with "ready"; this message needs nothing.
    } else if (std::find(ACTION_TYPES.begin(), ACTION_TYPES.end(), type) != ACTION_TYPES.end()) {
        admit_action(session, std::move(message));
    } else {
        forward(session, viewer, text);
    }
    co_return Step();
}

struct SessionQueues {
    base::async::Receiver<Relinked> relink;
    base::async::Receiver<Tick> ticks;
    base::async::Receiver<Inbound> inbound;
    base::async::Receiver<std::string> outbox;
};

asio::awaitable<Step> handle_relink() { co_return Step(base::Result<void>{}); }

asio::awaitable<Step> handle_tick(SessionViewers& session) {
    std::string ping = ping_text(session.snapshot);
    // GCC 12: awaited into a local, not in the condition
    auto sent = co_await session.send(std::move(ping));
    if (!sent) {
        base::err_line(std::string(CONNECTION_CLOSED));
        co_return Step(base::Result<void>{});
    }
    co_return Step();
}

asio::awaitable<Step> handle_inbound(SessionViewers& session, Inbound item) {
    if (!item.message) {
        base::err_line(std::string(CONNECTION_CLOSED));
        co_return Step(base::Result<void>{});
    }
    if (item.message->binary) co_return Step();
    co_return co_await dispatch(session, item.message->data);
}

asio::awaitable<Step> handle_outbox(SessionViewers& session, std::string text) {
    auto sent = co_await session.send(std::move(text));
    if (!sent) co_return Step(sent.error());
    co_return Step();
}

enum class SessionEvent { relink, tick, inbound, outbox };

// The four queues' next event, each as likely as the others to be looked at first when several are ready.
asio::awaitable<SessionEvent> next_session_event(SessionQueues& queues, base::async::Rotation& rotation,
                                                 std::optional<Inbound>& inbound, std::optional<std::string>& text) {
    using base::async::event_source;
    using base::async::Woken;
    auto waiting = base::async::first_event(
        rotation,
        event_source(
            SessionEvent::relink, [&queues] { return static_cast<bool>(queues.relink.try_receive()); },
            [&queues] { return queues.relink.wait_ready(); }, Woken::look_again),
        event_source(
            SessionEvent::tick, [&queues] { return static_cast<bool>(queues.ticks.try_receive()); },
            [&queues] { return queues.ticks.wait_ready(); }, Woken::look_again),
        event_source(
            SessionEvent::inbound,
            [&queues, &inbound] {
                auto item = queues.inbound.try_receive();
                if (item) inbound.emplace(std::move(*item));
                return inbound.has_value();
            },
            [&queues] { return queues.inbound.wait_ready(); }, Woken::look_again),
        event_source(
            SessionEvent::outbox,
            [&queues, &text] {
                auto item = queues.outbox.try_receive();
                if (item) text.emplace(std::move(*item));
                return text.has_value();
            },
            [&queues] { return queues.outbox.wait_ready(); }, Woken::look_again));
    co_return co_await std::move(waiting);
}

asio::awaitable<Step> handle_session_event(SessionViewers& session, SessionEvent event,
                                           std::optional<Inbound>& inbound, std::optional<std::string>& text) {
    switch (event) {
        case SessionEvent::relink:
            co_return co_await handle_relink();
        case SessionEvent::tick:
            co_return co_await handle_tick(session);
        case SessionEvent::inbound: {
            Inbound item = std::move(*inbound);
            inbound.reset();
            co_return co_await handle_inbound(session, std::move(item));
        }
        case SessionEvent::outbox:
            break;
    }
    std::string taken = std::move(*text);
    text.reset();
    co_return co_await handle_outbox(session, std::move(taken));
}

asio::awaitable<base::Result<void>> session_loop(SessionViewers& session, SessionQueues& queues) {
    base::async::Rotation rotation;
    std::optional<Inbound> inbound;
    std::optional<std::string> text;
    for (;;) {
        const SessionEvent event = co_await next_session_event(queues, rotation, inbound, text);
        auto step = co_await handle_session_event(session, event, inbound, text);
        if (step) co_return std::move(*step);
    }
}

asio::awaitable<base::Result<void>> session_body(std::shared_ptr<state::PublicState> state, state::Saved snapshot,
                                                 std::shared_ptr<webclient::WebsiteSocket> socket,
                                                 SessionOptions options, asio::any_io_executor executor) {
    std::string hello_name;
    std::string hello_windows;
    {
        auto saved = state::lock_saved(*state);
        // A failed save keeps the change for this run only.
        if (state::refresh_reported_name(*saved)) (void)state::save_sign_in_file(state::sign_in_file_path(), *saved);
        hello_name = saved->name;
        hello_windows = saved->windows_name;
    }
    std::string hello = hello_text(snapshot, hello_name, hello_windows);
    // The relink wait and the ping grid count from the moment "hello" leaves, taken just before it does, so that
    // a relink or a clock step that follows the website's receipt of "hello" is never missed.
    const std::uint64_t relink_mark = state->relink.mark();
    const base::async::SessionClock::time_point ticker_start = options.clock->now();
    auto hello_sent = co_await socket->send_text(std::move(hello));
    if (!hello_sent) co_return hello_sent.error();

    auto [outbox_tx, outbox_rx] = state::make_text_queue();
    SessionViewers session{
        .state = state,
        .snapshot = std::move(snapshot),
        .executor = executor,
        .outbox = std::move(outbox_tx),
        .send = [socket](std::string text) { return socket->send_text(std::move(text)); },
        .viewer_sessions = {},
        .options = options,
    };

    base::async::CloseSignal over;
    Queue<Relinked> relink = base::async::make_channel<Relinked>(1);
    Queue<Tick> ticks = base::async::make_channel<Tick>(1);
    Queue<Inbound> inbound = base::async::make_channel<Inbound>(1);
    auto helpers = std::make_shared<base::async::WaitGroup>();
    spawn_helper(executor, watch_relink(state, relink_mark, std::move(relink.first)), over, helpers);
    spawn_helper(executor, run_ticker(options.clock, ticker_start, std::move(ticks.first)), over, helpers);
    spawn_helper(executor, read_socket(socket, std::move(inbound.first)), over, helpers);
    SessionQueues queues{std::move(relink.second), std::move(ticks.second), std::move(inbound.second),
                         std::move(outbox_rx)};

    base::Result<void> outcome;
    try {
        outcome = co_await session_loop(session, queues);
    } catch (...) {
        over.close();
        throw;
    }
    // The end: helpers stop, every viewer's peer session stops, the relay list and the outbox go, and the last
    // hold on the WebSocket is let go when the reader has stopped.
    over.close();
    session.viewer_sessions.clear();
    *state::take(*session.relay_servers) = {};
    queues.outbox.close();
    // The helpers end at once once told; the bound only keeps a stuck one from holding the connect loop.
    auto helpers_done = helpers->wait();
    // The session ends after the wait's limit either way.
    (void)co_await base::async::with_timeout(std::move(helpers_done), HELPERS_END_LIMIT);
    co_return outcome;
}

}  // namespace

ActionRequestHandler answer_busy_handler() { return answer_busy; }

std::string reject_kind(const std::optional<std::string>& reason) {
    if (reason && (*reason == "busy" || *reason == "token" || *reason == "website")) return *reason;
    return "retry";
}

std::string api_hash(const std::string& api_token) {
    return base::is_hex64(api_token) ? base::sha256_hex(api_token) : std::string();
}

std::string hello_text(const state::Saved& snapshot, const std::string& name, const std::string& windows_name) {
    nlohmann::json hello = {
        {"apiHash", api_hash(snapshot.api_token)},
        {"build", state::PROGRAM_BUILD},
        {"name", name},
        {"publicKey", snapshot.public_key},
        {"relay", snapshot.relay},
        {"sharing", snapshot.sharing},
        {"token", snapshot.token},
        {"type", "hello"},
        {"windows", windows_name},
    };
    return base::json::write_compact(hello);
}

std::vector<std::string> collect_account_emails(const nlohmann::json& accounts) {
    std::vector<std::string> emails;
    if (!accounts.is_array()) return emails;
    for (const auto& element : accounts) {
        if (!element.is_string()) continue;
        std::string email = base::to_lower_full(base::trim(element.get_ref<const std::string&>()));
        if (!email.empty()) emails.push_back(std::move(email));
    }
    return emails;
}

void set_linked_emails(state::Saved& saved, std::vector<std::string> emails) { saved.linked_emails = std::move(emails); }

ReportedName apply_website_name(const std::string& previous_windows_name, const std::string& website_name,
                                const std::string& computer) {
    if (!computer.empty()) {
        auto [name, locked] = state::choose_reported_name(website_name, true, computer, previous_windows_name);
        return {std::move(name), computer, locked};
    }
    auto [name, locked] = state::choose_reported_name(website_name, true, website_name, previous_windows_name);
    return {std::move(name), previous_windows_name, locked};
}

asio::awaitable<base::Result<void>> run_website_session(std::shared_ptr<state::PublicState> state, state::Saved snapshot,
                                                        std::unique_ptr<webclient::WebsiteSocket> socket,
                                                        SessionOptions options) {
    std::shared_ptr<webclient::WebsiteSocket> shared_socket = std::move(socket);
    auto executor = co_await asio::this_coro::executor;
    // The session waits on several queues at once, which needs a strand.
    // The session's own tasks (helpers, viewers, actions) run on the runtime itself, not on the session's strand.
    co_return co_await base::async::on_strand(asio::make_strand(executor), session_body, std::move(state),
                                              std::move(snapshot), std::move(shared_socket), std::move(options),
                                              executor);
}

}  // namespace quill::site
