/*
 * Keeps one process-wide list of sinks and a level threshold, and hands each enabled record to
 * every sink. write checks the level, builds a Record, copies the sink list under the registry
 * lock and calls the sinks only after releasing it, so a sink may add or remove sinks without
 * deadlock and a removed sink stays alive until its call returns. format_line builds the file line
 * in local time; StderrSink and CaptureSink are the sinks defined here, and CaptureScope pairs
 * add_sink with a raised level.
 */
#include "platform/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

namespace zyr::log {
namespace {

struct Registry {
  std::mutex mu;
  // Starts with one StderrSink, so records reach standard error until set_sinks replaces the list.
  std::vector<std::shared_ptr<Sink>> sinks{std::make_shared<StderrSink>()};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

// Held as an int so it can be atomic; a record passes when its level number is at most this, so
// Info (3) lets Error, Warn and Info through.
std::atomic<int> g_max_level{int(Level::Info)};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enum, which is then labelled INFO.
  return "INFO";
}

void set_sinks(std::vector<std::shared_ptr<Sink>> sinks) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks = std::move(sinks);
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Removes by pointer equality, so every entry holding this same sink goes; a sink never added
  // leaves the list unchanged.
  std::erase(r.sinks, sink);
}

void set_max_level(Level level) { g_max_level.store(int(level)); }
Level max_level() { return Level(g_max_level.load()); }
// A relaxed load is enough here: the check only decides whether to do work and orders no other
// memory.
bool enabled(Level level) { return int(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string message) {
  if (!enabled(level)) return;
  Record rec{level, std::string(target), std::move(message)};
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // A copy of the shared_ptrs keeps each sink alive for the calls below even if another thread
    // removes it meanwhile.
    sinks = r.sinks;
  }
  for (auto& s : sinks) {
    try {
      s->write(rec);
    } catch (...) {
      // A failing sink must never take the caller down.
    }
  }
}

std::string format_line(const Record& record, std::int64_t unix_seconds) {
  const time_t secs = time_t(unix_seconds);
  std::tm tm{};
  // If conversion fails every field is zero, and the line then reads "[1900-01-00][00:00:00]".
  if (localtime_r(&secs, &tm) == nullptr) tm = std::tm{};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(record.level), record.target,
                     record.message);
}

void StderrSink::write(const Record& record) {
  const std::string line = fmt::format("[{}][{}] {}\n", level_name(record.level), record.target, record.message);
  // The whole line goes out in one fwrite call.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can read it while other threads keep logging.
  return records_;
}

std::size_t CaptureSink::count(std::string_view message, std::string_view target) const {
  std::lock_guard lock(mu_);
  return std::size_t(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
    return r.message == message && (target.empty() || r.target == target);
  }));
}

std::size_t CaptureSink::count_at(Level level, std::string_view message, std::string_view target) const {
  std::lock_guard lock(mu_);
  return std::size_t(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
    return r.level == level && r.message == message && (target.empty() || r.target == target);
  }));
}

std::size_t CaptureSink::count_containing(std::string_view fragment) const {
  std::lock_guard lock(mu_);
  return std::size_t(std::count_if(records_.begin(), records_.end(),
                                   [&](const Record& r) { return r.message.find(fragment) != std::string::npos; }));
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// saved_level_ is read before set_max_level raises the level, so the destructor restores the level
// that held before the scope.
CaptureScope::CaptureScope() : sink_(std::make_shared<CaptureSink>()), saved_level_(max_level()) {
  add_sink(sink_);
  set_max_level(Level::Trace);
}

// Nested scopes restore the right level only when destroyed in reverse order of creation.
CaptureScope::~CaptureScope() {
  remove_sink(sink_);
  set_max_level(saved_level_);
}

}  // namespace zyr::log
