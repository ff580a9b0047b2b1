#include "zyr-app-core/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace zyr::app_core {

namespace asio = boost::asio;

std::string desktop_payload(const AppEvent& event) {
  const auto* changed = std::get_if<state::VoiceComponentChanged>(&event.value);
  if (!changed) return "null";
  json::Writer w;
  voice::write_json(w, changed->status);
  return w.take();
}

std::string web_frame(const AppEvent& event) {
  json::Writer w;
  w.begin_object();
  if (const auto* changed = std::get_if<state::VoiceComponentChanged>(&event.value)) {
    // Byte order of names inside the status too: "reason" and "version" come before "state".
    const auto& status = changed->status;
    w.key("status");
    w.begin_object();
    if (const auto* failed = status.get_if<voice::VoiceComponentStatus::Failed>()) {
      w.key("reason");
      w.string(failed->reason);
    }
    w.key("state");
    w.string(status.state());
    if (const auto* ready = status.get_if<voice::VoiceComponentStatus::Ready>()) {
      w.key("version");
      w.string(ready->version);
    }
    w.end_object();
  }
  w.key("type");
  w.string(event.kind());
  w.end_object();
  return w.take();
}

EventStream::Poll EventStream::poll_engine(std::optional<EventStreamItem>& out) {
  if (!engine_events) return Poll::Empty;
  auto r = engine_events->try_recv();
  if (r) {
    out.emplace(std::in_place_index<0>, std::move(*r));
    return Poll::Item;
  }
  switch (r.error().kind) {
    case runtime::RecvError::Lagged:
      log::warn(EVENTS_LOG_TARGET,
                "フロントが追いつかず {} 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）",
                r.error().lagged);
      return Poll::Again;
    case runtime::RecvError::Closed:
      engine_events.reset();
      return Poll::Again;
    default:
      return Poll::Empty;
  }
}

EventStream::Poll EventStream::poll_notifications(std::optional<EventStreamItem>& out) {
  if (!notifications) return Poll::Empty;
  auto r = notifications->try_recv();
  if (r) {
    out.emplace(std::in_place_index<1>, std::move(*r));
    return Poll::Item;
  }
  switch (r.error().kind) {
    case runtime::RecvError::Lagged:
      log::warn(EVENTS_LOG_TARGET, "通知を {} 件取りこぼした", r.error().lagged);
      return Poll::Again;
    case runtime::RecvError::Closed:
      notifications.reset();
      return Poll::Again;
    default:
      return Poll::Empty;
  }
}

EventStream::Poll EventStream::poll(std::optional<EventStreamItem>& out) {
  const bool engine_first = engine_first_;
  engine_first_ = !engine_first_;
  Poll p = engine_first ? poll_engine(out) : poll_notifications(out);
  if (p != Poll::Empty) return p;
  return engine_first ? poll_notifications(out) : poll_engine(out);
}

// g++ 12 takes Boost.Asio's frame recycling (class operator new, then operator delete of the
// same class) for a mismatched pair once enough of this coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::optional<EventStreamItem>> EventStream::async_next() {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (!engine_events && !notifications) co_return std::nullopt;
    std::optional<EventStreamItem> out;
    const Poll p = poll(out);
    if (p == Poll::Item) co_return out;
    if (p == Poll::Again) continue;
    // Nothing on either side: wait for whichever is ready first. A wait only looks, so the
    // one that loses the race is cancelled without taking anything.
    if (engine_events && notifications) {
      co_await (engine_events->async_wait_ready(asio::use_awaitable) ||
                notifications->async_wait_ready(asio::use_awaitable));
    } else if (engine_events) {
      co_await engine_events->async_wait_ready(asio::use_awaitable);
    } else {
      co_await notifications->async_wait_ready(asio::use_awaitable);
    }
  }
}
#pragma GCC diagnostic pop

std::optional<EventStreamItem> EventStream::next() {
  asio::io_context io;
  std::optional<EventStreamItem> result;
  std::exception_ptr failure;
  asio::co_spawn(io, async_next(), [&](std::exception_ptr e, std::optional<EventStreamItem> item) {
    failure = e;
    result = std::move(item);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace zyr::app_core
