#include "app/commands/subscribe.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "zyr-app-core/ops.hpp"
#include "zyr-engine/events.hpp"

namespace zyr::app::commands {

namespace asio = boost::asio;

void PumpHandle::cancel() const {
  if (control_->cancelled.exchange(true)) return;
  auto control = control_;
  asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::all); });
}

void EventSubscription::replace(PumpHandle next) {
  std::lock_guard lock(mu_);
  if (pump_) pump_->cancel();
  pump_.emplace(std::move(next));
}

std::optional<PumpHandle> EventSubscription::current() const {
  std::lock_guard lock(mu_);
  return pump_;
}

// g++ 12 takes Boost.Asio's frame recycling for a mismatched new/delete pair once enough of a
// coroutine is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> event_pump(app_core::ClientEvents feed, shell::Channel channel,
                                 std::shared_ptr<PumpHandle::Control> control) {
  for (;;) {
    if (control->cancelled.load()) co_return;
    // Held back while the window falls behind, so losses happen on the engine bus.
    co_await channel.async_wait_room(asio::use_awaitable);
    if (control->cancelled.load()) co_return;
    auto item = co_await feed.next();
    if (!item) co_return;
    if (control->cancelled.load()) co_return;
    const auto* event = std::get_if<engine::EngineEvent>(&*item);
    if (!event) continue;  // notifications reach the windows as window events instead
    std::string text;
    text.reserve(128);
    engine::write_engine_event(text, *event);
    if (!channel.send(text)) co_return;
  }
}

void start_pump(EventSubscription& subscription, app_core::ClientEvents feed, shell::Channel channel,
                runtime::Runtime& runtime) {
  auto control = std::make_shared<PumpHandle::Control>(asio::make_strand(runtime.executor()));
  subscription.replace(PumpHandle(control));
  asio::co_spawn(control->strand, event_pump(std::move(feed), std::move(channel), control),
                 asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {
                   // Cancellation and a closed window end the pump alike, without a word.
                   control->finished = true;
                 }));
}

asio::awaitable<void> subscribe(shell::Invocation inv) {
  auto state = inv.state<app_core::AppState>("state");
  if (!state) {
    inv.reply().fail_text(state.error());
    co_return;
  }
  auto subscription = inv.state<EventSubscription>("subscription");
  if (!subscription) {
    inv.reply().fail_text(subscription.error());
    co_return;
  }
  auto channel = inv.channel("onEvent");
  if (!channel) {
    inv.reply().fail_text(channel.error());
    co_return;
  }
  // Opening the feed takes the engine lock, which an engine operation may hold for a while.
  // (The job is named first: g++ 12 destroys a lambda temporary of a co_await expression twice.)
  auto open_feed = [shared = *state] { return app_core::ops::subscribe(*shared); };
  auto& runtime = inv.app().runtime();
  auto feed = co_await runtime.spawn_blocking(std::move(open_feed), asio::use_awaitable);
  if (!feed) {
    inv.reply().fail_text(feed.error().describe());
    co_return;
  }
  start_pump(**subscription, std::move(*feed), std::move(*channel), inv.app().runtime());
  inv.reply().ok_json("null");
}

#pragma GCC diagnostic pop

void register_subscribe(shell::CommandTable& table) { table.add_async("subscribe", subscribe); }

}  // namespace zyr::app::commands
