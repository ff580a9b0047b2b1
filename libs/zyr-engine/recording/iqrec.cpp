// Raw I/Q capture: the per-block capture decisions, the writer thread and its files.

#include "zyr-engine/recording/iqrec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/fs/error.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/cast.hpp"
#include "platform/time/local.hpp"

namespace zyr::engine {

namespace {

constexpr std::string_view kNotSet = "出力先が設定されていない";
constexpr std::string_view kWriterGone = "書き込みスレッドが異常終了した";
constexpr unsigned kMaxCaptureClash = 1000;

// EEXIST becomes AlreadyExists, which is the case the name-clash loop in start retries on.
CaptureIoError os_error(int err) { return {err == EEXIST ? CaptureIoError::Kind::AlreadyExists : CaptureIoError::Kind::Other, fs::os_error_text(err)}; }

// A negative result is a short write; a positive one is a system error code.
CaptureIoError write_result_error(int r) {
  if (r < 0) return {CaptureIoError::Kind::Other, "failed to write whole buffer"};
  return os_error(r);
}

class OsIqFile final : public IqFile {
 public:
  explicit OsIqFile(int fd) : fd_(fd) {}
  ~OsIqFile() override { ::close(fd_); }
  std::expected<void, CaptureIoError> write(std::span<const std::uint8_t> bytes) override {
    if (const int r = write_fully(fd_, bytes.data(), bytes.size()); r != 0) return std::unexpected(write_result_error(r));
    return {};
  }
  std::expected<void, CaptureIoError> flush() override { return {}; }  // nothing is held above the system
  std::expected<std::uint64_t, CaptureIoError> length() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
    return std::uint64_t(st.st_size);
  }

 private:
  int fd_;
};

class OsIqFileSystem final : public IqFileSystem {
 public:
  std::expected<void, CaptureIoError> create_dir_all(const std::string& path) override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    return {};
  }
  std::expected<std::unique_ptr<IqFile>, CaptureIoError> create_new(const std::string& path) override {
    // O_EXCL makes the open fail with EEXIST when the file exists, so an earlier capture is never
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    return std::make_unique<OsIqFile>(fd);
  }
  std::expected<void, CaptureIoError> write_file(const std::string& path, std::span<const std::uint8_t> bytes) override {
    // Replaced in place, but never through a link planted under the sidecar's name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    const int r = write_fully(fd, bytes.data(), bytes.size());
    // Closed even after a failed write; the write error then takes precedence over any close
    // error.
    const int c = ::close(fd);
    if (r != 0) return std::unexpected(write_result_error(r));
    if (c != 0) return std::unexpected(os_error(errno));
    return {};
  }
};

std::string join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

}  // namespace

// ---- data file ----------------------------------------------------------------------------

std::uint8_t iq_byte(float x) {
  // NaN gives 0, not the midpoint; x = 0 gives round(127.5) = 128, x = -1 gives 0, and x = 2 gives
  // 382.5, clamped to 255.
  if (std::isnan(x)) return 0;
  const double v = std::round(127.5 + 127.5 * double(x));
  if (v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v);
}

void convert_to_cu8(std::span<const sdr::Sample> samples, std::vector<std::uint8_t>& out) {
  // Appends after what `out` already holds, with one resize for the whole span.
  const std::size_t at = out.size();
  out.resize(at + samples.size() * 2);
  std::uint8_t* p = out.data() + at;
  for (const auto& s : samples) {
    *p++ = iq_byte(s.real());
    *p++ = iq_byte(s.imag());
  }
}

std::string capture_base_name(time::Timestamp trigger, std::string_view label, std::string_view radio_id,
                              std::uint64_t center_hz, double sample_rate) {
  std::string who = file_safe_name(label);
  // Falls back to the radio id when the label leaves nothing usable.
  if (who.empty()) who = file_safe_name(radio_id);
  return fmt::format("{}_{}_{}_{}", time::format(trigger, time::Zone::Local, "%Y-%m-%d_%H%M%S"), who, center_hz,
                     text::saturating_cast<std::uint64_t>(sample_rate));
}

