#pragma once
// The web console's live stream: one WebSocket session per browser connection that forwards
// every engine event and notification of the client's feed, pings, and closes on stop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/watch.hpp"
#include "zyr-web/server.hpp"
#include "zyr-app-core/events.hpp"
#include "zyr-engine/events.hpp"

namespace zyr::web {

inline constexpr std::string_view EVENTS_LOG_TARGET = "zyr_web::events";

// The server side of one event connection.
using EventSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
// True once the web console stops; a sender that is gone counts as stop too.
using StopReceiver = runtime::WatchReceiver<bool>;

// Browsers send nothing but Close; anything larger than this ends the session, so a client
// cannot make the server hold a huge message.
inline constexpr std::size_t kMaxInboundMessage = 64 * 1024;

struct SessionPeriods {
  std::chrono::steady_clock::duration ping = std::chrono::seconds(20);
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(1);
};

// One outgoing message of the session.
struct OutMessage {
  enum Kind { Text, Binary, Ping };
  Kind kind = Text;
  std::string payload;  // empty for Ping
};

// The little-endian binary form of an audio (kind 1) or waterfall (kind 2) event; none for
// other kinds and for ids longer than a 16-bit length can say.
std::optional<std::string> encode_binary_event(const engine::EngineEvent& event);

// The message one feed item goes out as: binary for audio and waterfall, else JSON text.
OutMessage message_for(const app_core::ClientEvent& item);

// Completes once the stop value is true (at once if it already is) or its sender is gone.
boost::asio::awaitable<void> wait_stop(StopReceiver& stop);

// Sends one message (written and flushed). True only when that happened within `timeout` and
// before the stop signal; otherwise false. A time-out drops the connection and is logged; a
// stop cancels the write alone (the connection goes too if the write is still not over when
// the time for the Close has passed).
boost::asio::awaitable<bool> send_with_timeout(EventSocket& ws, const OutMessage& message, StopReceiver& stop,
                                               std::chrono::steady_clock::duration timeout);

// Sets the socket up as the server side of an event connection (inbound limit, one frame per
// message); the handshake is the caller's.
void configure_event_socket(EventSocket& ws);

// Runs one connection until it is given up: feed items out, a Ping every period, inbound
// messages read and ignored, a Close on stop. Spawn it on a strand (or a one-thread context):
// its reader and writer share the socket. Owns and drops everything it is given.
boost::asio::awaitable<void> event_session(EventSocket ws, app_core::ClientEvents feed, StopReceiver stop,
                                           SessionPeriods periods = {});

// The opening-handshake checks of GET /api/events, in order; the refusal, or none when the
// request may be upgraded. `can_take_over` says whether the connection can leave the server.
std::optional<Response> upgrade_refusal(const Request& req, bool can_take_over);

}  // namespace zyr::web
