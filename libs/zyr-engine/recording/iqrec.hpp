#pragma once
// Raw I/Q capture: the reader thread's recorder that decides per block whether samples are
// captured (by hand or on voice, with a pre-roll) and the writer thread that makes the files.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/queue.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/time/clock.hpp"
#include "zyr-engine/events.hpp"
#include "zyr-engine/recording/jsonl.hpp"
#include "zyr-engine/worker.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::engine {

using CaptureTrigger = IqTrigger;

// Cells shared by a radio's capture recorder and its writer thread.
struct IqShared {
  std::atomic<std::uint64_t> failure_ms{0};        // time of the last capture failure; 0: none
  std::atomic<std::uint64_t> starts_in_flight{0};  // Start messages queued but not yet taken
};

// ---- the capture data file ---------------------------------------------------------------

// One float component as a capture byte: clamp(round(127.5 + 127.5 x), 0, 255), NaN as 0.
std::uint8_t iq_byte(float x);
// Appends two bytes per sample, I then Q.
void convert_to_cu8(std::span<const sdr::Sample> samples, std::vector<std::uint8_t>& out);

// "{local %Y-%m-%d_%H%M%S}_{safe label, else safe id}_{center_hz}_{trunc rate}".
std::string capture_base_name(time::Timestamp trigger, std::string_view label, std::string_view radio_id,
                              std::uint64_t center_hz, double sample_rate);
// The trigger time in UTC as "%Y%m%d_%H%M%S" and three millisecond digits.
std::string capture_started_utc(time::Timestamp t);

// What a capture's sidecar records.
struct CaptureSidecar {
  std::uint64_t center_hz = 0;
  double sample_rate = 0.0;
  std::uint64_t samples = 0;
  std::string started_utc;
  std::uint64_t preroll_samples = 0;
  std::string radio_label;
  json::Value device;
  json::Value gain;
  bool gain_changed = false;
  double ppm = 0.0;
  CaptureTrigger trigger = CaptureTrigger::Manual;
  std::uint64_t dropped_chunks = 0;
};
// The sidecar's indented JSON text (no final line feed).
std::string sidecar_text(const CaptureSidecar& sidecar);

// ---- file-system access ------------------------------------------------------------------

struct CaptureIoError {
  enum class Kind { AlreadyExists, InvalidInput, Other };
  Kind kind = Kind::Other;
  std::string text;  // for system errors the system's own message and code
};

class IqFile {
 public:
  virtual ~IqFile() = default;  // closes the file
  virtual std::expected<void, CaptureIoError> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, CaptureIoError> flush() = 0;
  virtual std::expected<std::uint64_t, CaptureIoError> length() = 0;
};

class IqFileSystem {
 public:
  virtual ~IqFileSystem() = default;
  virtual std::expected<void, CaptureIoError> create_dir_all(const std::string& path) = 0;
  // A new file that must not exist yet (AlreadyExists when it does).
  virtual std::expected<std::unique_ptr<IqFile>, CaptureIoError> create_new(const std::string& path) = 0;
  // Creates or truncates, writes every byte and closes.
  virtual std::expected<void, CaptureIoError> write_file(const std::string& path, std::span<const std::uint8_t> bytes) = 0;
};

// The operating system's file system.
std::shared_ptr<IqFileSystem> os_iq_file_system();

// ---- queue messages ----------------------------------------------------------------------

struct IqStart {
  std::vector<std::uint8_t> preroll;  // oldest first
  std::shared_ptr<std::atomic<bool>> writer_ok;
  time::Timestamp started;
  CaptureTrigger trigger = CaptureTrigger::Manual;
};
struct IqChunk {
  std::vector<std::uint8_t> data;
  std::uint64_t dropped_chunks = 0;
  bool status_due = false;
};
struct IqFinish {
  json::Value gain;
  std::uint64_t dropped_chunks = 0;
  bool gain_changed = false;
};
struct IqMessage {
  std::variant<IqStart, IqChunk, IqFinish> value;
};

