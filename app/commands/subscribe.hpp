#pragma once
// The desktop event subscription: the command `subscribe` and the one event pump it runs,
// which sends every engine event as one JSON message on the caller's channel. A new
// subscription cancels the pump before it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/pool.hpp"
#include "platform/shell/commands.hpp"
#include "zyr-app-core/events.hpp"

namespace zyr::app::commands {

// The handle of one running pump: asking it to stop takes effect the next time it would wait
// for an event; a message already being sent completes.
class PumpHandle {
 public:
  struct Control {
    explicit Control(boost::asio::strand<runtime::Runtime::executor_type> s) : strand(std::move(s)) {}
    boost::asio::strand<runtime::Runtime::executor_type> strand;
    boost::asio::cancellation_signal signal;  // used on the strand only
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
  };
  explicit PumpHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  void cancel() const;
  bool finished() const { return control_->finished.load(); }

 private:
  std::shared_ptr<Control> control_;
};

// Managed state: the slot of the one running pump (empty until the first subscribe).
class EventSubscription {
 public:
  // Cancels the pump held (if any) and keeps `next` instead, under the slot's lock.
  void replace(PumpHandle next);
  std::optional<PumpHandle> current() const;

 private:
  mutable std::mutex mu_;
  std::optional<PumpHandle> pump_;
};

// Starts a pump over `feed` to `channel` on the runtime and makes it the subscription's one
// pump. The feed must have been opened before the old pump is cancelled (so nothing falls
// between the two).
void start_pump(EventSubscription& subscription, app_core::ClientEvents feed, shell::Channel channel,
                runtime::Runtime& runtime);

// The pump's body: one message per engine event, in bus order; notifications are skipped.
// Ends quietly when the feed ends, a send fails or it is cancelled.
boost::asio::awaitable<void> event_pump(app_core::ClientEvents feed, shell::Channel channel,
                                        std::shared_ptr<PumpHandle::Control> control);

// The command: {onEvent: channel}; state AppState and EventSubscription. Answers null.
boost::asio::awaitable<void> subscribe(shell::Invocation invocation);

void register_subscribe(shell::CommandTable& table);

}  // namespace zyr::app::commands
