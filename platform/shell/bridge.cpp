/*
 * Implements the queues that carry work to the main loop and text to a window's page. PostQueue
 * gathers functions from any thread, calls wake once each time it goes from empty to non-empty,
 * and runs a whole batch in drain. WindowOutbox keeps its items in a shared State under one mutex;
 * each queueing checks the window and generation, then may post one flush to the main loop. That
 * flush joins items into one JSON array batch and hands it to deliver, and acknowledged frees a
 * slot so the next flush can go. ReplyHandle and Channel hold a generation and an id and queue
 * through the outbox.
 */
#include "platform/shell/bridge.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace zyr::shell {

// ---- PostQueue -----------------------------------------------------------------------------

bool PostQueue::post(std::move_only_function<void()> fn) {
  // Only the post that sets scheduled_ calls wake, so a burst of posts before the next drain wakes
  // the loop once.
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      wake = true;
    }
  }
  // wake_ runs outside the lock, so a wake function that calls post or pending cannot deadlock on
  // the non-recursive mu_.
  if (wake && wake_) wake_();
  return true;
}

std::size_t PostQueue::drain() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // Clearing scheduled_ together with the swap means a post made while this batch runs sees
    // false and wakes the loop again, so no function waits unnoticed.
    batch.swap(queue_);
    scheduled_ = false;
  }
  // Runs without the lock, so functions may post; those go to the next batch.
  for (auto& fn : batch) fn();
  return batch.size();
}

void PostQueue::stop() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  // Dropped outside the lock: what they hold (promises, replies) may post again and fail.
}

bool PostQueue::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::size_t PostQueue::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// ---- WindowOutbox --------------------------------------------------------------------------

namespace {

// Call 7 answered ok with {"a":1} gives [0,7,1,{"a":1}]; the JSON text is put in as it is.
std::string reply_item(std::uint64_t call, bool ok, std::string_view json) {
  std::string s;
  s.reserve(json.size() + 32);
  s += "[0,";
  s += std::to_string(call);
  s += ok ? ",1," : ",0,";
  s += json;
  s += ']';
  return s;
}

}  // namespace

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each three bytes become four characters: 0x4d 0x61 0x6e make v = 0x4d616e, whose 6-bit groups
  // 19, 22, 5 and 46 give "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=", so the length is
  // always a multiple of four; empty input gives "".
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

WindowOutbox::WindowOutbox(std::string label, MainLoop& loop)
    : label_(std::move(label)), loop_(loop), state_(std::make_shared<State>()) {}

std::uint64_t WindowOutbox::generation() const {
  std::lock_guard lock(state_->mu);
  return state_->generation;
}

// Resetting in_flight keeps a new page from waiting on acknowledgements the old page will never
// send; flush_posted is kept, since a posted flush still runs and clears it.
void WindowOutbox::next_generation_locked(State& s, std::string page) {
  ++s.generation;
  s.page = std::move(page);
  s.items.clear();
  s.is_channel.clear();
  s.queued_channel = 0;
  s.channels.clear();
  s.in_flight = 0;
}

// The async waiters are taken under the lock, but both kinds of waiter are woken only after
// unlocking, since each re-checks its condition under mu.
void WindowOutbox::wake_all(std::unique_lock<std::mutex>& lock) {
  auto woken = state_->waiters.take();
  lock.unlock();
  state_->room.notify_all();
  runtime::detail::Waiters::wake(std::move(woken));
}

std::uint64_t WindowOutbox::page_spoke(const std::string& page) {
  std::unique_lock lock(state_->mu);
  auto& s = *state_;
  // The same page speaking again keeps the generation; any other page text starts generation + 1
  // with itself as the current page.
  if (s.page == page) return s.generation;
  next_generation_locked(s, page);
  const std::uint64_t gen = s.generation;
  wake_all(lock);
  return gen;
}

void WindowOutbox::page_leaving() {
  std::unique_lock lock(state_->mu);
  next_generation_locked(*state_, {});
  wake_all(lock);
}

void WindowOutbox::close() {
  std::unique_lock lock(state_->mu);
  auto& s = *state_;
  s.open = false;
  next_generation_locked(s, {});
  wake_all(lock);
}

bool WindowOutbox::is_open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

void WindowOutbox::maybe_post_locked(State& s) {
  // At most one flush is posted at a time, and none while kMaxInFlight (2) batches await
  // acknowledgement; flush and acknowledged call this again to keep things moving.
  if (s.flush_posted || s.items.empty() || s.in_flight >= kMaxInFlight || !s.open) return;
  s.flush_posted = true;
  // The weak pointer lets a queued flush outlive the outbox without keeping it alive; it then does
  // nothing.
  std::weak_ptr<WindowOutbox> weak = weak_from_this();
  if (!loop_.post([weak] {
        if (auto self = weak.lock()) self->flush();
      })) {
    // The stopped loop dropped the function, so the flag is cleared and a later call may try
    // again.
    s.flush_posted = false;
  }
}

