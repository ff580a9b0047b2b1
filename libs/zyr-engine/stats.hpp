#pragma once
// Per-minute statistics of a running radio: record counts per channel and the radio's queue
// and loss figures, appended as JSON Lines to the "{day}_stats.jsonl" day file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/clock.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/recording/recorder.hpp"

namespace zyr::engine {

// The content of one line: a channel line when `ch` is set, else the radio line.
struct StatsLine {
  std::string ts;
  std::string radio;
  std::optional<std::string> ch;
  ChannelCounts counts;       // channel line
  float queue_fill_max = 0;   // radio line
  std::uint64_t dropped = 0;  // radio line
  std::uint64_t overflow = 0; // radio line

  // The compact JSON object, without the line feed.
  std::string to_json() const;
};

// Owned by one radio's decode thread; no locking.
class StatsWriter final : public DecodeStats {
 public:
  // `settings.output.dir` is the radio's output folder (already the replay folder for a replay).
  explicit StatsWriter(DecodeStatsSettings settings);

  ChannelCountMap* counts() override { return &channels_; }
  void note_queue_fill(float fill) override;
  // Writes when the clock has moved into a later minute than the current period's.
  std::vector<WriterError> tick(std::uint64_t dropped_total, std::uint64_t overflow_total) override;
  // Ends the current period now (lines with an equal `ts` are normal) and starts one at
  // `period_start`.
  std::vector<WriterError> write_line(time::Timestamp period_start, std::uint64_t dropped_total,
                                      std::uint64_t overflow_total) override;

  time::Timestamp period_start() const { return period_start_; }
  float queue_fill_max() const { return queue_fill_max_; }

 private:
  std::string radio_;
  OutputConfig output_;
  std::shared_ptr<const time::Clock> clock_;
  time::Timestamp period_start_;
  ChannelCountMap channels_;
  std::uint64_t prev_dropped_ = 0;
  std::uint64_t prev_overflow_ = 0;
  float queue_fill_max_ = 0.0f;
};

// The name of the statistics day file of `day` (YYYY-MM-DD).
std::string stats_file_name(const std::string& day);

}  // namespace zyr::engine
