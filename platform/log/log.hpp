#pragma once
// The one logging facade: a level, a target (the module path, e.g. "zyr_engine::worker")
// and a message. Sinks are pluggable; the default writes to standard error.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Replaces the process-wide sinks (none means records are dropped).
void set_sinks(std::vector<std::shared_ptr<Sink>> sinks);
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Records above this level are not formatted or written. Default: Info.
void set_max_level(Level level);
Level max_level();
bool enabled(Level level);

void write(Level level, std::string_view target, std::string message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(level)) write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Trace, target, f, std::forward<A>(a)...);
}

// One line of the log file (and of the console beside it): the local date and time of
// `unix_seconds`, the level and the target, each in brackets, one blank, the message and a line
// feed: "[2026-12-15][12:34:56][INFO][zyr_app] message\n". The file sink and its rotation plug
// in as another Sink that writes these lines.
std::string format_line(const Record& record, std::int64_t unix_seconds);

// Writes "[LEVEL][target] message" lines to standard error.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override;
};

// Keeps every record, for tests. Install with CaptureScope.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // Number of records whose message equals `message` exactly (any target when empty).
  std::size_t count(std::string_view message, std::string_view target = {}) const;
  // The same, counting only records of `level`.
  std::size_t count_at(Level level, std::string_view message, std::string_view target = {}) const;
  // Number of records whose message contains `fragment`.
  std::size_t count_containing(std::string_view fragment) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Installs a CaptureSink for its lifetime (on top of the sinks already present) and
// raises the level to Trace; restores both when it goes.
class CaptureScope {
 public:
  CaptureScope();
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  Level saved_level_;
};

}  // namespace zyr::log