std::string capture_started_utc(time::Timestamp t) {
  // Integer division gives whole milliseconds, padded to three digits: 5 ms becomes "005".
  return fmt::format("{}{:03}", time::format(t, time::Zone::Utc, "%Y%m%d_%H%M%S"), t.nanos / 1000000);
}

std::string sidecar_text(const CaptureSidecar& s) {
  json::Writer w(json::Style::pretty, json::Exponent::bare);
  w.begin_object();
  w.key("center_hz");
  w.f64(double(s.center_hz));
  w.key("sample_rate");
  w.f64(s.sample_rate);
  w.key("samples");
  w.u64(s.samples);
  w.key("started_utc");
  w.string(s.started_utc);
  w.key("preroll_samples");
  w.u64(s.preroll_samples);
  w.key("radio_label");
  w.string(s.radio_label);
  w.key("device");
  w.value(s.device);
  w.key("gain");
  w.value(s.gain);
  w.key("gain_changed");
  w.boolean(s.gain_changed);
  w.key("ppm");
  w.f64(s.ppm);
  w.key("trigger");
  w.string(trigger_word(s.trigger));
  w.key("dropped_chunks");
  w.u64(s.dropped_chunks);
  w.end_object();
  return w.take();
}

std::shared_ptr<IqFileSystem> os_iq_file_system() {
  // One instance, made on the first call, is shared by every caller.
  static const auto fs = std::make_shared<OsIqFileSystem>();
  return fs;
}

// ---- writer ---------------------------------------------------------------------------------

struct IqWriter::Capture {
  std::string path;
  std::string sidecar_path;
  std::string started_utc;
  std::unique_ptr<IqFile> file;  // none after a write failure
  std::vector<std::uint8_t> buffer;
  // Shared with the recorder, which ends the capture on its next push once this reads false.
  std::shared_ptr<std::atomic<bool>> writer_ok;
  std::uint64_t preroll_samples = 0;
  std::uint64_t bytes_written = 0;
  CaptureTrigger trigger = CaptureTrigger::Manual;
};

IqWriter::IqWriter(const IqCaptureSettings& s, std::shared_ptr<IqShared> shared, std::shared_ptr<IqFileSystem> fs)
    : radio_id_(s.radio_id),
      label_(s.label),
      device_(s.device),
      center_hz_(s.center_hz),
      sample_rate_(s.sample_rate),
      ppm_(s.ppm),
      output_dir_(s.output_dir),
      report_(s.report),
      fs_(std::move(fs)),
      clock_(s.clock),
      manual_request_(s.manual_request),
      shared_(std::move(shared)) {}

IqWriter::IqWriter(IqWriter&&) noexcept = default;
IqWriter::~IqWriter() = default;

void IqWriter::report_status(bool recording, std::optional<CaptureTrigger> trigger, std::optional<std::string> path,
                             std::uint64_t bytes, std::uint64_t dropped_chunks) {
  if (path) path = json::to_valid_utf8(*path);
  if (report_) report_(IqReport{IqRecordingStatus{radio_id_, recording, trigger, std::move(path), bytes, dropped_chunks}});
}

void IqWriter::report_error(const std::string& path, const CaptureIoError& error,
                            const std::shared_ptr<std::atomic<bool>>& writer_ok) {
  // Clearing the manual request keeps a manual capture from restarting at once, and the failure
  // time blocks voice-triggered starts for 30000 ms.
  if (manual_request_) manual_request_->store(false);
  shared_->failure_ms.store(std::uint64_t(std::max<std::int64_t>(clock_->now_millis(), 0)));
  if (writer_ok) writer_ok->store(false);
  if (report_) report_(IqReport{WriterError{json::to_valid_utf8(path), error.text}});
}

void IqWriter::handle(IqMessage message) {
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, IqStart>)
          start(std::move(m));
        else if constexpr (std::is_same_v<M, IqChunk>)
          chunk(std::move(m));
        else
          finish(std::move(m));
      },
      std::move(message.value));
}

