// Per-minute statistics of a running radio: their JSON line and their day file.

#include "zyr-engine/stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/json/writer.hpp"
#include "zyr-engine/pipeline/stamp.hpp"

namespace zyr::engine {
namespace {

std::uint64_t growth(std::uint64_t total, std::uint64_t previous) { return total < previous ? 0 : total - previous; }

}  // namespace

std::string StatsLine::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("ts");
  w.string(ts);
  w.key("radio");
  w.string(radio);
  if (ch) {
    w.key("ch");
    w.string(*ch);
    w.key("frames");
    w.u64(counts.frames);
    w.key("received");
    w.u64(counts.received);
    w.key("events");
    w.u64(counts.events);
  } else {
    w.key("queue_fill_max");
    w.f32(queue_fill_max);  // null when not finite
    w.key("dropped");
    w.u64(dropped);
    w.key("overflow");
    w.u64(overflow);
  }
  w.end_object();
  return w.take();
}

std::string stats_file_name(const std::string& day) { return day + "_stats.jsonl"; }

StatsWriter::StatsWriter(DecodeStatsSettings s)
    : radio_(std::move(s.radio_id)),
      output_(std::move(s.output)),
      clock_(std::move(s.clock)),
      period_start_(s.first_period) {}

void StatsWriter::note_queue_fill(float fill) {
  if (fill > queue_fill_max_) queue_fill_max_ = fill;
}

std::vector<WriterError> StatsWriter::tick(std::uint64_t dropped_total, std::uint64_t overflow_total) {
  const time::Timestamp minute = truncate_to_minute(clock_->now());
  if (minute > period_start_) return write_line(minute, dropped_total, overflow_total);
  return {};
}

std::vector<WriterError> StatsWriter::write_line(time::Timestamp period_start, std::uint64_t dropped_total,
                                                 std::uint64_t overflow_total) {
  const std::string ts = format_timestamp(period_start_);
  std::vector<std::string> lines;
  lines.reserve(channels_.size() + 1);
  for (const auto& [ch, counts] : channels_) {  // std::map: ascending byte order of the id
    StatsLine line;
    line.ts = ts;
    line.radio = radio_;
    line.ch = ch;
    line.counts = counts;
    lines.push_back(line.to_json());
  }
  StatsLine radio_line;
  radio_line.ts = ts;
  radio_line.radio = radio_;
  radio_line.queue_fill_max = queue_fill_max_;
  radio_line.dropped = growth(dropped_total, prev_dropped_);
  radio_line.overflow = growth(overflow_total, prev_overflow_);
  lines.push_back(radio_line.to_json());
  const std::string day = business_day(period_start_, output_.day_boundary_hour);

  // The next period starts whether or not these lines reach the disk.
  period_start_ = period_start;
  channels_.clear();
  queue_fill_max_ = 0.0f;
  prev_dropped_ = dropped_total;
  prev_overflow_ = overflow_total;

  if (!output_.write_frames && !output_.write_events && !output_.write_audio) return {};

  const std::string file_name = stats_file_name(day);
  // As for the other day files: no folder set means nowhere to write, not the working folder.
  if (output_.dir.empty()) return {WriterError{file_name, "出力先が設定されていない"}};
  const std::string path = (std::filesystem::path(output_.dir) / file_name).string();
  std::error_code ec;
  std::filesystem::create_directories(output_.dir, ec);
  if (ec) return {WriterError::from_io(path, ec)};
  // Never through a symbolic link planted under the day file's name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return {WriterError::from_errno(path, errno)};
  std::vector<WriterError> out;
  for (std::string& line : lines) {
    line.push_back('\n');
    // One write per line, so lines of radios sharing the file interleave whole.
    if (const int err = write_fully(fd, line.data(), line.size()); err != 0) {
      out.push_back(write_error(path, err));
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace zyr::engine