bool WindowOutbox::push_locked(std::unique_lock<std::mutex>& lock, std::string item, bool channel) {
  auto& s = *state_;
  s.items.push_back(std::move(item));
  s.is_channel.push_back(channel);
  if (channel) ++s.queued_channel;
  maybe_post_locked(s);
  (void)lock;
  return true;
}

bool WindowOutbox::queue_reply(std::uint64_t gen, std::uint64_t call, bool ok, std::string_view json) {
  std::unique_lock lock(state_->mu);
  // A reply of an earlier generation gives false, so it never reaches the page that replaced the
  // caller.
  if (!state_->open || gen != state_->generation) return false;
  return push_locked(lock, reply_item(call, ok, json), false);
}

bool WindowOutbox::queue_reply_bytes(std::uint64_t gen, std::uint64_t call, const std::vector<std::uint8_t>& bytes) {
  // The base64 text is built before taking the lock, so encoding large replies does not hold up
  // other senders.
  std::string item = "[1," + std::to_string(call) + ",\"";
  item += base64(bytes);
  item += "\"]";
  std::unique_lock lock(state_->mu);
  if (!state_->open || gen != state_->generation) return false;
  return push_locked(lock, std::move(item), false);
}

bool WindowOutbox::queue_channel(std::uint64_t gen, std::uint64_t channel, std::string_view json) {
  std::string item;
  item.reserve(json.size() + 24);
  item += "[2,";
  item += std::to_string(channel);
  item += ',';
  item += json;
  item += ']';
  std::unique_lock lock(state_->mu);
  // live needs the window open, the same generation, and the channel opened and not released.
  if (!state_->live(gen, channel)) return false;
  return push_locked(lock, std::move(item), true);
}

bool WindowOutbox::queue_event(std::string_view name, std::string_view payload_json) {
  std::string item = "[3,";
  json::append_string(item, name);
  item += ',';
  item += payload_json;
  item += ']';
  std::unique_lock lock(state_->mu);
  // Events need only an open window: they carry no generation and go to whatever page is current.
  if (!state_->open) return false;
  return push_locked(lock, std::move(item), false);
}

bool WindowOutbox::queue_file_drag(const DragEvent& event) {
  static constexpr std::string_view kinds[] = {"enter", "over", "leave", "drop"};
  json::Writer w;
  w.begin_array();
  w.i64(4);
  w.begin_object();
  w.key("kind");
  // The table follows the enum's order Enter, Over, Leave, Drop.
  w.string(kinds[static_cast<int>(event.kind)]);
  w.key("x");
  w.i64(event.x);
  w.key("y");
  w.i64(event.y);
  if (event.kind == DragKind::Drop) {
    w.key("paths");
    w.begin_array();
    for (const auto& p : event.paths) w.string(p);
    w.end_array();
  }
  w.end_object();
  w.end_array();
  std::unique_lock lock(state_->mu);
  if (!state_->open) return false;
  return push_locked(lock, w.take(), false);
}

bool WindowOutbox::open_channel(std::uint64_t gen, std::uint64_t channel) {
  std::lock_guard lock(state_->mu);
  if (!state_->open || gen != state_->generation) return false;
  state_->channels.insert(channel);
  return true;
}

void WindowOutbox::release_channel(std::uint64_t channel) {
  std::unique_lock lock(state_->mu);
  // Releasing an unknown channel wakes nobody; otherwise waiting senders wake, see the channel
  // dead and their next send fails.
  if (state_->channels.erase(channel) == 0) return;
  wake_all(lock);
}

bool WindowOutbox::channel_live(std::uint64_t gen, std::uint64_t channel) const {
  std::lock_guard lock(state_->mu);
  return state_->live(gen, channel);
}

void WindowOutbox::wait_room(std::uint64_t gen, std::uint64_t channel) {
  std::unique_lock lock(state_->mu);
  auto& s = *state_;
  // Woken by wake_all through room; a dead channel also ends the wait.
  s.room.wait(lock, [&] { return s.queued_channel < kChannelRoom || !s.live(gen, channel); });
}

void WindowOutbox::acknowledged(const std::string& page) {
  std::lock_guard lock(state_->mu);
  auto& s = *state_;
  // An acknowledgement from a page other than the current one is ignored, because a new generation
  // already reset in_flight.
  if (page != s.page || s.in_flight == 0) return;
  --s.in_flight;
  maybe_post_locked(s);
}

void WindowOutbox::set_deliver(DeliverFn deliver) { deliver_ = std::move(deliver); }