void IqWriter::start(IqStart m) {
  // Taken off the queue; never below zero (a lost writer's count was reset).
  std::uint64_t n = shared_->starts_in_flight.load();
  // Decrements unless zero; on a lost race compare_exchange_weak reloads `n` and the loop retries.
  while (n > 0 && !shared_->starts_in_flight.compare_exchange_weak(n, n - 1)) {
  }
  // A Start while a capture is open cannot come from the recorder; close the old one first.
  if (capture_) finish(IqFinish{json::Value(), 0, false});

  const std::string folder = join(output_dir_, "iq");
  const std::string base = capture_base_name(m.started, label_, radio_id_, center_hz_, sample_rate_);
  std::string path = join(folder, base + ".cu8");
  std::expected<std::unique_ptr<IqFile>, CaptureIoError> file = std::unexpected(CaptureIoError{});
  // An empty output directory, then a failed folder creation, are reported before any file is
  // tried.
  if (output_dir_.empty()) {
    file = std::unexpected(CaptureIoError{CaptureIoError::Kind::InvalidInput, std::string(kNotSet)});
  } else if (auto made = fs_->create_dir_all(folder); !made) {
    file = std::unexpected(made.error());
  } else {
    // The first try uses the base name and later ones add "_2", "_3" and so on; the loop stops on
    // success, on any error other than a clash, or at the 1000th try.
    for (unsigned counter = 1;; ++counter) {
      if (counter >= 2) path = join(folder, fmt::format("{}_{}.cu8", base, counter));
      file = fs_->create_new(path);
      if (file || file.error().kind != CaptureIoError::Kind::AlreadyExists || counter >= kMaxCaptureClash) break;
    }
  }
  if (!file) {
    report_error(path, file.error(), m.writer_ok);
    report_status(false, std::nullopt, std::nullopt, 0, 0);
    return;
  }
  // Success clears the failure time so voice can start captures again at once.
  shared_->failure_ms.store(0);
  auto c = std::make_unique<Capture>();
  c->path = path;
  c->sidecar_path = std::filesystem::path(path).replace_extension("json").string();
  c->started_utc = capture_started_utc(m.started);
  c->file = std::move(*file);
  c->buffer.reserve(kCaptureBufferBytes);
  c->writer_ok = m.writer_ok;
  // Two bytes per sample.
  c->preroll_samples = m.preroll.size() / 2;
  c->trigger = m.trigger;
  capture_ = std::move(c);
  // On failure abandon_file has set bytes_written from the file length; the capture stays open
  // without a file until its Finish writes the sidecar.
  if (buffered_write(m.preroll)) capture_->bytes_written += m.preroll.size();
  report_status(true, capture_->trigger, capture_->path, capture_->bytes_written, 0);
}

bool IqWriter::buffered_write(std::span<const std::uint8_t> bytes) {
  Capture& c = *capture_;
  // The buffer is written out first when the new bytes would not fit: with 900000 bytes held,
  // 200000 more exceed the 148576 left. Because of this, a direct write of a large span never
  // overtakes buffered bytes.
  if (bytes.size() > kCaptureBufferBytes - c.buffer.size() && !c.buffer.empty()) {
    if (auto r = c.file->write(c.buffer); !r) {
      abandon_file(r.error());
      return false;
    }
    c.buffer.clear();
  }
  if (bytes.size() >= kCaptureBufferBytes) {
    if (auto r = c.file->write(bytes); !r) {
      abandon_file(r.error());
      return false;
    }
    return true;
  }
  c.buffer.insert(c.buffer.end(), bytes.begin(), bytes.end());
  return true;
}

void IqWriter::abandon_file(const CaptureIoError& error) {
  Capture& c = *capture_;
  c.buffer.clear();
  // The sidecar's sample count then reflects what reached the file, when its length can be read.
  if (auto len = c.file->length()) c.bytes_written = *len;
  c.file.reset();
  report_error(c.path, error, c.writer_ok);
}

void IqWriter::chunk(IqChunk m) {
  // After a failure, chunks are discarded until the next Start.
  if (!capture_ || !capture_->file) return;
  if (!buffered_write(m.data)) return;
  capture_->bytes_written += m.data.size();
  if (m.status_due) report_status(true, capture_->trigger, capture_->path, capture_->bytes_written, m.dropped_chunks);
}

