// The web console's HTTP server: routes, the per-connection request pipeline (guard, login,
// body limit, handler), the listeners and their graceful shutdown.
#include "zyr-web/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "zyr-web/auth.hpp"
#include "zyr-web/body.hpp"
#include "zyr-web/events.hpp"
#include "zyr-web/guard.hpp"
#include "zyr-web/hosts.hpp"
#include "zyr-web/progress.hpp"
#include "zyr-web/rpc.hpp"
#include "zyr-web/target.hpp"
#include "zyr-web/ui.hpp"
#include "zyr-web/wakeup.hpp"

namespace zyr::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// ---- answers -----------------------------------------------------------------------------

Response plain_response(unsigned status, std::string body) {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// ---- the request context -----------------------------------------------------------------

std::optional<TakenStream> RequestContext::take_stream() {
  if (!stream_) return std::nullopt;
  stream_->expires_never();
  beast::error_code ignored;
  stream_->socket().non_blocking(false, ignored);  // as accepted: the server's answers set it
  TakenStream t{std::move(*stream_), std::move(*buffer_), std::move(place_)};
  stream_ = nullptr;
  buffer_ = nullptr;
  return t;
}

// ---- routes ------------------------------------------------------------------------------

void Router::route(http::verb method, std::string pattern, Handler handler, BodyMode body, WhenClientLeaves leaves,
                   AnswersAtOnce at_once) {
  Entry e;
  if (auto at = pattern.find("{*"); at != std::string::npos) {
    e.kind = Entry::rest;
    e.prefix = pattern.substr(0, at);
  } else if (auto seg = pattern.find('{'); seg != std::string::npos) {
    e.kind = Entry::segment;
    e.prefix = pattern.substr(0, seg);
  } else {
    e.prefix = pattern;
  }
  for (auto& existing : entries_) {
    if (existing.prefix == e.prefix && existing.kind == e.kind) {
      for (auto& [m, h] : existing.methods) {
        if (m == method) {
          h = std::move(handler);
          existing.body = body;
          existing.leaves = leaves;
          existing.at_once = at_once;
          return;
        }
      }
      existing.methods.emplace_back(method, std::move(handler));
      if (body == BodyMode::read) existing.body = body;
      if (leaves == WhenClientLeaves::abandon) {
        existing.leaves = leaves;
        existing.at_once = at_once;
      }
      return;
    }
  }
  e.methods.emplace_back(method, std::move(handler));
  e.body = body;
  e.leaves = leaves;
  e.at_once = at_once;
  entries_.push_back(std::move(e));
}

Router::Match Router::match(http::verb method, std::string_view path) const {
  Match m;
  for (const auto& e : entries_) {
    std::string_view rest;
    if (e.kind == Entry::exact) {
      if (path != e.prefix) continue;
    } else {
      if (!path.starts_with(e.prefix)) continue;
      rest = path.substr(e.prefix.size());
      if (rest.empty()) continue;
      if (e.kind == Entry::segment && rest.find('/') != std::string_view::npos) continue;
    }
    const http::verb wanted = method == http::verb::head ? http::verb::get : method;
    std::string allow;
    for (const auto& [verb, handler] : e.methods) {
      if (verb == method || verb == wanted) {
        m.handler = &handler;
        m.body = e.body;
        m.leaves = e.leaves;
        m.at_once = e.at_once;
        m.raw_param = std::string(rest);
        return m;
      }
      if (!allow.empty()) allow += ", ";
      allow += std::string(http::to_string(verb));
      if (verb == http::verb::get) allow += ", HEAD";
    }
    m.allow = std::move(allow);
    return m;
  }
  m.handler = fallback_ ? &fallback_ : nullptr;
  m.fallback = true;
  return m;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes resolved; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Response method_not_allowed(const std::string& allow) {
  Response res{http::status::method_not_allowed, 11};
  res.set(http::field::allow, allow);
  res.content_length(0);
  return res;
}

asio::awaitable<Response> ui_fallback(RequestContext& ctx) {
  const UiResponse r = serve_ui(ctx.req.method_string(), ctx.req.target());
  Response res{static_cast<http::status>(r.status), 11};
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.body() = std::string(r.body);
  res.content_length(r.body.size());
  co_return res;
}

// ---- listeners and connections -------------------------------------------------------------

struct Connection;

// What one listener's task and its connections share; when the last of them lets go, the
// listener's task counts as ended.
struct ListenerShared {
  explicit ListenerShared(runtime::WatchSender<bool> d) : done(std::move(d)) {}
  ~ListenerShared() { done.send(true); }

  runtime::WatchSender<bool> done;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::list<std::weak_ptr<Connection>> connections;
};

using Clock = std::chrono::steady_clock;

// Closes `conn` if it is still giving way (see Connection::gives_way); one that has moved on
// closes after answering the request it is serving.
void evict(const std::weak_ptr<Connection>& conn);

// What a client has taken of what was written to its connection, from one look to the next: it
// has taken something when its end has acknowledged more, and it is not behind once nothing
// waits in the send queue, however long the next write takes to come.
struct Taking {
  SendProgress sent{};
  Clock::time_point at{};  // when it last took something (or had taken all)

  void begin(int fd, Clock::time_point now) {
    sent = send_progress(fd).value_or(SendProgress{});
    at = now;
  }
  // Looks again; how long it has taken nothing.
  Clock::duration look(int fd, Clock::time_point now) {
    if (auto p = send_progress(fd)) {
      if (p->acked != sent.acked || p->queued == 0) at = now;
      sent = *p;
    }
    return now - at;
  }
  bool all_taken() const { return sent.queued == 0; }
};

// How often a watch of what a client takes looks, for the shortest of the times it watches for.
Clock::duration watch_tick(Clock::duration shortest) {
  return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

// The open connections of one server over all its listeners: how many, from which peer
// addresses, and which of them may give their place to a newcomer. A connection holds its
// place until it closes; an upgraded one until its new owner drops it.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  ConnectionTable(std::size_t total, std::size_t per_peer, Clock::duration stall)
      : total_limit_(total), per_peer_limit_(per_peer), stall_(stall) {}

  class Place final : public TakenPlace, public std::enable_shared_from_this<Place> {
   public:
    Place(std::shared_ptr<ConnectionTable> table, asio::ip::address peer, std::function<void()> lost)
        : table_(std::move(table)), peer_(std::move(peer)), lost_(std::move(lost)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() override { table_->release(*this); }
    // Whether the connection has shown nothing yet that earns it its place, and since when
    // (now when not given): it has not sent a whole request head (from its accept; for a
    // kept-alive one from when its last answer was written), its login attempt waits for its
    // turn or a verification slot, its request body has stopped coming, or its client has
    // stopped taking what is written to it. False when the place has already gone to a
    // newcomer: the connection is to end.
    bool set_gives_way(bool yes, std::optional<Clock::time_point> since = std::nullopt) {
      return table_->set_gives_way(*this, yes, since);
    }

    void watch(asio::any_io_executor ex, int fd, std::function<void()> lost) override;
    void wrote() override;
    void asked() override;
    void answered() override;
    bool settled() const override { return !owner_ || !owner_->watching; }

   private:
    friend class ConnectionTable;
    static void tell_lost(const std::weak_ptr<Place>& weak, const asio::any_io_executor& ex);
    // Looks at what the client of a connection taken over has taken, while it has not taken all
    // or not answered.
    void start_watching();
    void arm(std::uint64_t watch);
    void tick(std::uint64_t watch);

    std::shared_ptr<ConnectionTable> table_;
    const asio::ip::address peer_;
    // The rest under the table's lock.
    std::function<void()> lost_;  // ends the connection once a newcomer has taken the place
    bool counted_ = false;
    std::optional<Clock::time_point> gives_way_since_;
    std::list<Place*>::iterator at_;
    // Of a connection taken over, on its executor:
    struct Owner {
      Owner(asio::any_io_executor ex, int f) : timer(std::move(ex)), fd(f) {}
      asio::steady_timer timer;
      const int fd;
      std::function<void()> lost;
      std::uint64_t watches = 0;  // which watch, so that a tick of an ended one knows it is stale
      bool watching = false;
      bool stalled = false;
      Taking taking;
      std::optional<Clock::time_point> asked_at;  // the first of what is asked and not answered
    };
    std::unique_ptr<Owner> owner_;
  };

  // A place for a new connection from `peer`, which gives way from now until its first request
  // head is whole. When the server, or the peer's share of it, is full, the connection that has
  // given way longest and frees such a place (the peer's own when its share is full) is ended
  // for it (its `lost`); none when there is no such connection.
  std::shared_ptr<Place> admit(const asio::ip::address& peer, std::function<void()> lost) {
    auto place = std::make_shared<Place>(shared_from_this(), peer, std::move(lost));
    std::function<void()> end_victim;
    {
      std::lock_guard lock(mu_);
      auto& mine = per_peer_[peer];
      if (mine >= per_peer_limit_ || total_ >= total_limit_) {
        Place* make_room = longest_giving_way(mine >= per_peer_limit_ ? &peer : nullptr);
        if (!make_room) {
          if (mine == 0) per_peer_.erase(peer);
          return nullptr;
        }
        end_victim = make_room->lost_;
        uncount(*make_room);
      }
      ++per_peer_[peer];
      ++total_;
      place->counted_ = true;
      place->gives_way_since_ = Clock::now();
      place->at_ = places_.insert(places_.end(), place.get());
    }
    if (end_victim) end_victim();
    return place;
  }

  Clock::duration stall() const { return stall_; }

 private:
  Place* longest_giving_way(const asio::ip::address* of_peer) const {
    Place* best = nullptr;
    for (Place* p : places_) {
      if (!p->gives_way_since_ || (of_peer && p->peer_ != *of_peer)) continue;
      if (!best || *p->gives_way_since_ < *best->gives_way_since_) best = p;
    }
    return best;
  }
  void uncount(Place& p) {
    p.counted_ = false;
    p.gives_way_since_.reset();
    places_.erase(p.at_);
    --total_;
    if (--per_peer_[p.peer_] == 0) per_peer_.erase(p.peer_);
  }
  void release(Place& p) {
    std::lock_guard lock(mu_);
    if (p.counted_) uncount(p);
  }
  bool set_gives_way(Place& p, bool yes, std::optional<Clock::time_point> since) {
    std::lock_guard lock(mu_);
    if (!p.counted_) return false;
    if (!yes) {
      p.gives_way_since_.reset();
    } else if (!p.gives_way_since_) {
      p.gives_way_since_ = since.value_or(Clock::now());
    }
    return true;
  }
  // The new owner's way of ending the connection; false when the place has gone already.
  bool set_lost(Place& p, std::function<void()> lost) {
    std::lock_guard lock(mu_);
    p.lost_ = std::move(lost);
    return p.counted_;
  }

  const std::size_t total_limit_;
  const std::size_t per_peer_limit_;
  const Clock::duration stall_;
  std::mutex mu_;
  std::list<Place*> places_;
  std::map<asio::ip::address, std::size_t> per_peer_;
  std::size_t total_ = 0;
};

// Tells the owner of a connection taken over, on its executor, that its place has gone.
void ConnectionTable::Place::tell_lost(const std::weak_ptr<Place>& weak, const asio::any_io_executor& ex) {
  asio::post(ex, [weak] {
    auto self = weak.lock();
    if (self && self->owner_ && self->owner_->lost) self->owner_->lost();
  });
}

void ConnectionTable::Place::watch(asio::any_io_executor ex, int fd, std::function<void()> lost) {
  if (!owner_ && !lost) return;
  if (!owner_) owner_ = std::make_unique<Owner>(ex, fd);
  owner_->lost = std::move(lost);
  if (!owner_->lost) {
    ++owner_->watches;
    owner_->watching = false;
    owner_->timer.cancel();
    return;
  }
  const bool held = table_->set_lost(*this, [weak = weak_from_this(), ex] { tell_lost(weak, ex); });
  if (!held) tell_lost(weak_from_this(), ex);
}

void ConnectionTable::Place::wrote() {
  if (owner_ && owner_->lost && !owner_->watching) start_watching();
}

void ConnectionTable::Place::asked() {
  if (!owner_ || !owner_->lost) return;
  if (!owner_->asked_at) owner_->asked_at = Clock::now();
  if (!owner_->watching) start_watching();
}

void ConnectionTable::Place::answered() {
  if (owner_) owner_->asked_at.reset();
}

void ConnectionTable::Place::start_watching() {
  owner_->watching = true;
  owner_->taking.begin(owner_->fd, Clock::now());
  arm(++owner_->watches);
}

void ConnectionTable::Place::arm(std::uint64_t watch) {
  owner_->timer.expires_after(watch_tick(table_->stall()));
  owner_->timer.async_wait([weak = weak_from_this(), watch](beast::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->tick(watch);
  });
}

void ConnectionTable::Place::tick(std::uint64_t watch) {
  Owner& o = *owner_;
  if (watch != o.watches || !o.watching) return;
  const auto now = Clock::now();
  const auto waited = o.taking.look(o.fd, now);
  // Behind since when, if for the stall time: what its end has not acknowledged, or what it has
  // not answered.
  std::optional<Clock::time_point> since;
  if (!o.taking.all_taken() && waited >= table_->stall()) since = o.taking.at;
  if (o.asked_at && now - *o.asked_at >= table_->stall()) since = std::min(since.value_or(*o.asked_at), *o.asked_at);
  if (!since) {
    // Moved on: the place is kept again, unless it has gone meanwhile (the owner is told).
    if (std::exchange(o.stalled, false)) set_gives_way(false);
    if (o.taking.all_taken() && !o.asked_at) {
      o.watching = false;
      return;
    }
  } else if (!o.stalled) {
    o.stalled = true;
    set_gives_way(true, *since);
  }
  arm(watch);
}

struct ServerShared {
  explicit ServerShared(const ServerLimits& limits)
      : table(std::make_shared<ConnectionTable>(limits.max_connections, limits.max_connections_per_peer,
                                                limits.write_stall)) {}
  const std::shared_ptr<ConnectionTable> table;
};

struct Connection {
  Connection(tcp::socket s, asio::ip::address p) : ex(s.get_executor()), stream(std::move(s)), peer(std::move(p)) {}
  using Place = ConnectionTable::Place;
  // The cancellation of the connection's task: ends the wait of a handler whose client left.
  asio::cancellation_signal cancel;
  // The connection's strand, kept apart: a handler may move the stream out (upgrade).
  const asio::any_io_executor ex;
  beast::tcp_stream stream;
  beast::flat_buffer buffer{2 * kBodyLimit};
  // The client's address as the limits count it (client_address).
  const asio::ip::address peer;
  // On the connection's strand:
  Place* place = nullptr;      // while the connection's task serves it
  bool idle = true;            // waiting for the first byte of a request
  // Waiting for or reading a request head, waiting for its login turn or a verification slot,
  // reading a body that has stopped coming, or writing an answer its client has stopped taking:
  // its place may go to a newcomer, and then it ends at once.
  bool gives_way = true;
  bool awaiting_login = false;  // waiting for its turn to have its password verified
  bool evicted = false;  // its place went to a new connection: it closes once it gives way or is idle
  // While an answer is written and its client does not take it at once, what the client has
  // taken, looked at on each tick of the watch; while a body comes in, when it last brought
  // something.
  asio::steady_timer watch_timer{ex};
  std::uint64_t watches = 0;  // which watch, so that a tick of an ended one knows it is stale
  bool writing = false;
  bool stalled = false;        // nothing has moved for the stall time: it gives way
  bool write_cut = false;      // the watch ended the write
  bool gave_way_early = false; // a kept-alive connection's place, given way before its answer went
  Taking taking;
  Clock::time_point came_at{};      // a body's last bytes
  std::function<bool()> wanted;     // whether others wait for what the answer holds
  // While a handler that is dropped when its client leaves runs:
  std::uint64_t handler_runs = 0;  // which run, so that a late start of the watch knows its own
  bool handler_running = false;
  bool watching = false;     // the connection is being read to see whether the client leaves
  bool client_left = false;
  Wakeup watch_ended;
  // The wait for the next request reads the socket itself under this one timer, which is
  // armed no later than that wait's end and moves on when it fires early, so that a
  // kept-alive connection sets no timer per request.
  asio::steady_timer idle_timer{ex};
  std::uint64_t idle_timer_arms = 0;  // which arming, so that a cancelled one knows it is stale
  bool idle_timer_armed = false;
  Clock::time_point idle_timer_at{};
  Clock::time_point idle_due{};
  bool idle_reading = false;
  bool idle_timed_out = false;
};

void evict(const std::weak_ptr<Connection>& weak) {
  auto conn = weak.lock();
  if (!conn) return;
  asio::post(conn->ex, [conn] {
    conn->evicted = true;
    beast::error_code ignored;
    // A write was chosen while its client took nothing; it is cut even if it has moved since.
    if (conn->writing) conn->write_cut = true;
    if (conn->gives_way || conn->writing) conn->stream.socket().cancel(ignored);
  });
}

// ---- writing answers -------------------------------------------------------------------------

// Nothing has moved on the connection since `since` for the stall time: it gives way. False
// when its place has gone to a newcomer (the connection is to end).
bool stall(Connection& c, Clock::time_point since) {
  c.stalled = true;
  c.gives_way = true;
  return !c.evicted && (!c.place || c.place->set_gives_way(true, since));
}

// It has moved again: it keeps its place again, unless it has lost it.
bool moved_on(Connection& c) {
  c.stalled = false;
  c.gives_way = false;
  return !c.evicted && (!c.place || c.place->set_gives_way(false));
}

// Ends the watch of a write or a body: a tick still to come knows it is stale, and a connection
// that gave way while stalled keeps its place again.
void stop_watching(Connection& c) {
  ++c.watches;
  c.watch_timer.cancel();
  if (c.stalled) moved_on(c);
}

// Watches a write whose client does not take it at once, from construction to destruction: on
// each tick it looks at what the client has taken. Once the client has taken nothing for the
// stall time the connection gives way (and an answer holding what others wait for is cut); once
// for the write time-out the write is cut.
class WriteWatch {
 public:
  WriteWatch(const std::shared_ptr<Connection>& conn, const ServerLimits& limits) : conn_(conn) {
    Connection& c = *conn;
    c.stream.expires_never();
    c.writing = true;
    c.write_cut = false;
    // The answer did not go at once: the connection holds its place while its client takes it,
    // unless a newcomer has taken the place meanwhile.
    if (std::exchange(c.gave_way_early, false) && !(c.place && c.place->set_gives_way(false))) c.write_cut = true;
    c.taking.begin(c.stream.socket().native_handle(), Clock::now());
    const auto tick = watch_tick(std::min(limits.write_stall, limits.write_timeout));
    arm(conn, ++c.watches, tick, limits.write_stall, limits.write_timeout);
  }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;
  ~WriteWatch() {
    conn_->writing = false;
    stop_watching(*conn_);
  }
  // Whether the watch cut the write (it failed for that).
  bool cut() const { return conn_->write_cut; }

 private:
  static void cut_write(Connection& c) {
    c.write_cut = true;
    beast::error_code ignored;
    c.stream.socket().cancel(ignored);
  }
  static void arm(const std::shared_ptr<Connection>& conn, std::uint64_t watch, Clock::duration tick,
                  Clock::duration stall_time, Clock::duration timeout) {
    Connection& c = *conn;
    c.watch_timer.expires_after(tick);
    c.watch_timer.async_wait([conn, watch, tick, stall_time, timeout](beast::error_code ec) {
      Connection& c = *conn;
      if (ec || watch != c.watches || !c.writing) return;
      const auto waited = c.taking.look(c.stream.socket().native_handle(), Clock::now());
      if (waited >= timeout) return cut_write(c);
      if (waited < stall_time) {
        if (c.stalled && !moved_on(c)) return cut_write(c);
      } else {
        if (!c.stalled && !stall(c, c.taking.at)) return cut_write(c);
        if (c.wanted && c.wanted()) return cut_write(c);
      }
      arm(conn, watch, tick, stall_time, timeout);
    });
  }

  std::shared_ptr<Connection> conn_;
};

// Watches a request body while it comes in, from construction to destruction: once it has
// brought nothing for the stall time the connection gives way, as an unfinished head does,
// until more comes. Its one timer is not moved for each piece: it moves on when it fires early.
class BodyWatch {
 public:
  BodyWatch(const std::shared_ptr<Connection>& conn, Clock::duration stall_time) : conn_(conn), stall_(stall_time) {
    conn->came_at = Clock::now();
    arm(conn, ++conn->watches, conn->came_at + stall_time, stall_time);
  }
  BodyWatch(const BodyWatch&) = delete;
  BodyWatch& operator=(const BodyWatch&) = delete;
  ~BodyWatch() { stop_watching(*conn_); }
  // After bytes came; false when the place went to a newcomer meanwhile.
  bool came() {
    Connection& c = *conn_;
    c.came_at = Clock::now();
    if (!c.stalled) return !c.evicted;
    if (!moved_on(c)) return false;
    arm(conn_, c.watches, c.came_at + stall_, stall_);
    return true;
  }

 private:
  static void arm(const std::shared_ptr<Connection>& conn, std::uint64_t watch, Clock::time_point at,
                  Clock::duration stall_time) {
    Connection& c = *conn;
    c.watch_timer.expires_at(at);
    c.watch_timer.async_wait([conn, watch, stall_time](beast::error_code ec) {
      Connection& c = *conn;
      if (ec || watch != c.watches) return;
      if (Clock::now() < c.came_at + stall_time) return arm(conn, watch, c.came_at + stall_time, stall_time);
      if (!c.stalled && !stall(c, c.came_at)) {
        beast::error_code ignored;
        c.stream.socket().cancel(ignored);
      }
    });
  }

  std::shared_ptr<Connection> conn_;
  const Clock::duration stall_;
};

// Writes the answer at once when the connection takes it whole, as it nearly always does, and
// otherwise goes on with the write under the watch of what its client takes.
asio::awaitable<void> write_answer(const std::shared_ptr<Connection>& conn, Response& res, const ServerLimits& limits,
                                   beast::error_code& ec) {
  Connection& c = *conn;
  http::response_serializer<http::string_body> sr(res);
  auto& socket = c.stream.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);  // kept for the connection's life
  while (!ec && !sr.is_done()) http::write_some(socket, sr, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec || sr.is_done()) co_return;
  const WriteWatch watch(conn, limits);
  if (!watch.cut()) co_await http::async_write(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (watch.cut()) ec = beast::error::timeout;
}

// The headers, then the pieces, all under one watch of what the client takes: a long body over
// a slow link is not cut while it still moves.
asio::awaitable<void> write_streamed(const std::shared_ptr<Connection>& conn, Response& res,
                                     const RequestContext::BodyPieces& next, const ServerLimits& limits,
                                     beast::error_code& ec) {
  Connection& c = *conn;
  auto& socket = c.stream.socket();
  const WriteWatch watch(conn, limits);
  http::response_serializer<http::string_body> head(res);
  if (!watch.cut()) co_await http::async_write_header(socket, head, asio::redirect_error(asio::use_awaitable, ec));
  while (!ec) {
    std::optional<std::string> piece = co_await next();
    if (!piece) {
      ec = asio::error::operation_aborted;
      break;
    }
    if (piece->empty()) break;
    // Cut while the piece was being made.
    if (watch.cut()) break;
    co_await asio::async_write(socket, asio::buffer(*piece), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (watch.cut()) ec = beast::error::timeout;
}

void arm_idle_timer(const std::shared_ptr<Connection>& conn, Clock::time_point at) {
  Connection& c = *conn;
  const std::uint64_t arming = ++c.idle_timer_arms;
  c.idle_timer_armed = true;
  c.idle_timer_at = at;
  c.idle_timer.expires_at(at);
  c.idle_timer.async_wait([conn, arming](beast::error_code ec) {
    Connection& c = *conn;
    if (arming != c.idle_timer_arms) return;
    c.idle_timer_armed = false;
    if (ec || !c.idle_reading) return;
    if (Clock::now() < c.idle_due) {
      arm_idle_timer(conn, c.idle_due);
      return;
    }
    c.idle_timed_out = true;
    beast::error_code ignored;
    c.stream.socket().cancel(ignored);
  });
}

// Waits for the first bytes of the next request, by `due` (beast::error::timeout after it).
asio::awaitable<void> read_idle(const std::shared_ptr<Connection>& conn, Clock::time_point due, beast::error_code& ec) {
  Connection& c = *conn;
  c.idle_due = due;
  c.idle_reading = true;
  if (!c.idle_timer_armed || c.idle_timer_at > due) arm_idle_timer(conn, due);
  const std::size_t n =
      co_await c.stream.socket().async_read_some(c.buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
  c.idle_reading = false;
  c.buffer.commit(n);
  if (std::exchange(c.idle_timed_out, false)) ec = beast::error::timeout;
  // An eviction whose cancel came after the read had completed.
  if (!ec && c.evicted) ec = asio::error::operation_aborted;
}

// Idle connections close at once, and so do those still waiting for their turn to have a
// password verified; busy ones after the answer they are writing.
void stop_connection(const std::shared_ptr<Connection>& conn) {
  asio::post(conn->ex, [conn] {
    beast::error_code ignored;
    if (conn->idle || conn->awaiting_login) conn->stream.socket().cancel(ignored);
  });
}

bool has_body(const http::request_parser<http::empty_body>& p) {
  return p.chunked() || (p.content_length() && *p.content_length() > 0);
}

// An HTTP/1.1 client that waits for "100 Continue" before it sends the body.
bool expects_continue(const RequestHeader& req) {
  if (req.version() < 11) return false;
  auto it = req.find(http::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// Stops sending and reads what the client still sends, for at most `limit`, so that closing
// does not reset the connection before the client has read the answer.
asio::awaitable<void> drain(Connection& c, std::chrono::milliseconds limit) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(limit);
  std::size_t total = 0;
  std::array<char, 16384> sink;
  while (!ec && total < 4 * kBodyLimit) {
    total += co_await c.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Reads until the buffer holds a whole request head, or `limit` bytes without its end (the
// parser then answers 431). A DEL byte in a header field is made 0xFF, which the parser lets
// through: the guard and the login judge such a value as they judge any byte outside visible
// text, where the parser would refuse the whole request as malformed.
asio::awaitable<void> read_head(Connection& c, std::size_t limit, beast::error_code& ec) {
  std::size_t scanned = 0;
  for (;;) {
    const auto data = c.buffer.data();
    char* bytes = static_cast<char*>(data.data());
    const std::string_view text(bytes, data.size());
    const auto end = text.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (end != std::string_view::npos) {
      for (auto i = text.find("\r\n") + 2; i < end; ++i)
        if (bytes[i] == '\x7f') bytes[i] = '\xff';
      co_return;
    }
    if (text.size() >= limit) co_return;
    scanned = text.size();
    const std::size_t n = co_await c.stream.async_read_some(c.buffer.prepare(std::max<std::size_t>(4096, limit - scanned)),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    c.buffer.commit(n);
    // A connection that gave its place away while its head came in ends, even when the cancel
    // came after this read had completed.
    if (!ec && c.evicted) ec = asio::error::operation_aborted;
    if (ec) co_return;
  }
}

// Bytes a watched connection may send ahead (a pipelined request) before the watch stops reading.
constexpr std::size_t kWatchedAhead = 64 * 1024;

// Completes when the client closes the connection or it fails, or when an attempt waiting for
// its turn has given its place away. What the client sends meanwhile stays in the buffer for
// the requests after this one. The caller ends the watch by cancelling it.
asio::awaitable<void> client_gone(Connection& c) {
  c.stream.expires_never();
  while (c.buffer.size() < kWatchedAhead) {
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    c.buffer.commit(n);
    // An attempt that gave its place away while it waited for its turn ends as if its client
    // had gone, even when the cancel came after this read had completed.
    if (ec || (c.evicted && c.gives_way)) co_return;
  }
  asio::steady_timer never(c.ex, Clock::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Told from a handler of its own: the task may end the connection on it, and the read that
// ended the watch is not over yet.
void end_watch(const std::shared_ptr<Connection>& conn) {
  asio::post(conn->ex, [conn] {
    conn->watching = false;
    conn->watch_ended.notify();
  });
}

// Reads the connection on behalf of a handler that is dropped when its client leaves, as
// client_gone does; when the client goes, the connection's task (waiting inside the handler)
// is cancelled.
void watch_client(const std::shared_ptr<Connection>& conn) {
  Connection& c = *conn;
  if (!c.handler_running || c.buffer.size() >= kWatchedAhead) return end_watch(conn);
  c.watching = true;
  c.stream.async_read_some(c.buffer.prepare(4096), [conn](beast::error_code ec, std::size_t n) {
    Connection& c = *conn;
    c.buffer.commit(n);
    if (!ec) return watch_client(conn);
    if (c.handler_running && !c.client_left) {
      c.client_left = true;
      c.cancel.emit(asio::cancellation_type::terminal);
    }
    end_watch(conn);
  });
}

// Runs a handler that is dropped at the point it waits at if its client leaves meanwhile;
// its answer, or none when the client went first. A handler that answers without waiting
// (most remote calls) costs no watch: the connection is read only once the handler waits.
asio::awaitable<std::optional<Response>> run_unless_client_leaves(const std::shared_ptr<Connection>& conn,
                                                                   const Handler& handler, RequestContext& ctx) {
  Connection& c = *conn;
  const std::uint64_t run = ++c.handler_runs;
  c.handler_running = true;
  c.client_left = false;
  // Runs once this task waits (or has moved on, when the handler did not wait).
  asio::defer(c.ex, [conn, run] {
    if (conn->handler_runs == run && conn->handler_running && !conn->watching) {
      conn->stream.expires_never();
      watch_client(conn);
    }
  });
  std::optional<Response> answer;
  std::exception_ptr failure;
  try {
    answer = co_await handler(ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  c.handler_running = false;
  // A handler dropped at a wait that gives up at once (a turn it waited for) is back before the
  // watch has ended: the cancellation was the handler's, not that of the waits below.
  if (c.client_left) co_await asio::this_coro::reset_cancellation_state();
  if (c.watching) {
    beast::error_code ignored;
    c.stream.socket().cancel(ignored);
    while (c.watching) co_await c.watch_ended.wait(asio::use_awaitable);
  }
  if (c.client_left) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

// Feeds what the buffer holds to `parser` until `done(parser)`; false when it needs more than
// is there (the caller reads on, from where this left off). A parse error ends it with `ec`.
template <class Parser, class Done>
bool parse_buffered(Connection& c, Parser& parser, Done done, beast::error_code& ec) {
  while (!done(parser)) {
    if (c.buffer.size() == 0) return false;
    const std::size_t used = parser.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return true;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What a body read takes from the connection at a time.
constexpr std::size_t kBodyPiece = 64 * 1024;

// Reads the body of the request whose head `head` holds into `req`, within the body time-out and
// under the watch of what it brings. Sets `refusal` when the body is not taken (the connection
// ends after that answer); false when the connection ends without one (its client went, the
// time ran out, or its place went to a newcomer while the body had stopped coming).
asio::awaitable<bool> read_body(const std::shared_ptr<Connection>& conn, http::request_parser<http::empty_body>& head,
                                const ServerLimits& limits, Request& req, std::optional<Response>& refusal) {
  Connection& c = *conn;
  if (head.content_length() && *head.content_length() > kBodyLimit) {
    refusal = plain_response(413, std::string(kBodyTooLarge));
    co_return true;
  }
  beast::error_code ec;
  if (expects_continue(head.get())) {
    const WriteWatch watch(conn, limits);
    co_await asio::async_write(c.stream.socket(), asio::buffer(kContinue),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  http::request_parser<MappedBody> full(std::move(head));
  full.body_limit(kBodyLimit);
  const auto done = [](const auto& p) { return p.is_done(); };
  if (!parse_buffered(c, full, done, ec)) {
    c.stream.expires_after(limits.body_timeout);
    BodyWatch watch(conn, limits.write_stall);
    for (;;) {
      const std::size_t n = co_await c.stream.async_read_some(c.buffer.prepare(kBodyPiece),
                                                              asio::redirect_error(asio::use_awaitable, ec));
      c.buffer.commit(n);
      if (!ec && !watch.came()) ec = asio::error::operation_aborted;
      if (ec || parse_buffered(c, full, done, ec)) break;
    }
  }
  if (ec == http::error::body_limit) {
    refusal = plain_response(413, std::string(kBodyTooLarge));
    co_return true;
  }
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::eof ||
      ec == asio::error::connection_reset)
    co_return false;
  if (ec) {
    refusal = plain_response(400, "Failed to buffer the request body: " + ec.message());
    co_return true;
  }
  auto whole = full.release();
  req = Request(std::move(whole.base()));
  req.body().assign(whole.body().view());
  co_return true;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<ConnectionTable::Place> place,
                                       std::shared_ptr<ListenerShared> listener, RouterStack stack,
                                       std::shared_ptr<WebState> state) {
  auto& c = *conn;
  const ServerLimits& limits = stack.limits;
  const std::string peer = c.peer.to_string();
  c.place = place.get();
  // However the connection ends (an upgrade included), a timer still armed lets it go at once,
  // and the place is no longer the task's to tell.
  struct StopIdleTimer {
    Connection& c;
    ~StopIdleTimer() {
      ++c.idle_timer_arms;
      c.idle_timer.cancel();
      c.place = nullptr;
    }
  } stop_idle_timer{c};
  bool first = true;
  beast::error_code ec;
  // The first request's head is due within the head time of the accept.
  const Clock::time_point first_head_due = Clock::now() + limits.header_timeout;
  for (;;) {
    // Wait for the first byte of the next request (keep-alive wait), unless one is buffered.
    // Until its head is whole the connection may give its place to a newcomer.
    c.gives_way = true;
    if (c.buffer.size() == 0) {
      c.idle = true;
      if (listener->stopping.load() || c.evicted) break;
      co_await read_idle(conn, first ? first_head_due : Clock::now() + limits.idle_timeout, ec);
      if (ec) break;
    }
    c.idle = false;
    if (first) {
      c.stream.expires_at(first_head_due);
    } else {
      c.stream.expires_after(limits.header_timeout);
    }
    first = false;

    co_await read_head(c, limits.header_limit, ec);
    if (ec) break;
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    head.body_limit(boost::none);
    if (!parse_buffered(c, head, [](const auto& p) { return p.is_header_done(); }, ec))
      co_await http::async_read_header(c.stream, c.buffer, head, asio::redirect_error(asio::use_awaitable, ec));
    c.gives_way = false;
    // A place given to a newcomer just as the head came in: the connection had not earned it.
    if (!place->set_gives_way(false)) break;
    if (ec) {
      if (ec == http::error::header_limit) {
        Response res = plain_response(431, "Request Header Fields Too Large");
        res.keep_alive(false);
        co_await write_answer(conn, res, limits, ec);
      } else if (ec != beast::error::timeout && ec != asio::error::operation_aborted && ec != http::error::end_of_stream &&
                 ec != asio::error::eof && ec != asio::error::connection_reset) {
        Response res = plain_response(400, "Bad Request");
        res.keep_alive(false);
        co_await write_answer(conn, res, limits, ec);
      }
      break;
    }

    const auto& hreq = head.get();
    const bool is_head = hreq.method() == http::verb::head;
    const bool body_pending = has_body(head);
    bool keep_alive = hreq.keep_alive();
    std::optional<Response> answer;
    auto watch = [&c] { return client_gone(c); };

    // The guard, then the login, then the route.
    answer = guard_request(*stack.guard, hreq);
    if (!answer && stack.credentials) {
      // A stop ends its wait for a turn as the client's going would (stop_connection), and so
      // does a newcomer that takes its place while it gives way (evict).
      c.awaiting_login = true;
      const GiveWay give_way = [conn, place](bool waiting) {
        conn->gives_way = waiting;
        return place->set_gives_way(waiting);
      };
      const AuthVerdict verdict = co_await require_auth(stack.credentials, hreq, state->runtime, peer, watch, give_way);
      c.awaiting_login = false;
      if (verdict == AuthVerdict::client_gone) {
        // One that gave its place away is told why it is not served; the client may be there.
        if (!c.evicted || listener->stopping.load()) break;
        answer = plain_response(503, "Service Unavailable");
        keep_alive = false;
      }
      if (verdict == AuthVerdict::refuse) answer = unauthorized();
    }
    Router::Match m;
    std::string param;
    if (!answer) {
      m = stack.router->match(hreq.method(), request_path(hreq.target()));
      if (!m.handler) {
        answer = m.fallback ? plain_response(404, "Not Found") : method_not_allowed(m.allow);
      } else if (!m.raw_param.empty()) {
        param = percent_decode(m.raw_param);
        if (!zyr::json::is_valid_utf8(param)) answer = plain_response(400, "Invalid URL: the path does not decode to valid UTF-8");
      }
    }

    Request req;
    if (!answer && m.body == BodyMode::read && body_pending) {
      if (!co_await read_body(conn, head, limits, req, answer)) break;
      if (answer) keep_alive = false;
    } else {
      auto msg = head.release();
      req = Request(std::move(msg.base()));
      // A body nobody reads cannot be skipped safely: the connection ends after the answer.
      if (body_pending) keep_alive = false;
    }

    RequestContext::BodyPieces pieces;
    std::shared_ptr<void> after_write;
    if (!answer) {
      RequestContext ctx(req, state, std::move(param), &c.stream, &c.buffer, place, peer);
      bool gone = false;
      try {
        if (m.leaves == WhenClientLeaves::abandon && !(m.at_once && m.at_once(ctx.param))) {
          answer = co_await run_unless_client_leaves(conn, *m.handler, ctx);
          gone = !answer;
        } else {
          answer = co_await (*m.handler)(ctx);
        }
      } catch (const std::exception& e) {
        log::error(LOG_TARGET, "要求の処理に失敗した: {}", e.what());
        answer = plain_response(500, "Internal Server Error");
      }
      after_write = ctx.take_after_write();
      c.wanted = ctx.take_wanted();
      if (ctx.stream_taken()) co_return;  // upgraded: the connection has left the server
      pieces = ctx.take_body_pieces();
      if (gone) break;                    // the answer is dropped with the request
    }

    Response& res = *answer;
    res.version(11);
    if (listener->stopping.load() || c.evicted) keep_alive = false;
    res.keep_alive(keep_alive);
    if (is_head) {
      // HEAD: the GET answer's headers (its length included) and no body.
      if (!res.has_content_length() && !res.chunked()) res.content_length(res.body().size());
      res.body().clear();
    }
    // A kept-alive connection gives way once its answer is written. Nearly every answer goes at
    // once: the place gives way before it, so that no client that has read its answer finds the
    // place still held, and is taken back when the answer has to wait for its client.
    c.gave_way_early = keep_alive && place->set_gives_way(true);
    if (pieces && !is_head) {
      co_await write_streamed(conn, res, pieces, limits, ec);
    } else {
      co_await write_answer(conn, res, limits, ec);
    }
    c.gave_way_early = false;
    // The body goes first: what the answer held back (a read's share of memory) is let go once
    // the memory is free.
    answer.reset();
    c.wanted = nullptr;
    after_write.reset();
    if (ec == beast::error::timeout) {
      // Its client stopped taking it: what it has not read goes with the connection at once
      // instead of being sent by the kernel for minutes.
      beast::error_code ignored;
      c.stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    }
    if (ec) break;
    if (!keep_alive) {
      if (body_pending && req.body().empty()) co_await drain(c, std::chrono::seconds(2));
      break;
    }
    // A kept-alive connection may give its place to a newcomer once its answer is written.
    if (!place->set_gives_way(true)) break;
  }
  beast::error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.stream.close();
}

// The answer to a connection the server cannot take: 503, and the close. What the client has
// sent so far is read first, so that the close does not reset the connection under the answer.
asio::awaitable<void> refuse(std::shared_ptr<Connection> conn, ServerLimits limits) {
  Response res = plain_response(503, "Service Unavailable");
  res.keep_alive(false);
  beast::error_code ec;
  limits.write_timeout = std::chrono::seconds(1);
  co_await write_answer(conn, res, limits, ec);
  auto& socket = conn->stream.socket();
  std::array<char, 4096> sink;
  for (std::size_t n = socket.available(ec); !ec && n > 0; n = socket.available(ec)) {
    socket.read_some(asio::buffer(sink), ec);
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  conn->stream.close();
}

bool accept_should_back_off(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

bool accept_is_transient(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM ||
         ec.value() == ENETDOWN || ec.value() == ENOPROTOOPT || ec.value() == EHOSTDOWN || ec.value() == ENONET ||
         ec.value() == EHOSTUNREACH || ec.value() == EOPNOTSUPP || ec.value() == ENETUNREACH ||
         ec == asio::error::connection_reset || ec == asio::error::try_again;
}

}  // namespace

// ---- the stop signal ----------------------------------------------------------------------

asio::awaitable<void> shutdown_signal(runtime::WatchReceiver<bool> stop) {
  for (;;) {
    if (stop.get_and_mark() || stop.is_closed()) co_return;
    beast::error_code ec;
    co_await stop.async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

namespace {

asio::awaitable<void> watch_stop(std::shared_ptr<ListenerShared> shared, std::shared_ptr<tcp::acceptor> acceptor,
                                 runtime::WatchReceiver<bool> stop) {
  co_await shutdown_signal(std::move(stop));
  shared->stopping.store(true);
  beast::error_code ignored;
  acceptor->close(ignored);
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(shared->mu);
    for (auto& w : shared->connections)
      if (auto c = w.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) stop_connection(c);
}

}  // namespace

asio::awaitable<void> serve_listener(tcp::acceptor listener, RouterStack router, std::shared_ptr<WebState> state,
                                     runtime::WatchReceiver<bool> stop, runtime::WatchSender<bool> done) {
  auto shared = std::make_shared<ListenerShared>(std::move(done));
  auto server = router.connections ? std::static_pointer_cast<ServerShared>(router.connections)
                                   : std::make_shared<ServerShared>(router.limits);
  auto ex = co_await asio::this_coro::executor;

  // The stop watcher: closes the listener and the idle connections once the stop value is set.
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  asio::co_spawn(ex, watch_stop(shared, acceptor, std::move(stop)), asio::detached);

  asio::steady_timer backoff(ex);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::make_strand(state->runtime.executor()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (shared->stopping.load()) break;
    if (ec) {
      if (accept_should_back_off(ec)) {
        // Out of descriptors: give the open connections time to end instead of spinning.
        backoff.expires_after(router.limits.accept_backoff);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (accept_is_transient(ec)) continue;
      log::error(LOG_TARGET, "待ち受けが止まった: {}", ec.message());
      break;
    }
    const auto remote = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already; the socket closes as it goes
    auto conn = std::make_shared<Connection>(std::move(socket), client_address(canonical_endpoint(remote).address()));
    auto place = server->table->admit(conn->peer, [weak = std::weak_ptr<Connection>(conn)] { evict(weak); });
    if (!place) {
      asio::co_spawn(conn->ex, refuse(conn, router.limits), asio::detached);
      continue;
    }
    {
      std::lock_guard lock(shared->mu);
      shared->connections.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
      shared->connections.push_back(conn);
    }
    asio::co_spawn(conn->ex, serve_connection(conn, std::move(place), shared, router, state),
                   asio::bind_cancellation_slot(conn->cancel.slot(), asio::detached));
  }
  beast::error_code ignored;
  acceptor->close(ignored);
}

asio::awaitable<void> WebServer::shutdown() {
  if (state) state->stop.send(true);
  for (auto& t : tasks) {
    for (;;) {
      if (t.done.get_and_mark() || t.done.is_closed()) break;
      beast::error_code ec;
      co_await t.done.async_wait_ready(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// ---- building the router ----------------------------------------------------------------

std::pair<RouterStack, std::shared_ptr<WebState>> build_router(std::shared_ptr<app_core::AppState> app,
                                                               WebOptions options, runtime::Runtime& rt,
                                                               const std::function<void(Router&)>& mount) {
  auto guard = std::make_shared<HostGuard>(options.allowed_hosts);
  auto [stop_tx, stop_rx] = runtime::watch<bool>(false);
  auto credentials = options.credentials;
  auto state = std::make_shared<WebState>(std::move(options), std::move(app), rt, std::move(stop_tx));
  state->event_messages = std::make_shared<EventMessages>();
  state->rpc = make_rpc_context(*state);

  auto router = std::make_shared<Router>();
  // A remote call whose browser has gone is dropped where it waits.
  router->route(http::verb::post, "/api/rpc/{name}", rpc_handler, BodyMode::read, WhenClientLeaves::abandon,
                rpc::answers_at_once);
  router->route(http::verb::get, "/api/events", events_handler);
  router->route(http::verb::get, "/api/files/{*name}", download_file);
  router->fallback(ui_fallback);
  if (mount) mount(*router);

  RouterStack stack;
  stack.router = std::move(router);
  stack.guard = std::move(guard);
  stack.credentials = std::move(credentials);
  stack.connections = std::make_shared<ServerShared>(stack.limits);
  return {std::move(stack), std::move(state)};
}

// ---- starting -----------------------------------------------------------------------------

namespace {

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;  // empty on success
};

struct ResolveWait {
  explicit ResolveWait(asio::strand<asio::io_context::executor_type> s) : timer(s) {}
  asio::steady_timer timer;
  std::optional<Resolved> result;
};

// Runs on the wait's strand, where the blocking job's completion lands too.
using Resolver = decltype(StartOptions::resolver);

asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve_on(
    runtime::Runtime& rt, std::shared_ptr<ResolveWait> wait, std::string name, std::uint16_t port,
    std::chrono::milliseconds timeout, Resolver resolver) {
  rt.spawn_blocking(
      [name, port, resolver = std::move(resolver)] {
        Resolved r;
        if (resolver) {
          auto answer = resolver(name, port);
          if (answer) {
            r.endpoints = std::move(*answer);
          } else {
            r.error = std::move(answer.error());
          }
          return r;
        }
        asio::io_context io;
        tcp::resolver resolver(io);
        beast::error_code ec;
        auto results = resolver.resolve(name, std::to_string(port), ec);
        if (ec) {
          r.error = ec.message();
        } else {
          for (const auto& e : results) r.endpoints.push_back(e.endpoint());
        }
        return r;
      },
      asio::bind_executor(wait->timer.get_executor(), [wait](std::expected<Resolved, runtime::JoinError> r) {
        wait->result = r ? std::move(*r) : Resolved{{}, r.error().describe()};
        wait->timer.cancel();
      }));
  if (!wait->result) {
    wait->timer.expires_after(timeout);
    beast::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!wait->result) co_return std::unexpected(fmt::format("{} の名前解決がタイムアウトしました", name));
  if (!wait->result->error.empty())
    co_return std::unexpected(fmt::format("{} を名前解決できません: {}", name, wait->result->error));
  if (wait->result->endpoints.empty()) co_return std::unexpected(fmt::format("{} の待ち受け先がありません", name));
  co_return std::move(wait->result->endpoints);
}

// Resolves (name, port) on the blocking pool, giving up after `timeout`.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve_name(
    runtime::Runtime& rt, std::string name, std::uint16_t port, std::chrono::milliseconds timeout, Resolver resolver) {
  auto strand = asio::make_strand(rt.executor());
  auto wait = std::make_shared<ResolveWait>(strand);
  auto resolving = resolve_on(rt, wait, std::move(name), port, timeout, std::move(resolver));
  co_return co_await asio::co_spawn(strand, std::move(resolving), asio::use_awaitable);
}

std::string in_use_text(std::uint16_t port) {
  return fmt::format("ポート {} は、ほかのプログラムが使っています。別の番号にしてください", port);
}

// A listening socket: close-on-exec, non-blocking, IPv6-only for IPv6, address reuse so that a
// restarted console is not refused while old connections sit in TIME_WAIT.
std::expected<tcp::acceptor, std::string> bind_listener(asio::io_context& io, const tcp::endpoint& ep,
                                                        std::uint16_t port) {
  auto fail = [&](int err) -> std::unexpected<std::string> {
    if (err == EADDRINUSE) return std::unexpected(in_use_text(port));
    return std::unexpected(fmt::format("ポート {} で待ち受けられません: {}", port, std::system_category().message(err)));
  };
  const bool v6 = ep.address().is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, 1024) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(fmt::format("ポート {} で待ち受けられません: {}", port, ec.message()));
  }
  return acceptor;
}

}  // namespace

asio::awaitable<std::expected<WebServer, std::string>> start_server(std::shared_ptr<app_core::AppState> app,
                                                                    std::vector<std::string> hosts, std::uint16_t port,
                                                                    std::optional<Login> login, StartOptions options,
                                                                    runtime::Runtime& rt) {
  std::vector<std::string> names;
  std::vector<tcp::endpoint> addrs;
  for (const auto& entry : hosts) {
    auto host = normalize_host(entry);
    if (!host) co_return std::unexpected(host.error());
    beast::error_code ec;
    const auto ip = asio::ip::make_address(*host, ec);
    if (!ec) {
      add_unique(addrs, canonical_endpoint(tcp::endpoint(ip, port)));
      continue;
    }
    if (std::find(names.begin(), names.end(), *host) == names.end()) names.push_back(*host);
    auto resolving = resolve_name(rt, *host, port, std::chrono::seconds(10), options.resolver);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(resolved.error());
    for (const auto& e : *resolved) add_unique(addrs, canonical_endpoint(e));
  }
  addrs = prune_wildcards(std::move(addrs));

  std::shared_ptr<Credentials> credentials;
  if (login) {
    auto c = Credentials::create(login->user, login->password_hash);
    if (!c) co_return std::unexpected(c.error());
    credentials = std::move(*c);
  }

  WebOptions web;
  web.allowed_hosts = names;
  web.self_update = options.self_update;
  web.restart = options.restart;
  web.credentials = credentials;
  web.mode = options.mode;

  if (addrs.empty()) co_return std::unexpected(fmt::format("ポート {} で待ち受けられません: {}", port, "待ち受け先がありません"));
  std::vector<tcp::acceptor> listeners;
  for (const auto& ep : addrs) {
    auto l = bind_listener(rt.context(), ep, port);
    if (!l) co_return std::unexpected(l.error());  // those bound so far close as they go
    listeners.push_back(std::move(*l));
  }

  WebServer server;
  for (auto& l : listeners) server.addrs.push_back(l.local_endpoint());

  if (!credentials) {
    for (const auto& ep : server.addrs) {
      if (!ep.address().is_loopback()) {
        log::warn(LOG_TARGET, "ログインなしで {} を待ち受けている。同じネットワークのだれでも操作できる", ep.address().to_string());
        break;
      }
    }
  }

  auto [stack, state] = build_router(std::move(app), std::move(web), rt, options.mount);
  stack.limits = options.limits;
  stack.connections = std::make_shared<ServerShared>(stack.limits);
  if (credentials) credentials->throttle.set_delays(stack.limits.login);
  server.state = state;
  for (auto& l : listeners) {
    auto [done_tx, done_rx] = runtime::watch<bool>(false);
    server.tasks.push_back(WebServer::Task{std::move(done_rx)});
    asio::co_spawn(asio::make_strand(rt.executor()),
                   serve_listener(std::move(l), stack, state, state->stop.subscribe(), std::move(done_tx)),
                   asio::detached);
  }
  co_return server;
}

}  // namespace zyr::web
