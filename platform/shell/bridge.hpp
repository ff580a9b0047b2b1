#pragma once
// The native half of the page bridge: the main loop that every GUI call is marshalled onto,
// each window's ordered outbox to its page (replies, channel messages, window events) with
// flow control, the one-shot reply handle and the per-call channel.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/wait.hpp"

namespace zyr::shell {

// The text a call rejects with when its reply handle went away unanswered.
inline constexpr std::string_view DROPPED_REPLY_TEXT = "応答のないまま処理が終わりました";

// A drag of files over a window as its page hears of it: enter, over and leave while the
// pointer moves, and drop with the paths once it is let go; positions in the window's
// physical pixels.
enum class DragKind { Enter, Over, Leave, Drop };
struct DragEvent {
  DragKind kind = DragKind::Over;
  int x = 0;
  int y = 0;
  std::vector<std::string> paths;  // a drop's only

  bool operator==(const DragEvent&) const = default;
};

// ---- the main loop --------------------------------------------------------------------------

// The thread that owns every window. Functions posted from any thread run there in order.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Queues `fn`; false (and `fn` is dropped unrun) once the loop has stopped.
  virtual bool post(std::move_only_function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
};

// The queue behind a MainLoop: `wake` is called (outside the lock) when the first function
// arrives in an empty queue; the loop then calls drain(). stop() drops what is left.
class PostQueue {
 public:
  explicit PostQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
  bool post(std::move_only_function<void()> fn);
  // Runs the functions queued when it starts (later ones wait for the next wake); the number run.
  std::size_t drain();
  void stop();
  bool stopped() const;
  std::size_t pending() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::deque<std::move_only_function<void()>> queue_;
  bool scheduled_ = false;
  bool stopped_ = false;
};

// ---- one window's way to its page -------------------------------------------------------------

// What the outbox hands to the page, on the main thread: one batch of items as a JSON array
// text, tagged with the page it is meant for.
using DeliverFn = std::function<void(const std::string& page, std::string batch)>;

// One window's ordered outbox, shared by everything that answers or sends to that window from
// any thread. Items go to the page in the order they were queued, in batches; at most
// kMaxInFlight batches wait for the page's acknowledgement, so a page that falls behind holds
// the items here, where senders on channels can wait for room.
class WindowOutbox : public std::enable_shared_from_this<WindowOutbox> {
 public:
  static constexpr std::size_t kMaxInFlight = 2;
  static constexpr std::size_t kMaxBatchItems = 2048;
  static constexpr std::size_t kMaxBatchBytes = std::size_t(2) << 20;
  // Channel messages queued beyond this make channel senders wait (async_wait_room).
  static constexpr std::size_t kChannelRoom = 1024;

  WindowOutbox(std::string label, MainLoop& loop);

  const std::string& label() const { return label_; }

  // The page's generation: raised whenever a page goes away or another page speaks, so that
  // replies and channels of an earlier page fail instead of reaching the new one.
  std::uint64_t generation() const;
  // A message from page `page` arrived: a page other than the current one starts a generation.
  // Returns the generation the message belongs to.
  std::uint64_t page_spoke(const std::string& page);
  // The page is gone (another document committed, or its process ended): a new generation with
  // no page.
  void page_leaving();
  // The window is gone: every later queueing fails.
  void close();
  bool is_open() const;

  // Queues a reply to call `call` of generation `gen`; false when that page is gone.
  bool queue_reply(std::uint64_t gen, std::uint64_t call, bool ok, std::string_view json);
  bool queue_reply_bytes(std::uint64_t gen, std::uint64_t call, const std::vector<std::uint8_t>& bytes);
  // Queues one message on channel `channel`; false when the page is gone or released it.
  bool queue_channel(std::uint64_t gen, std::uint64_t channel, std::string_view json);
  // Queues a window event for whatever page the window shows; false when the window is gone.
  bool queue_event(std::string_view name, std::string_view payload_json);
  // Queues a step of a drag of files over the window.
  bool queue_file_drag(const DragEvent& event);

  // Channel `channel` of generation `gen` becomes live (an invocation carried it).
  bool open_channel(std::uint64_t gen, std::uint64_t channel);
  // The page released the channel.
  void release_channel(std::uint64_t channel);
  bool channel_live(std::uint64_t gen, std::uint64_t channel) const;
  // Completes (with success) as soon as fewer than kChannelRoom channel messages wait, or the
  // channel is dead (the next send then fails). The completion runs on the handler's executor.
  template <class Token>
  auto async_wait_room(std::uint64_t gen, std::uint64_t channel, Token&& token) {
    auto st = state_;
    return runtime::detail::async_wait(
        std::move(st),
        [s = state_.get(), gen, channel] {
          return s->queued_channel < kChannelRoom || !s->live(gen, channel);
        },
        std::forward<Token>(token));
  }
  // Blocks the calling thread the same way (never on the main thread).
  void wait_room(std::uint64_t gen, std::uint64_t channel);