void IqWriter::finish(IqFinish m) {
  if (!capture_) return;
  if (capture_->file) {
    // A default-constructed result holds success, so an empty buffer goes straight to flush.
    std::expected<void, CaptureIoError> r;
    if (!capture_->buffer.empty()) r = capture_->file->write(capture_->buffer);
    if (r) {
      capture_->buffer.clear();
      r = capture_->file->flush();
    }
    if (!r) abandon_file(r.error());
  }
  // Moving the capture out leaves none open; resetting the file closes it before the sidecar is
  // written.
  std::unique_ptr<Capture> c = std::move(capture_);
  c->file.reset();
  CaptureSidecar sc;
  sc.center_hz = center_hz_;
  sc.sample_rate = sample_rate_;
  sc.samples = c->bytes_written / 2;
  sc.started_utc = c->started_utc;
  sc.preroll_samples = c->preroll_samples;
  sc.radio_label = label_;
  sc.device = device_;
  sc.gain = std::move(m.gain);
  sc.gain_changed = m.gain_changed;
  sc.ppm = ppm_;
  sc.trigger = c->trigger;
  sc.dropped_chunks = m.dropped_chunks;
  const std::string text = sidecar_text(sc);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // A sidecar failure is reported but leaves the manual request and the failure time alone.
  if (auto r = fs_->write_file(c->sidecar_path, std::span(bytes, text.size())); !r) {
    if (report_) report_(IqReport{WriterError{json::to_valid_utf8(c->sidecar_path), r.error().text}});
  }
  report_status(false, std::nullopt, c->path, c->bytes_written, m.dropped_chunks);
}

void iq_writer_main(IqWriter writer, runtime::QueueReceiver<IqMessage> queue) {
  for (;;) {
    auto m = queue.recv();
    // Messages queued before the close are still handled.
    if (!m) return;  // closed and empty
    writer.handle(std::move(*m));
  }
}

// ---- recorder -------------------------------------------------------------------------------

IqRecorder::IqRecorder(IqCaptureSettings settings, std::shared_ptr<IqFileSystem> fs)
    : s_(std::move(settings)), gain_(s_.gain), fs_(std::move(fs)) {
  // These defaults keep both cells non-null, which push and voice_active rely on.
  if (!s_.manual_request) s_.manual_request = std::make_shared<std::atomic<bool>>(false);
  if (!s_.last_voice_ms) s_.last_voice_ms = std::make_shared<std::atomic<std::int64_t>>(0);
}

IqRecorder::~IqRecorder() { stop(); }

void IqRecorder::set_gain(json::Value gain) {
  if (gain == gain_) return;
  gain_ = std::move(gain);
  // Only marked during a capture; each Start resets it.
  if (recording_) gain_changed_ = true;
}

bool IqRecorder::voice_active() const {
  if (!s_.iq_on_voice) return false;
  const std::int64_t now = s_.clock->now_millis();
  const std::int64_t t = s_.last_voice_ms->load();
  const auto l = static_cast<std::int64_t>(shared_->failure_ms.load());
  // Zero means no voice has been heard.
  if (t == 0) return false;
  if (l != 0 && now - l < 30000) return false;
  // Unsigned, so a voice time later than now wraps to a huge difference and counts as inactive;
  // now 10000 and t 5000 gives 5000, still active.
  return std::uint64_t(now) - std::uint64_t(t) < 5001;
}

void IqRecorder::preroll_append(std::span<const std::uint8_t> bytes) {
  const std::size_t cap = s_.sizes.preroll_bytes;
  if (cap == 0) return;
  // The ring is sized to the capacity on first use.
  if (preroll_.size() != cap) preroll_.assign(cap, 0);
  // A block at least as large as the ring keeps only its last `cap` bytes.
  if (bytes.size() >= cap) {
    std::copy(bytes.end() - std::ptrdiff_t(cap), bytes.end(), preroll_.begin());
    preroll_head_ = 0;
    preroll_len_ = cap;
    return;
  }
  // Writes start just past the newest byte and wrap: cap 8, head 6, length 2 gives 0.
  std::size_t at = (preroll_head_ + preroll_len_) % cap;
  std::size_t left = bytes.size();
  const std::uint8_t* p = bytes.data();
  while (left > 0) {
    const std::size_t n = std::min(left, cap - at);
    std::memcpy(preroll_.data() + at, p, n);
    p += n;
    left -= n;
    at = (at + n) % cap;
  }
  const std::size_t len = preroll_len_ + bytes.size();
  // The oldest bytes were overwritten: cap 8, head 0, length 6 plus 4 bytes gives length 10, so
  // the head moves to 2 and the length becomes 8.
  if (len > cap) {
    preroll_head_ = (preroll_head_ + (len - cap)) % cap;
    preroll_len_ = cap;
  } else {
    preroll_len_ = len;
  }
}