void WindowOutbox::flush() {
  const auto started = std::chrono::steady_clock::now();
  std::string batch;
  std::string page;
  std::size_t count = 0;
  {
    std::unique_lock lock(state_->mu);
    auto& s = *state_;
    s.flush_posted = false;
    // A flush can find nothing to do when another flush already emptied the queue, the slots are
    // full, the window closed or no deliver is set.
    if (!s.open || s.items.empty() || s.in_flight >= kMaxInFlight || !deliver_) return;
    batch.reserve(std::min<std::size_t>(kMaxBatchBytes, 4096));
    batch += '[';
    std::size_t channel_items = 0;
    // Items are taken until 2048 or until the next would reach 2 MiB; the first always goes, so an
    // item larger than kMaxBatchBytes still leaves alone.
    while (!s.items.empty() && count < kMaxBatchItems &&
           (count == 0 || batch.size() + s.items.front().size() < kMaxBatchBytes)) {
      if (count) batch += ',';
      batch += s.items.front();
      if (s.is_channel.front()) ++channel_items;
      s.items.pop_front();
      s.is_channel.pop_front();
      ++count;
    }
    batch += ']';
    // Only channel items count against kChannelRoom, so replies and events never hold back channel
    // senders.
    s.queued_channel -= channel_items;
    ++s.in_flight;
    page = s.page;
    s.stats.batches += 1;
    s.stats.items += count;
    // With one slot still free and items left, the next flush is posted at once.
    maybe_post_locked(s);
    // Senders are woken only when this batch freed channel room.
    if (channel_items) {
      wake_all(lock);
    }
  }
  // deliver runs outside the lock so the window call does not block senders; the page text travels
  // with the batch so its acknowledgement can be matched.
  deliver_(page, std::move(batch));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  std::lock_guard lock(state_->mu);
  // flush_ns includes the time spent inside deliver.
  state_->stats.flush_ns += std::uint64_t(ns.count());
}

WindowOutbox::Stats WindowOutbox::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

std::size_t WindowOutbox::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->items.size();
}

// ---- ReplyHandle ---------------------------------------------------------------------------

ReplyHandle::ReplyHandle(ReplyHandle&& o) noexcept
    : outbox_(std::move(o.outbox_)), generation_(o.generation_), call_(o.call_), answered_(o.answered_) {
  // The moved-from handle counts as answered, so its destructor sends nothing.
  o.answered_ = true;
}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& o) noexcept {
  if (this != &o) {
    // A handle that is overwritten while unanswered rejects its own call first.
    if (!answered_) finish(false, {});
    outbox_ = std::move(o.outbox_);
    generation_ = o.generation_;
    call_ = o.call_;
    answered_ = o.answered_;
    o.answered_ = true;
  }
  return *this;
}

ReplyHandle::~ReplyHandle() {
  if (!answered_) finish(false, {});
}

bool ReplyHandle::finish(bool ok, std::string_view json) {
  if (answered_) return false;
  answered_ = true;
  // Empty JSON marks a dropped reply: the destructor and move assignment pass {}, and the page
  // gets DROPPED_REPLY_TEXT as a JSON string.
  if (json.empty()) {
    std::string dropped;
    json::append_string(dropped, DROPPED_REPLY_TEXT);
    return outbox_->queue_reply(generation_, call_, false, dropped);
  }
  return outbox_->queue_reply(generation_, call_, ok, json);
}

// Empty text becomes null here, so an explicit answer is never taken for a dropped one.
bool ReplyHandle::ok_json(std::string_view json) { return finish(true, json.empty() ? "null" : json); }

bool ReplyHandle::ok_bytes(const std::vector<std::uint8_t>& bytes) {
  if (answered_) return false;
  answered_ = true;
  return outbox_->queue_reply_bytes(generation_, call_, bytes);
}

bool ReplyHandle::fail_json(std::string_view json) { return finish(false, json.empty() ? "null" : json); }

bool ReplyHandle::fail_text(std::string_view message) {
  std::string s;
  json::append_string(s, message);
  return finish(false, s);
}

// ---- Channel -------------------------------------------------------------------------------

bool Channel::send(std::string_view json) const {
  // A default Channel has no outbox, so every send fails.
  if (!outbox_) return false;
  return outbox_->queue_channel(generation_, id_, json);
}

bool Channel::live() const { return outbox_ && outbox_->channel_live(generation_, id_); }

void Channel::wait_room() const {
  if (outbox_) outbox_->wait_room(generation_, id_);
}

const std::string& Channel::window_label() const {
  // A static empty string keeps the returned reference valid for a default Channel.
  static const std::string none;
  return outbox_ ? outbox_->label() : none;
}

}  // namespace zyr::shell
