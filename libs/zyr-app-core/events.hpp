#pragma once
// How notifications leave the back end (window event payload, web console frame), and one
// front-end connection's subscription: engine events and notifications in one sequence.

#include <boost/asio/awaitable.hpp>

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

// One item of a subscription: an engine event or a notification.
using EventStreamItem = std::variant<engine::EngineEvent, AppEvent>;

// One front-end connection's subscription: both buses read as one sequence. A side whose bus
// closed is dropped; the stream ends once both are gone. Used by one consumer at a time.
class EventStream {
 public:
  EventStream(std::optional<engine::EventReceiver> engine_events,
              std::optional<state::NotificationReceiver> notifications)
      : engine_events(std::move(engine_events)), notifications(std::move(notifications)) {}
  EventStream(EventStream&&) noexcept = default;
  EventStream& operator=(EventStream&&) noexcept = default;

  // The next item, or none once the stream has ended. Losses are logged and skipped over; when
  // both sides have something, the side served first alternates so neither holds back the other.
  boost::asio::awaitable<std::optional<EventStreamItem>> async_next();
  // The same, waiting on the calling thread.
  std::optional<EventStreamItem> next();

  std::optional<engine::EventReceiver> engine_events;        // none once that bus has closed
  std::optional<state::NotificationReceiver> notifications;  // none once that bus has closed

 private:
  enum class Poll { Item, Again, Empty };
  // Takes from one side without waiting: an item, a loss or closure handled (Again), or nothing.
  Poll poll_engine(std::optional<EventStreamItem>& out);
  Poll poll_notifications(std::optional<EventStreamItem>& out);
  // One pass over both sides starting with the preferred one.
  Poll poll(std::optional<EventStreamItem>& out);

  bool engine_first_ = true;
};

}  // namespace zyr::app_core