// ---- the writer thread -------------------------------------------------------------------

inline constexpr std::size_t kCaptureBufferBytes = 1048576;

// The writer thread's context: the radio's capture settings and the open capture.
class IqWriter {
 public:
  IqWriter(const IqCaptureSettings& settings, std::shared_ptr<IqShared> shared, std::shared_ptr<IqFileSystem> fs);
  IqWriter(IqWriter&&) noexcept;
  ~IqWriter();

  void handle(IqMessage message);

 private:
  struct Capture;
  void start(IqStart m);
  void chunk(IqChunk m);
  void finish(IqFinish m);
  // Writes through the buffer; false after an error (the file is then abandoned).
  bool buffered_write(std::span<const std::uint8_t> bytes);
  void abandon_file(const CaptureIoError& error);
  void report_error(const std::string& path, const CaptureIoError& error, const std::shared_ptr<std::atomic<bool>>& writer_ok);
  void report_status(bool recording, std::optional<CaptureTrigger> trigger, std::optional<std::string> path,
                     std::uint64_t bytes, std::uint64_t dropped_chunks);

  std::string radio_id_;
  std::string label_;
  json::Value device_;
  std::uint64_t center_hz_;
  double sample_rate_;
  double ppm_;
  std::string output_dir_;
  IqReportCallback report_;
  std::shared_ptr<IqFileSystem> fs_;
  std::shared_ptr<const time::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> manual_request_;
  std::shared_ptr<IqShared> shared_;
  std::unique_ptr<Capture> capture_;
};

// The writer thread's body: handles messages until the queue is closed and empty.
void iq_writer_main(IqWriter writer, runtime::QueueReceiver<IqMessage> queue);

// ---- the recorder ------------------------------------------------------------------------

// The capture recorder of one radio, owned by its reader thread; never blocks it.
class IqRecorder final : public IqCapture {
 public:
  explicit IqRecorder(IqCaptureSettings settings, std::shared_ptr<IqFileSystem> fs = os_iq_file_system());
  ~IqRecorder() override;
  IqRecorder(const IqRecorder&) = delete;
  IqRecorder& operator=(const IqRecorder&) = delete;

  void push(std::span<const sdr::Sample> block) override;
  const json::Value& gain() const override { return gain_; }
  void set_gain(json::Value gain) override;
  // Ends a running capture, delivers every queued message and waits for the writer thread.
  void stop() override;

  bool recording() const { return recording_; }
  std::size_t preroll_bytes_held() const { return preroll_len_; }
  const std::shared_ptr<IqShared>& shared() const { return shared_; }
  // Voice heard within the last 5000 ms, and no failure within the last 30000 ms.
  bool voice_active() const;

 private:
  void finish();
  void send_control(IqMessage message);
  void writer_lost();
  void fail(const std::string& message);
  void preroll_append(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> preroll_take();
  void preroll_clear() { preroll_head_ = preroll_len_ = 0; }

  IqCaptureSettings s_;
  json::Value gain_;
  std::shared_ptr<IqFileSystem> fs_;
  std::shared_ptr<IqShared> shared_ = std::make_shared<IqShared>();

  std::vector<std::uint8_t> preroll_;  // ring of at most preroll_bytes
  std::size_t preroll_head_ = 0;
  std::size_t preroll_len_ = 0;

  std::optional<IqMessage> pending_;
  bool recording_ = false;
  bool gain_changed_ = false;
  std::shared_ptr<std::atomic<bool>> writer_ok_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t dropped_chunks_ = 0;
  std::uint64_t bytes_since_status_ = 0;
  std::optional<runtime::BoundedSender<IqMessage>> tx_;
  std::optional<runtime::Thread> thread_;
  std::vector<std::uint8_t> bytes_;  // the converted block
};

// The capture factory the reader threads are given.
std::unique_ptr<IqCapture> make_iq_recorder(IqCaptureSettings settings);

}  // namespace zyr::engine
