/*
 * Turns app events into the desktop window payload and the web console frame, and merges two
 * receive buses into one client feed. try_next polls both sides without waiting and draws which
 * side to check first from a per-feed xorshift state. A side whose bus reports closure is reset,
 * and the feed ends once both are reset. next alternates try_next with wait_ready until an item or
 * the end appears, and wait_next runs next to completion on a private io_context on the calling
 * thread.
 */
#include "zyr-app-core/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <random>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace zyr::app_core {

namespace asio = boost::asio;

// Only a voice component change carries a payload; every other event kind gives the JSON text
// null.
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

namespace {

// splitmix64: a fresh, well-mixed seed for each feed from one process-wide sequence.
std::uint64_t next_seed() {
  // Two 32-bit draws fill the low and high halves of the starting counter, and each call advances
  // it by a fixed step, so feeds made together still get distinct inputs.
  static std::atomic<std::uint64_t> counter{std::random_device{}() | (std::uint64_t(std::random_device{}()) << 32)};
  std::uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // The low bit is forced on because an xorshift state of zero would stay zero and always pick the
  // same side.
  return (z ^ (z >> 31)) | 1;
}

}  // namespace

ClientEvents::ClientEvents(std::optional<engine::EventReceiver> engine_events,
                           std::optional<state::NotificationReceiver> notifications)
    : engine_events(std::move(engine_events)), notifications(std::move(notifications)), random_(next_seed()) {}

ClientEvents::Poll ClientEvents::poll_engine(std::optional<ClientEvent>& out) {
  if (!engine_events) return Poll::Empty;
  auto r = engine_events->try_recv();
  if (r) {
    // Index 0 of ClientEvent is the engine event alternative and index 1 the notification.
    out.emplace(std::in_place_index<0>, std::move(*r));
    return Poll::Item;
  }
  switch (r.error().kind) {
    case runtime::RecvError::Lagged:
      log::warn(EVENTS_LOG_TARGET,
                "フロントが追いつかず {} 件のイベントを捨てた（種別を問わず古い順。JSONL には記録済み）",
                r.error().lagged);
      // A lag is logged and answered with Again, so the caller polls once more rather than
      // treating the side as empty.
      return Poll::Again;
    case runtime::RecvError::Closed:
      // Once reset, this side reports Empty, and with the other side gone as well ended() becomes
      // true.
      engine_events.reset();
      return Poll::Again;
    default:
      return Poll::Empty;
  }
}

ClientEvents::Poll ClientEvents::poll_notifications(std::optional<ClientEvent>& out) {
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

std::variant<ClientEvent, ClientEvents::Ended, ClientEvents::NotYet> ClientEvents::try_next() {
  for (;;) {
    if (ended()) return Ended{};
    // xorshift64: one fair bit per check picks the side looked at first.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    // Bit 32 of the state is the coin.
    const bool engine_first = (random_ >> 32) & 1;
    std::optional<ClientEvent> out;
    Poll p = engine_first ? poll_engine(out) : poll_notifications(out);
    // The second side is polled only when the first was empty; an Again from the first goes round
    // the loop, so ended() is checked and the coin redrawn.
    if (p == Poll::Empty) p = engine_first ? poll_notifications(out) : poll_engine(out);
    if (p == Poll::Item) return std::move(*out);
    // Both sides empty: nothing was taken, so the caller may wait and retry.
    if (p == Poll::Empty) return NotYet{};
  }
}

// g++ 12 takes Boost.Asio's frame recycling (class operator new, then operator delete of the
// same class) for a mismatched pair once enough of this coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> ClientEvents::wait_ready() {
  using namespace asio::experimental::awaitable_operators;
  // A wait only looks, so the one that loses the race is cancelled without taking anything.
  if (engine_events && notifications) {
    co_await (engine_events->async_wait_ready(asio::use_awaitable) ||
              notifications->async_wait_ready(asio::use_awaitable));
  } else if (engine_events) {
    co_await engine_events->async_wait_ready(asio::use_awaitable);
  } else if (notifications) {
    co_await notifications->async_wait_ready(asio::use_awaitable);
  }
}

asio::awaitable<std::optional<ClientEvent>> ClientEvents::next() {
  for (;;) {
    auto r = try_next();
    if (auto* item = std::get_if<ClientEvent>(&r)) co_return std::move(*item);
    if (std::holds_alternative<Ended>(r)) co_return std::nullopt;
    // Whatever readiness ended the wait is resolved by try_next on the next pass.
    co_await wait_ready();
  }
}
#pragma GCC diagnostic pop

std::optional<ClientEvent> ClientEvents::wait_next() {
  asio::io_context io;
  std::optional<ClientEvent> result;
  std::exception_ptr failure;
  // The handler captures locals by reference, which holds because io.run below returns only after
  // the coroutine has finished.
  asio::co_spawn(io, next(), [&](std::exception_ptr e, std::optional<ClientEvent> item) {
    failure = e;
    result = std::move(item);
  });
  io.run();
  // An exception thrown inside next reaches the caller of wait_next instead of staying in the
  // handler.
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace zyr::app_core
