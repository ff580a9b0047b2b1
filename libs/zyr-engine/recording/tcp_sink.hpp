#pragma once
// The TCP sink: frame and event lines offered by every radio go, one JSON text and a line feed
// each, to one external listener, with reconnection, back-off and status reports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/queue.hpp"
#include "platform/runtime/thread.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/events.hpp"

namespace zyr::engine {

inline constexpr std::string_view kTcpSinkTarget = "zyr_engine::tcp_sink";
inline constexpr std::size_t kTcpSinkQueueLines = 256;

// One offered line, without its line feed; shared so queuing copies nothing.
using SinkLine = std::shared_ptr<const std::string>;

// The delays of the sender; tests shorten them.
struct TcpSinkTimings {
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::milliseconds report_interval{10000};
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds send_timeout{1000};
  std::chrono::milliseconds stop_wait{1800};
};

// What the producers, the sender thread and the engine share; empty while no sink runs.
class TcpSinkSlot {
 public:
  struct Filled {
    runtime::BoundedSender<SinkLine> lines;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // offered lines that found the queue full
    std::uint64_t sink_id = 0;
    bool frames = false;
    bool events = false;
  };

  // The running sink's dropped count; 0 when empty.
  std::uint64_t dropped() const;
  bool is_filled() const;

 private:
  friend class TcpSink;
  mutable std::mutex mutex_;
  std::optional<Filled> filled_;
};

// Starts the sender thread: `runtime::Thread::spawn`, or a stand-in in tests.
using TcpSinkSpawn = std::function<std::expected<runtime::Thread, std::string>(
    std::string_view name, std::size_t stack_size, std::move_only_function<void()> body)>;

// "{host}:{port}" (an IPv6 literal without brackets).
std::string tcp_target(std::string_view host, std::uint16_t port);

// The running sink, held by the engine. Dropping it stops it.
class TcpSink {
 public:
  // Fills the slot (keeping a filled slot's dropped count) and starts "zyr-tcp-sink". When the
  // thread cannot be started the error is logged, the slot emptied, and the sink runs idle.
  static TcpSink start(const TcpSinkConfig& config, std::shared_ptr<TcpSinkSlot> slot, EventSender events,
                       TcpSinkTimings timings = {}, const TcpSinkSpawn& spawn = runtime::Thread::spawn);

  // Whether the running sink forwards lines of `kind` ("frames" or "events").
  static bool wants(TcpSinkSlot& slot, std::string_view kind);
  // Offers one line without waiting: queued, or dropped (counted when the queue is full).
  static void send_line(TcpSinkSlot& slot, std::string_view kind, std::string_view line);
  // Empties the slot when `sink_id` filled it; a slot of a later start is left alone.
  static void clear_slot(TcpSinkSlot& slot, std::uint64_t sink_id);

  TcpSink(TcpSink&&) noexcept;
  TcpSink& operator=(TcpSink&&) noexcept;
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;
  ~TcpSink();

  // Empties the slot, stops the thread (waiting at most the stop wait) and reports "止めた",
  // also when the thread never started.
  void stop();

  const std::string& target() const;
  std::uint64_t sink_id() const;

 private:
  struct State;
  explicit TcpSink(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zyr::engine
