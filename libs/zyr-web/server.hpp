#pragma once
// The web console's HTTP server: the shared state of one started server, the router that every
// listener shares (routes, the guard and login layers, the body limit), the listeners and their
// graceful shutdown.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/pool.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/watch.hpp"

namespace zyr::app_core::state {
class AppState;
}
namespace zyr::app_core {
using state::AppState;
}

namespace zyr::web {

namespace http = boost::beast::http;

inline constexpr std::string_view LOG_TARGET = "zyr_web";

// Request bodies are read up to this many bytes.
inline constexpr std::size_t kBodyLimit = 1048576;

// How password attempts from one client address are spaced out: the first `free_attempts` go
// at once, each further one waits `first_delay`, doubling up to `max_delay`, after the one
// before it. An attempt counts once it goes on to its verification. A login that passes from
// the address (verified, or on the remembered value) starts the count again; so does an address
// that has tried nothing for `forget_after`.
struct LoginDelays {
  unsigned free_attempts = 5;
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{8000};
  std::chrono::milliseconds forget_after{15 * 60 * 1000};
};

// Limits of the connection handling.
struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  // A request head is read within this time: a new connection's first one from its accept,
  // later ones from their first byte.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds idle_timeout{120000};   // keep-alive wait for the next request
  std::chrono::milliseconds body_timeout{60000};
  // An answer is cut once its client has taken none of it for this long (a slow client that
  // goes on taking gets all of it, however long it takes).
  std::chrono::milliseconds write_timeout{60000};
  // Once an answer's or an event stream's client has taken none of what was written to it for
  // this long, or a request body has brought nothing for this long, the connection gives way: a
  // newcomer may take its place, and an answer that holds a share of the read budget while
  // other reads wait for one is cut.
  std::chrono::milliseconds write_stall{5000};
  // Open connections per server over all listeners, event streams included, and of those per
  // client address (an IPv6 client's /64). A new connection that would pass either takes the
  // place of one that has not earned its own (one that has not sent a whole request head, a
  // kept-alive connection between requests, a login attempt waiting for its turn or for a
  // verification slot unless its address has logged in before, a request body that has stopped
  // coming, an answer or an event stream whose client has stopped taking it), the one that has
  // been so longest, from its own address when its address's share is full; with none such it
  // is answered 503.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_peer = 64;
  std::chrono::milliseconds accept_backoff{100};  // after EMFILE / ENFILE
  LoginDelays login;
};

enum class ServerMode { desktop, headless };

// The host program's self-update and restart operations; defined with the methods that use them.
struct SelfUpdateHook;
struct RestartHook;
class Credentials;

struct WebOptions {
  std::vector<std::string> allowed_hosts;
  std::shared_ptr<SelfUpdateHook> self_update;
  std::shared_ptr<RestartHook> restart;
  std::shared_ptr<Credentials> credentials;
  ServerMode mode = ServerMode::desktop;
};

class EventMessages;
namespace rpc {
struct RpcContext;
}

// What every handler of one started server shares.
struct WebState {
  WebState(WebOptions o, std::shared_ptr<app_core::AppState> a, runtime::Runtime& rt,
           runtime::WatchSender<bool> stop_sender)
      : options(std::move(o)), app(std::move(a)), runtime(rt), stop(std::move(stop_sender)) {}

  const WebOptions options;
  const std::shared_ptr<app_core::AppState> app;
  // The runtime the server runs on: its blocking pool takes file, engine and state work.
  runtime::Runtime& runtime;
  // Set to true once, by WebServer::shutdown; event-stream sessions take receivers of it.
  runtime::WatchSender<bool> stop;
  // What every remote call shares (its update lock included), made once with the state.
  std::shared_ptr<rpc::RpcContext> rpc;
  // The event-stream sessions' encodings of the engine's events, made once for all of them.
  std::shared_ptr<EventMessages> event_messages;
};

using Request = http::request<http::string_body>;
using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