std::vector<std::uint8_t> IqRecorder::preroll_take() {
  std::vector<std::uint8_t> out;
  out.reserve(preroll_len_);
  const std::size_t cap = preroll_.size();
  // Copied in two runs, from the head to the end of storage and then from the start, oldest first.
  const std::size_t first = std::min(preroll_len_, cap - preroll_head_);
  out.insert(out.end(), preroll_.begin() + std::ptrdiff_t(preroll_head_),
             preroll_.begin() + std::ptrdiff_t(preroll_head_ + first));
  out.insert(out.end(), preroll_.begin(), preroll_.begin() + std::ptrdiff_t(preroll_len_ - first));
  preroll_clear();
  return out;
}

void IqRecorder::fail(const std::string& message) {
  // Does what the writer's report_error does, reporting the "iq" folder as the path and then a
  // stopped status.
  s_.manual_request->store(false);
  shared_->failure_ms.store(std::uint64_t(std::max<std::int64_t>(s_.clock->now_millis(), 0)));
  if (s_.report) {
    s_.report(IqReport{WriterError{json::to_valid_utf8(join(s_.output_dir, "iq")), message}});
    s_.report(IqReport{IqRecordingStatus{s_.radio_id, false, std::nullopt, std::nullopt, 0, 0}});
  }
}

// The writer's queue is gone, so any queued Starts and the unsent message are lost; this is why
// the in-flight count is reset.
void IqRecorder::writer_lost() {
  recording_ = false;
  writer_ok_.reset();
  pending_.reset();
  shared_->starts_in_flight.store(0);
  tx_.reset();
  if (thread_) {
    (void)thread_->join();
    thread_.reset();
  }
  fail(std::string(kWriterGone));
}

void IqRecorder::send_control(IqMessage message) {
  if (!tx_) return;
  auto r = tx_->try_send(std::move(message));
  if (r) return;
  // Only one message waits; a newer control message replaces an unsent older one, and push sends
  // it first.
  if (r.error().kind == runtime::SendError<IqMessage>::Full)
    pending_ = std::move(r.error().value);  // replaces an older one
  else
    writer_lost();
}

void IqRecorder::finish() {
  if (!recording_) return;
  recording_ = false;
  send_control(IqMessage{IqFinish{gain_, dropped_chunks_, gain_changed_}});
  // The writer_ok cell belonged to the capture that just ended.
  writer_ok_.reset();
}

