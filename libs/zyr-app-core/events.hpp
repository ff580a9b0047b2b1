#pragma once
// How notifications leave the back end (window event payload, web console frame), and one
// front-end connection's subscription: engine events and notifications in one sequence.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zyr-app-core/state.hpp"
#include "zyr-engine/events.hpp"

namespace zyr::app_core {

inline constexpr std::string_view EVENTS_LOG_TARGET = "zyr_app_core::events";

// The desktop window event's payload: null, or the status object with "state" first.
std::string desktop_payload(const AppEvent& event);
// The web console frame: compact, members in byte order of their names at every level, e.g.
// {"status":{"reason":"x","state":"failed"},"type":"voice_component_changed"}.
std::string web_frame(const AppEvent& event);

// One item of a client's feed: an engine event or a notification, the client's own copy.
using ClientEvent = std::variant<engine::EngineEvent, AppEvent>;

// One client's feed (a web console connection, the desktop subscription): both buses read as
// one sequence. A side whose bus closed is dropped; the feed ends once both are gone. Losses
// are logged and skipped. Used by one consumer at a time.
class ClientEvents {
 public:
  ClientEvents(std::optional<engine::EventReceiver> engine_events,
               std::optional<state::NotificationReceiver> notifications);
  ClientEvents(ClientEvents&&) noexcept = default;
  ClientEvents& operator=(ClientEvents&&) noexcept = default;

  // The next item, or none once the feed has ended (at once on every later call). When both
  // sides have something, the side looked at first is drawn at random, so neither can starve
  // the other. An abandoned wait loses nothing: only a handed-out item moves a side on.
  boost::asio::awaitable<std::optional<ClientEvent>> next();
  // The same, waiting on the calling thread.
  std::optional<ClientEvent> wait_next();

  // Without waiting: an item, the end, or nothing yet.
  struct Ended {};
  struct NotYet {};
  std::variant<ClientEvent, Ended, NotYet> try_next();
  // Completes once try_next would give something other than NotYet (at once when ended). Takes
  // nothing, so it may be cancelled at any point.
  boost::asio::awaitable<void> wait_ready();

  bool ended() const { return !engine_events && !notifications; }

  std::optional<engine::EventReceiver> engine_events;        // none once that bus has closed
  std::optional<state::NotificationReceiver> notifications;  // none once that bus has closed

 private:
  enum class Poll { Item, Again, Empty };
  // Takes from one side without waiting: an item, a loss or closure handled (Again), or nothing.
  Poll poll_engine(std::optional<ClientEvent>& out);
  Poll poll_notifications(std::optional<ClientEvent>& out);

  std::uint64_t random_;  // state of the draw of the side looked at first
};

}  // namespace zyr::app_core