// The place in the server's count of a connection that its handler has taken over (an
// upgrade). The new owner keeps it while its client takes what is written to it, and lets it go
// by dropping it. Once the client has taken nothing of what was written for the stall time
// (ServerLimits::write_stall), the place may go to a newcomer: the owner is then told, and ends
// the connection.
class TakenPlace {
 public:
  virtual ~TakenPlace() = default;
  // From now on, on `ex` (the connection's executor, where every later call comes from too):
  // watches what the client of the socket `fd` takes, and runs `lost` there once the place has
  // gone to a newcomer. None stops telling (before the owner's end).
  virtual void watch(boost::asio::any_io_executor ex, int fd, std::function<void()> lost) = 0;
  // After each write: what the client takes of it is looked at until it has taken all.
  virtual void wrote() = 0;
  // After a write that the client answers once it has read it (a WebSocket Ping): until the
  // answer comes it has not taken it, however much its end has acknowledged. A client whose
  // end takes in everything it is sent but that reads none of it is told apart only so.
  virtual void asked() = 0;
  // The client's answer to what was last asked of it: it has read everything written before.
  virtual void answered() = 0;
  // Whether the last look found everything written taken and everything asked answered, so
  // that nothing is watched until the next write or ask.
  virtual bool settled() const = 0;
};

// A connection handed over by its handler (a WebSocket upgrade): the stream, with no time-out
// set, the bytes already read past the request, and the connection's place in the server's
// count, which it keeps until it is dropped.
struct TakenStream {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  std::shared_ptr<TakenPlace> place;
};

// One request as a handler sees it.
class RequestContext {
 public:
  RequestContext(Request& r, std::shared_ptr<WebState> s, std::string p, boost::beast::tcp_stream* st,
                 boost::beast::flat_buffer* b, std::shared_ptr<TakenPlace> place = nullptr, std::string c = {})
      : req(r),
        state(std::move(s)),
        param(std::move(p)),
        client(std::move(c)),
        stream_(st),
        buffer_(b),
        place_(std::move(place)) {}

  // Headers, and the body when the route reads one (already limited and complete).
  Request& req;
  std::shared_ptr<WebState> state;
  // The route's capture ({name} or {*name}), percent-decoded, valid UTF-8; empty without one.
  std::string param;
  // The client's address as the console's limits count it (an IPv6 client's /64).
  std::string client;

  // Takes the connection out of the server (for an upgrade). The response the handler then
  // returns is not sent; the connection no longer belongs to its listener.
  std::optional<TakenStream> take_stream();
  bool stream_taken() const { return stream_ == nullptr; }

  // Keeps `held` until the answer has been written to the connection, or until the connection
  // has gone without it (an installed update's restart waits in it). When `wanted` tells that
  // others wait for what it holds, an answer whose client has stopped taking it is cut.
  void release_after_write(std::shared_ptr<void> held, std::function<bool()> wanted = {}) {
    after_write_ = std::move(held);
    wanted_ = std::move(wanted);
  }
  std::shared_ptr<void> take_after_write() { return std::move(after_write_); }
  std::function<bool()> take_wanted() { return std::move(wanted_); }

  // The next piece of a body too large to hold: an empty piece ends it; none means it cannot go
  // on, and the connection is closed with the body cut short.
  using BodyPieces = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
  // The answer's body is sent from `next` after its headers (which carry its Content-Length),
  // under the write time-out of the whole answer.
  void stream_body(BodyPieces next) { body_pieces_ = std::move(next); }
  BodyPieces take_body_pieces() { return std::move(body_pieces_); }

 private:
  BodyPieces body_pieces_;
  std::function<bool()> wanted_;
  boost::beast::tcp_stream* stream_;
  boost::beast::flat_buffer* buffer_;
  std::shared_ptr<TakenPlace> place_;
  std::shared_ptr<void> after_write_;
};

using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

// Whether the server reads the request body before the handler runs.
enum class BodyMode { none, read };
// Whether a handler still running when its client closes the connection goes on to its end or
// is dropped at the point it waits at (the server watches the connection meanwhile).
enum class WhenClientLeaves { finish, abandon };
// On a route that abandons: whether a request, by the route's decoded parameter, is answered
// without waiting, so that watching its connection meanwhile would be wasted work.
using AnswersAtOnce = bool (*)(std::string_view param);

// Routes and the fallback. Patterns: exact paths, "/prefix/{name}" (one non-empty segment) or
// "/prefix/{*name}" (the rest of the path). GET routes answer HEAD too, without a body.
class Router {
 public:
  void route(http::verb method, std::string pattern, Handler handler, BodyMode body = BodyMode::none,
             WhenClientLeaves leaves = WhenClientLeaves::finish, AnswersAtOnce at_once = nullptr);
  void fallback(Handler handler) { fallback_ = std::move(handler); }