  // Main thread: the page acknowledged one batch.
  void acknowledged(const std::string& page);
  // Main thread: where batches go (the native window); set before anything is queued.
  void set_deliver(DeliverFn deliver);

  struct Stats {
    std::uint64_t batches = 0;
    std::uint64_t items = 0;
    std::uint64_t flush_ns = 0;  // main-loop time spent building and handing over batches
  };
  Stats stats() const;
  std::size_t queued() const;

 private:
  struct State {
    std::mutex mu;
    runtime::detail::Waiters waiters;
    std::uint64_t generation = 1;
    std::string page;  // the page of the current generation; empty while none spoke
    bool open = true;
    std::deque<std::string> items;
    std::size_t queued_channel = 0;
    std::deque<bool> is_channel;  // per item: whether it counts against the channel room
    std::set<std::uint64_t> channels;
    std::size_t in_flight = 0;
    bool flush_posted = false;
    Stats stats;
    std::condition_variable room;

    bool live(std::uint64_t gen, std::uint64_t channel) const {
      return open && gen == generation && channels.count(channel) != 0;
    }
  };
  // Under the lock: drops everything of the old page and starts generation + 1.
  void next_generation_locked(State& s, std::string page);
  // Under the lock: queues an item and posts a flush when one may go out.
  bool push_locked(std::unique_lock<std::mutex>& lock, std::string item, bool channel);
  void maybe_post_locked(State& s);
  void flush();
  void wake_all(std::unique_lock<std::mutex>& lock);

  const std::string label_;
  MainLoop& loop_;
  std::shared_ptr<State> state_;
  DeliverFn deliver_;  // main thread only
};

// ---- replies and channels -----------------------------------------------------------------

// Answers one call of one page, exactly once, from any thread. Move-only; one that goes away
// unanswered rejects the call with DROPPED_REPLY_TEXT, so no promise in the page hangs.
class ReplyHandle {
 public:
  ReplyHandle() = default;
  ReplyHandle(std::shared_ptr<WindowOutbox> outbox, std::uint64_t generation, std::uint64_t call)
      : outbox_(std::move(outbox)), generation_(generation), call_(call), answered_(!outbox_) {}
  ReplyHandle(ReplyHandle&& o) noexcept;
  ReplyHandle& operator=(ReplyHandle&& o) noexcept;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  // Success with a JSON text (the caller's promise resolves with the value).
  bool ok_json(std::string_view json);
  // Success with raw bytes (the promise resolves with an ArrayBuffer).
  bool ok_bytes(const std::vector<std::uint8_t>& bytes);
  // Failure with a JSON value (the promise rejects with it as it is).
  bool fail_json(std::string_view json);
  // Failure with a message: a JSON string.
  bool fail_text(std::string_view message);

  // True once answered (or moved from): later answers do nothing and give false.
  bool answered() const { return answered_; }
  std::uint64_t call() const { return call_; }

 private:
  bool finish(bool ok, std::string_view json);
  std::shared_ptr<WindowOutbox> outbox_;
  std::uint64_t generation_ = 0;
  std::uint64_t call_ = 0;
  bool answered_ = true;  // a default or moved-from handle answers nothing
};

// A per-call channel to the page that created it. Copies share it; any thread may send.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<WindowOutbox> outbox, std::uint64_t generation, std::uint64_t id)
      : outbox_(std::move(outbox)), generation_(generation), id_(id) {}

  // Delivers one JSON text as one message, in the order of the sends. False once it cannot be
  // delivered: the page reloaded, released the channel, or the window closed.
  bool send(std::string_view json) const;
  // Whether a send could still be delivered now.
  bool live() const;
  // Waits (without blocking a thread) for room in the window's outbox: a sender that calls
  // this before each send is held back while the page falls behind.
  template <class Token>
  auto async_wait_room(Token&& token) const {
    return outbox_->async_wait_room(generation_, id_, std::forward<Token>(token));
  }
  // The same, blocking the calling thread (never call it on the main thread).
  void wait_room() const;

  std::uint64_t id() const { return id_; }
  const std::string& window_label() const;

 private:
  std::shared_ptr<WindowOutbox> outbox_;
  std::uint64_t generation_ = 0;
  std::uint64_t id_ = 0;
};

// ---- texts of the batches (shared with the page script) ---------------------------------------

// Item forms: [0,call,ok,value] reply, [1,call,"base64"] byte reply, [2,channel,message],
// [3,"event",payload], [4,[paths]].
std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace zyr::shell
