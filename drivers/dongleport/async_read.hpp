#pragma once
// The streaming reader: a thread that owns the dongle, keeps bulk transfers in flight,
// queues their bytes for the consumer and applies retuning between transfers.

#include "dongleport/dongleport.hpp"
#include "dongleport/error.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace dongleport {

inline constexpr std::size_t READER_TRANSFERS = 15;
inline constexpr std::size_t READER_BUFFER_LEN = 262144;
inline constexpr std::size_t READER_MAX_QUEUED = 30;
inline constexpr std::uint8_t READER_ENDPOINT = 0x81;

struct SetCenterFreq {
  std::uint32_t frequency;
};
struct SetGain {
  std::optional<std::int32_t> gain;  // absent: automatic
};
struct SetSampleRate {
  std::uint32_t rate;
};
using ReaderCommand = std::variant<SetCenterFreq, SetGain, SetSampleRate>;

struct Samples {
  std::vector<std::uint8_t> bytes;
  std::uint64_t generation;
};
struct Reconfigured {
  ReaderCommand command;
  std::uint64_t generation;
};
using ReaderEvent = std::variant<Samples, Reconfigured>;
using ReaderMessage = std::expected<ReaderEvent, RtlError>;

namespace detail {

// An unbounded channel with one receiving end; sending fails once the receiver is gone.
template <class T>
class Channel {
 public:
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (!receiver_open_) return false;
    queue_.push_back(std::move(value));
    return true;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }
  // Drops the receiving end and whatever was not taken.
  void close_receiver() {
    std::deque<T> discarded;
    {
      std::lock_guard lock(mu_);
      receiver_open_ = false;
      discarded.swap(queue_);
    }
  }

 private:
  std::mutex mu_;
  std::deque<T> queue_;
  bool receiver_open_ = true;
};

struct CommandRequest {
  ReaderCommand command;
  std::promise<RtlResult<std::uint64_t>> reply;
};

}  // namespace detail

class AsyncReader {
 public:
  AsyncReader(AsyncReader&&) noexcept = default;
  AsyncReader& operator=(AsyncReader&&) = delete;
  // Stops the reader, discards untaken messages and waits for the thread.
  ~AsyncReader();

  // Applies a command between transfers and waits for the reader's reply: the new
  // generation or the command's error.
  RtlResult<std::uint64_t> control(ReaderCommand command);
  // The next message, never waiting.
  std::optional<ReaderMessage> try_recv();
  std::uint64_t dropped() const { return dropped_->load(); }
  std::size_t queued() const { return queued_->load(); }
  // Set to ask the reader to end; the reader sets it when it has ended.
  const std::shared_ptr<std::atomic<bool>>& stop() const { return stop_; }

  // The reader thread's body.
  static void run(RtlDevice device, std::unique_ptr<zyr::usb::BulkInStream> stream,
                  std::shared_ptr<detail::Channel<detail::CommandRequest>> commands,
                  std::shared_ptr<detail::Channel<ReaderMessage>> data, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<std::atomic<std::size_t>> queued, std::shared_ptr<std::atomic<std::uint64_t>> dropped);

 private:
  friend class RtlDevice;
  AsyncReader() = default;

  std::shared_ptr<detail::Channel<detail::CommandRequest>> commands_;
  std::shared_ptr<detail::Channel<ReaderMessage>> data_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::thread thread_;
};

}  // namespace dongleport