  struct Match {
    const Handler* handler = nullptr;  // none: 405, see allow
    BodyMode body = BodyMode::none;
    WhenClientLeaves leaves = WhenClientLeaves::finish;
    AnswersAtOnce at_once = nullptr;
    std::string raw_param;  // still percent-encoded
    std::string allow;      // "POST", "GET, HEAD", ... for the 405 answer
    bool fallback = false;
  };
  // `path` as request_path (zyr-web/target.hpp) gives it.
  Match match(http::verb method, std::string_view path) const;

 private:
  struct Entry {
    std::string prefix;  // the pattern up to its capture, or the whole exact path
    enum Kind { exact, segment, rest } kind = exact;
    std::vector<std::pair<http::verb, Handler>> methods;
    BodyMode body = BodyMode::none;
    WhenClientLeaves leaves = WhenClientLeaves::finish;
    AnswersAtOnce at_once = nullptr;
  };
  std::vector<Entry> entries_;
  Handler fallback_;
};

class HostGuard;

// The shared router value: routes plus the layers every request passes.
struct RouterStack {
  std::shared_ptr<const Router> router;
  std::shared_ptr<HostGuard> guard;
  std::shared_ptr<Credentials> credentials;  // none: no login layer
  ServerLimits limits;
  std::shared_ptr<void> connections;  // the open-connection count of one server
};

// Builds the router with the console's routes and its shared state. Never fails.
std::pair<RouterStack, std::shared_ptr<WebState>> build_router(std::shared_ptr<app_core::AppState> app,
                                                               WebOptions options, runtime::Runtime& rt,
                                                               const std::function<void(Router&)>& mount = {});

class WebServer {
 public:
  // The port of the first listener.
  std::uint16_t port() const { return addrs.front().port(); }
  // Sets the stop value and waits for every listener (and its connections) to end.
  boost::asio::awaitable<void> shutdown();

  struct Task {
    // Becomes true when the listener and all its connections have ended.
    runtime::WatchReceiver<bool> done;
  };

  std::vector<boost::asio::ip::tcp::endpoint> addrs;
  std::vector<Task> tasks;
  std::shared_ptr<WebState> state;
};

struct Login {
  std::string user;
  std::string password_hash;  // PHC string
};

struct StartOptions {
  ServerMode mode = ServerMode::desktop;
  std::shared_ptr<SelfUpdateHook> self_update;
  std::shared_ptr<RestartHook> restart;
  ServerLimits limits;
  // Routes mounted after the console's own (test servers add theirs here).
  std::function<void(Router&)> mount;
  // Looks a DNS name up in place of the system resolver (tests give fixed answers): the
  // addresses, or the resolver's error text. Runs on the blocking pool under the same time limit.
  std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>(const std::string& name,
                                                                                        std::uint16_t port)>
      resolver;
};

// Resolves and binds the host entries on `port`, and serves them on `rt` until shutdown.
// The error is the text shown to the user.
boost::asio::awaitable<std::expected<WebServer, std::string>> start_server(
    std::shared_ptr<app_core::AppState> app, std::vector<std::string> hosts, std::uint16_t port,
    std::optional<Login> login, StartOptions options, runtime::Runtime& rt);

// The body of one listener task (spawned by start_server).
boost::asio::awaitable<void> serve_listener(boost::asio::ip::tcp::acceptor listener, RouterStack router,
                                            std::shared_ptr<WebState> state, runtime::WatchReceiver<bool> stop,
                                            runtime::WatchSender<bool> done);

// Completes when the stop value is true or its sender is gone.
boost::asio::awaitable<void> shutdown_signal(runtime::WatchReceiver<bool> stop);

// Answers of the server itself.
Response plain_response(unsigned status, std::string body);
// The body of a 413 for a body over the limit.
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// The handlers that the router mounts (each defined in its own unit).
boost::asio::awaitable<Response> rpc_handler(RequestContext& ctx);     // POST /api/rpc/{name}
boost::asio::awaitable<Response> events_handler(RequestContext& ctx);  // GET /api/events
boost::asio::awaitable<Response> download_file(RequestContext& ctx);   // GET /api/files/{*name}

}  // namespace zyr::web
