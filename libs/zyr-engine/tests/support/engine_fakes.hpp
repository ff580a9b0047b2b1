#pragma once
// Test doubles for the engine: scripted inputs, a stand-in decode thread that can be stalled,
// a fake raw I/Q capture, an event collector, a temporary folder and `.cu8` fixtures.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyr-engine/engine.hpp"
#include "zyr-engine/events.hpp"
#include "zyr-engine/worker.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::engine::enginetest {

using namespace std::chrono_literals;

// What a scripted input saw; shared with the test, which may read it after the input is gone.
struct SourceProbe {
  std::atomic<int> reads{0};
  std::atomic<bool> released{false};
  std::mutex mu;
  std::string reader_thread;  // name of the thread of the first read
  std::vector<sdr::GainSetting> gains;
  sdr::LinkCallback link;  // kept when the input was handed one
};

// One read: fills `out` (already cleared) and returns the samples placed, or an error.
using ReadScript = std::function<sdr::SourceResult<std::size_t>(sdr::SampleBlock& out, int index,
                                                                const sdr::StopFlag& stop)>;

class ScriptedSource final : public sdr::IqSource {
 public:
  ScriptedSource(std::shared_ptr<SourceProbe> probe, ReadScript script, double rate = 262144.0,
                 double center = 100e6, bool gain_control = true);
  ~ScriptedSource() override;

  sdr::SourceResult<std::size_t> read_block(sdr::SampleBlock& out) override;
  double sample_rate() const override { return rate_; }
  double center_hz() const override { return center_; }
  std::uint64_t dropped_count() const override { return 0; }
  sdr::SourceResult<void> set_gain(const sdr::GainSetting& gain) override;
  void set_stop_flag(sdr::StopFlag flag) override { stop_ = std::move(flag); }
  void set_link_callback(sdr::LinkCallback callback) override;

 private:
  std::shared_ptr<SourceProbe> probe_;
  ReadScript script_;
  double rate_;
  double center_;
  bool gain_control_;
  sdr::StopFlag stop_;
};

// Scripts.
// A block of `samples` samples of value `v` at every read, after `pause`.
ReadScript endless_blocks(std::size_t samples, std::chrono::microseconds pause = 0us, float v = 0.25f);
// Waits until the stop flag is raised, then fails as interrupted.
ReadScript block_until_stop();
// `good` blocks, then the error `text`.
ReadScript fail_after(int good, std::string text);
// `count` blocks, then the end of the stream.
ReadScript finite_blocks(int count, std::size_t samples);

// What the stand-in decode thread saw.
struct DecodeProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::string thread_name;
  std::vector<std::vector<std::string>> monitored;  // the starting list, then every SetMonitored
  std::size_t blocks = 0;
  std::size_t samples = 0;
  std::vector<std::uint64_t> seeks;
  std::vector<std::size_t> blocks_at_seek;  // `blocks` when each seek arrived
  std::size_t ends = 0;
  std::vector<std::chrono::steady_clock::time_point> end_times;
  bool started = false;
  bool finished = false;
  std::size_t capacity = 0;
  OutputConfig output;
  bool had_replay_clock = false;
  double sample_rate = 0.0;  // the rate the decode thread was given
  std::atomic<bool> stalled{false};  // while set, nothing is taken from the queue

  // Waits until `pred` (called under the lock) holds; false after `timeout`.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30000ms);
};

// A decode thread body that reports running, takes messages (unless stalled), obeys Stop and
// SetMonitored, and ends idle unless the radio failed.
DecodeThreadMain probe_decoder(std::shared_ptr<DecodeProbe> probe);

// Keeps every event of the bus from the moment it is made.
class EventLog {
 public:
  explicit EventLog(const EventSender& sender) : rx_(sender.subscribe()) {}
  // Everything received so far, including earlier calls' events.
  const std::vector<EngineEvent>& drain();
  std::vector<RadioStatus> statuses(std::string_view radio_id);
  // Waits until a status of `radio_id` satisfies `pred`.
  bool wait_status(std::string_view radio_id, const std::function<bool(const RadioStatus&)>& pred,
                   std::chrono::milliseconds timeout = 30000ms);

 private:
  EventReceiver rx_;
  std::vector<EngineEvent> events_;
};

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A `.cu8` file of `samples` I/Q pairs (I = Q = `value`) and, when `sidecar` is given, the
// sidecar text beside it as "<name>.json".
std::filesystem::path write_cu8(const std::filesystem::path& path, std::size_t samples,
                                std::optional<std::string> sidecar = std::nullopt, std::uint8_t value = 200);

}  // namespace zyr::engine::enginetest