void IqRecorder::push(std::span<const sdr::Sample> block) {
  // A waiting control message goes first, so it precedes this block's Start or chunks; if the
  // queue is still full it waits again.
  if (pending_) {
    IqMessage m = std::move(*pending_);
    pending_.reset();
    send_control(std::move(m));
  }
  // The writer reported a failure, so the capture is ended here.
  if (recording_ && writer_ok_ && !writer_ok_->load()) finish();
  // Nothing can start a capture, so no pre-roll is kept.
  if (!s_.iq_on_voice && !s_.manual_request->load() && !recording_) {
    preroll_clear();
    return;
  }
  bytes_.clear();
  convert_to_cu8(block, bytes_);
  std::span<const std::uint8_t> rest(bytes_);

  const std::uint64_t max_bytes = s_.sizes.max_bytes;
  // Runs more than once only when a capture fills and part of the block is left for the next one.
  for (;;) {
    const bool manual = s_.manual_request->load();
    const bool voice = voice_active();
    if (!manual && !voice) {
      finish();
      break;
    }
    if (!recording_) {
      // No Start is queued behind a waiting message or behind two Starts not yet taken; the block
      // then goes to the pre-roll below.
      if (pending_ || shared_->starts_in_flight.load() >= 2) break;
      if (!tx_) {
        // The queue holds at least two messages; the writer thread is made on the first Start and
        // kept.
        auto [tx, rx] = runtime::bounded<IqMessage>(std::max<std::size_t>(s_.sizes.queue_capacity, 2));
        IqWriter writer(s_, shared_, fs_);
        auto thread = runtime::Thread::spawn(
            "zyr-iq-" + s_.radio_id, runtime::kDefaultStackSize,
            [w = std::move(writer), q = std::move(rx)]() mutable { iq_writer_main(std::move(w), std::move(q)); });
        if (!thread) {
          fail(thread.error());
          break;
        }
        tx_.emplace(std::move(tx));
        thread_.emplace(std::move(*thread));
      }
      std::vector<std::uint8_t> pre = preroll_take();
      auto ok = std::make_shared<std::atomic<bool>>(true);
      shared_->starts_in_flight.fetch_add(1);
      const std::size_t pre_len = pre.size();
      auto r = tx_->try_send(IqMessage{IqStart{std::move(pre), ok, s_.clock->now(),
                                               manual ? CaptureTrigger::Manual : CaptureTrigger::Voice}});
      if (!r) {
        if (r.error().kind == runtime::SendError<IqMessage>::Full) {
          shared_->starts_in_flight.fetch_sub(1);
          auto& back = std::get<IqStart>(r.error().value.value).preroll;
          // On a full queue the pre-roll goes back into the ring to be tried with the next block.
          preroll_append(back);
        } else {
          writer_lost();
        }
        break;
      }
      recording_ = true;
      gain_changed_ = false;
      writer_ok_ = std::move(ok);
      // The pre-roll counts against max_bytes.
      total_bytes_ = pre_len;
      dropped_chunks_ = 0;
      bytes_since_status_ = 0;
    }

    // With max 1000, total 900 and 300 bytes left, 100 are sent; the capture is then full, and the
    // other 200 start the next pass.
    const std::uint64_t room = max_bytes > total_bytes_ ? max_bytes - total_bytes_ : 0;
    const std::size_t n = std::size_t(std::min<std::uint64_t>(rest.size(), room));
    const bool status_due =
        total_bytes_ + n < max_bytes && bytes_since_status_ + n >= s_.sizes.status_interval_bytes;
    auto r = tx_->try_send(
        IqMessage{IqChunk{std::vector<std::uint8_t>(rest.begin(), rest.begin() + std::ptrdiff_t(n)), dropped_chunks_,
                          status_due}});
    if (r) {
      total_bytes_ += n;
      bytes_since_status_ = status_due ? 0 : bytes_since_status_ + n;
    } else if (r.error().kind == runtime::SendError<IqMessage>::Full) {
      // A dropped chunk is skipped rather than retried: `rest` still advances, and the total stays
      // below max, so the loop ends.
      dropped_chunks_ += 1;
    } else {
      writer_lost();
      rest = rest.subspan(n);
      break;
    }
    rest = rest.subspan(n);
    if (total_bytes_ < max_bytes) break;
    // The capture is full: a new one may start at once with what is left of the block.
    if (!voice) s_.manual_request->store(false);
    finish();
    if (rest.empty()) break;
  }

  if (recording_) return;
  // Bytes not captured feed the pre-roll only when voice can trigger a capture.
  if (s_.iq_on_voice)
    preroll_append(rest);
  else
    preroll_clear();
}

void IqRecorder::stop() {
  // finish queues the Finish, or keeps it waiting when the queue is full.
  finish();
  preroll_clear();
  if (tx_) {
    runtime::BoundedSender<IqMessage> tx = std::move(*tx_);
    tx_.reset();
    if (pending_) {
      (void)tx.send(std::move(*pending_));
      pending_.reset();
    }
  }
  if (thread_) {
    auto outcome = thread_->join();
    thread_.reset();
    // A failed join is reported as a lost writer.
    if (!outcome) fail(std::string(kWriterGone));
  }
}

std::unique_ptr<IqCapture> make_iq_recorder(IqCaptureSettings settings) {
  // Uses the operating system's file system.
  return std::make_unique<IqRecorder>(std::move(settings));
}

}  // namespace zyr::engine
