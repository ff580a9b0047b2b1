/*
 * Backs the HackRF driver interface with libhackrf and supplies its pure helpers: UTF-8
 * white-space trimming and hexadecimal reading of serials, error texts and the range check of a
 * configuration. Opening validates the configuration, initialises libhackrf once, lists the
 * devices, opens the first supported board whose serial matches and applies each setting in turn.
 * A board owns the device handle and at most one live stream; board and stream point at each
 * other, and whichever is destroyed first detaches the other. The stream owns a fixed pool of
 * buffers: libhackrf's callback thread copies each transfer into a free buffer and queues it, the
 * consumer takes it with wait and returns it with resubmit.
 */
#include "zyr-sdr/hackrf_board.hpp"

#include <fmt/format.h>
#include <libhackrf/hackrf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace zyr::sdr {
namespace {

// ---- Serial texts ------------------------------------------------------------------------

bool is_white_space(char32_t c) {
  // Exactly the code points of the Unicode White_Space property; callers decode UTF-8 first, so
  // multi-byte spaces such as U+3000 are matched as well.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at `s[i]` and its length in bytes; a stray byte counts as itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; an ASCII byte, a
  // continuation byte or 0xF8 and above is 1. Example: 0xE3 >> 4 is 0xE, so 3.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single stray byte.
  if (i + n > s.size()) n = 1;
  if (n == 1) return {b, 1};
  // Keeps the lead byte's payload bits: the mask is 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4; 0xE3
  // & 0x0f gives 3.
  char32_t c = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    // A byte that is not 10xxxxxx ends the sequence early, and the lead byte is returned alone as
    // its raw value.
    if ((t & 0xc0) != 0x80) return {b, 1};
    c = (c << 6) | (t & 0x3f);
  }
  return {c, n};
}

// Both ends are trimmed code point by code point, so the result starts and ends on a code-point
// boundary of the decoded text.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = decode_at(s, begin);
    if (!is_white_space(c)) break;
    begin += n;
  }
  s.remove_prefix(begin);
  // From the back: find the start of the last code point (continuation bytes are 10xxxxxx).
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    auto [c, n] = decode_at(s, start);
    // Stops when the decoded code point does not end exactly at the end, as with stray
    // continuation bytes, or when it is not white space.
    if (start + n != s.size() || !is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string_view> hackrf_board_name(std::uint16_t product_id) {
  switch (product_id) {
    case 0x6089:
      return "HackRF One / HackRF Pro";
    case 0x604b:
      return "HackRF Jawbreaker";
    case 0xcc15:
      return "rad1o";
    default:
      return std::nullopt;
  }
}

bool is_supported_hackrf(std::uint16_t vendor_id, std::uint16_t product_id) {
  return vendor_id == kHackRfVendorId && hackrf_board_name(product_id).has_value();
}

std::optional<HackRfSerial> parse_hackrf_serial(std::string_view text) {
  std::string_view s = trim_white_space(text);
  // The sign is dropped after trimming, so "+" alone becomes empty and gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Shifting in a digit is only safe while the value is at most max >> 4. Example: with 33 digits
  // starting with 1, the value after 32 digits is at least 2^124, above the limit, so the 33rd
  // digit gives none; leading zeros never hit the limit.
  constexpr HackRfSerial kLimit = ~HackRfSerial(0) >> 4;  // one more digit would overflow above this
  HackRfSerial value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || value > kLimit) return std::nullopt;
    value = (value << 4) | HackRfSerial(d);
  }
  return value;
}

std::string format_hackrf_serial(HackRfSerial serial) {
  // The digits are filled from the right, least significant nibble first; serial 0x1f gives thirty
  // zeros followed by "1f".
  std::string out(32, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[31 - i] = "0123456789abcdef"[unsigned(serial & 0xf)];
    serial >>= 4;
  }
  return out;
}

std::optional<std::size_t> find_hackrf_board(std::span<const HackRfListedBoard> boards, HackRfSerial serial) {
  for (std::size_t i = 0; i < boards.size(); ++i) {
    // Serials are compared as numbers, so " 00AB" matches 0xab; boards with an unknown product id
    // or no serial string are skipped.
    if (!hackrf_board_name(boards[i].product_id) || !boards[i].serial) continue;
    if (parse_hackrf_serial(*boards[i].serial) == serial) return i;
  }
  return std::nullopt;
}

// ---- Errors ------------------------------------------------------------------------------

HackRfError HackRfError::not_found() { return {Kind::NotFound, "no matching HackRF device found"}; }
HackRfError HackRfError::closed() { return {Kind::Closed, "HackRF device is closed"}; }
HackRfError HackRfError::busy() { return {Kind::Busy, "HackRF device or USB resource is busy"}; }
HackRfError HackRfError::unsupported() { return {Kind::Unsupported, "operation is unsupported"}; }
HackRfError HackRfError::invalid_config(std::string_view field, std::string_view reason) {
  return {Kind::InvalidConfig, fmt::format("invalid configuration for {}: {}", field, reason)};
}
HackRfError HackRfError::stream(HackRfStreamState state) {
  return {Kind::Stream, fmt::format("stream closed: {}", hackrf_stream_state_text(state))};
}
HackRfError HackRfError::usb(std::string_view text) { return {Kind::Usb, fmt::format("USB error: {}", text)}; }
HackRfError HackRfError::transfer(HackRfTransferFailure failure, int code) {
  return {Kind::Transfer, fmt::format("USB transfer error: {}", hackrf_transfer_failure_text(failure, code))};
}
// Only the text gets the prefix; the kind stays, so callers can still tell, for example, Busy from
// Usb.
HackRfError HackRfError::context(std::string_view what) const { return {kind_, fmt::format("{}: {}", what, text_)}; }

std::string hackrf_transfer_failure_text(HackRfTransferFailure failure, int code) {
  switch (failure) {
    case HackRfTransferFailure::Stalled:
      return "endpoint stalled";
    case HackRfTransferFailure::Disconnected:
      return "device disconnected";
    case HackRfTransferFailure::HardwareFault:
      return "hardware fault or protocol violation";
    case HackRfTransferFailure::InvalidArgument:
      return "invalid or unsupported argument";
    case HackRfTransferFailure::Cancelled:
      return "transfer was cancelled";
    case HackRfTransferFailure::Unknown:
      break;
  }
  // Unknown, and any value outside the enumerators, shows the raw code, for example "unknown
  // (-1000)".
  return fmt::format("unknown ({})", code);
}

std::string_view hackrf_stream_state_text(HackRfStreamState state) {
  switch (state) {
    case HackRfStreamState::Closed:
      return "RX stream is closed";
    case HackRfStreamState::Stopped:
      return "RX stream is stopped";
    case HackRfStreamState::NoUsbQueue:
      return "RX stream has no USB queue";
    case HackRfStreamState::OddLength:
      return "completion length is not a whole number of IQ samples";
    case HackRfStreamState::Oversized:
      return "completion length exceeds the submitted buffer";
  }
  // Reached only for a value outside the enumerators.
  return "RX stream is closed";
}

HackRfResult<void> validate_hackrf_config(const HackRfConfig& config) {
  // Both bounds are inclusive and in hertz: 1e6 to 6e9, then 2e6 to 2e7.
  if (config.frequency_hz < 1000000 || config.frequency_hz > 6000000000) {
    return std::unexpected(HackRfError::invalid_config("frequency_hz", "must be between 1 MHz and 6 GHz inclusive"));
  }
  if (config.sample_rate_hz < 2000000 || config.sample_rate_hz > 20000000) {
    return std::unexpected(HackRfError::invalid_config("sample_rate_hz", "must be between 2 MHz and 20 MHz inclusive"));
  }
  return {};
}

// ---- libhackrf ---------------------------------------------------------------------------

namespace {

// Completed transfers the stream can hold before the consumer takes them: about 100 ms at
// 20 MHz. When all are taken, further data is lost, as the board's own buffer would lose it.
constexpr std::size_t kQueuedTransfers = 16;
// How often a wait looks whether libhackrf is still streaming.
constexpr std::chrono::milliseconds kStreamingCheck{20};

// Not found and busy keep their own kinds; every other code becomes a Usb error carrying
// libhackrf's name for it.
HackRfError lib_error(int code) {
  switch (code) {
    case HACKRF_ERROR_NOT_FOUND:
      return HackRfError::not_found();
    case HACKRF_ERROR_BUSY:
      return HackRfError::busy();
    default:
      return HackRfError::usb(hackrf_error_name(static_cast<enum hackrf_error>(code)));
  }
}

HackRfResult<void> check(int code, std::string_view what) {
  if (code == HACKRF_SUCCESS) return {};
  return std::unexpected(lib_error(code).context(what));
}

// A gain the board refuses is a configuration fault, told by the field it came from.
HackRfResult<void> check_gain(int code, std::string_view field, std::string_view what) {
  // Any other code, success included, goes through the ordinary check.
  if (code == HACKRF_ERROR_INVALID_PARAM)
    return std::unexpected(HackRfError::invalid_config(field, "refused by the board"));
  return check(code, what);
}

// hackrf_init runs once per process under a mutex; a failed init leaves ready false, so the next
// open tries again.
HackRfResult<void> ensure_library() {
  static std::mutex mu;
  static bool ready = false;
  std::lock_guard lock(mu);
  if (ready) return {};
  if (auto r = check(hackrf_init(), "initialising libhackrf"); !r) return r;
  ready = true;  // kept for the life of the process
  return {};
}

class LibHackRfStream;

class LibHackRfBoard final : public HackRfBoard {
 public:
  // Takes ownership of the handle: the destructor closes it.
  explicit LibHackRfBoard(hackrf_device* dev) : dev_(dev) {}
  ~LibHackRfBoard() override;

  HackRfResult<std::unique_ptr<HackRfRxStream>> create_rx_stream() override;
  HackRfResult<void> set_amp(bool on) override {
    return check(hackrf_set_amp_enable(dev_, on ? 1 : 0), "setting HackRF amplifier");
  }
  HackRfResult<void> set_lna_gain(std::uint8_t db) override {
    return check_gain(hackrf_set_lna_gain(dev_, db), "lna_db", "setting HackRF LNA gain");
  }
  HackRfResult<void> set_vga_gain(std::uint8_t db) override {
    return check_gain(hackrf_set_vga_gain(dev_, db), "vga_db", "setting HackRF VGA gain");
  }

  hackrf_device* device() const { return dev_; }
  // Called by the stream's destructor so the board never touches a freed stream.
  void stream_gone() { stream_ = nullptr; }

 private:
  hackrf_device* dev_;
  LibHackRfStream* stream_ = nullptr;  // the live stream, stopped before the board closes
};

class LibHackRfStream final : public HackRfRxStream {
 public:
  // The pool is the stream's only buffers, allocated up front at full transfer size; on_rx takes
  // from it and resubmit returns to it.
  explicit LibHackRfStream(LibHackRfBoard& board) : board_(&board), dev_(board.device()) {
    free_.reserve(kQueuedTransfers);
    for (std::size_t i = 0; i < kQueuedTransfers; ++i) free_.emplace_back(kHackRfTransferBytes);
  }
  // Stops reception, then detaches from the board if the board still exists.
  ~LibHackRfStream() override {
    (void)stop();
    if (board_) board_->stream_gone();
  }

  // Accepting is switched on before hackrf_start_rx because the callback may run before that call
  // returns; it is switched off again if starting fails. A stream that was stopped cannot be
  // restarted.
  HackRfResult<void> start() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return std::unexpected(HackRfError::stream(HackRfStreamState::Stopped));
      accepting_ = true;
    }
    // started_ is set only after success, so wait and state look at libhackrf's streaming flag
    // only once reception really began.
    if (auto r = check(hackrf_start_rx(dev_, &LibHackRfStream::on_rx, this), "starting HackRF RX"); !r) {
      std::lock_guard lock(mu_);
      accepting_ = false;
      return r;
    }
    std::lock_guard lock(mu_);
    started_ = true;
    return {};
  }

  // Queued data is handed out before any stop or end is reported, so transfers completed before a
  // failure are still delivered. libhackrf gives no notice when streaming ends, so the wait wakes
  // at least every 20 ms to look; when the deadline passes, an empty optional is returned.
  HackRfResult<std::optional<HackRfCompletion>> wait(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    while (true) {
      if (!ready_.empty()) {
        HackRfCompletion c = std::move(ready_.front());
        ready_.pop_front();
        return std::optional<HackRfCompletion>(std::move(c));
      }
      if (stopped_) return std::unexpected(HackRfError::stream(HackRfStreamState::Stopped));
      if (started_) {
        const int s = hackrf_is_streaming(dev_);
        if (s != HACKRF_TRUE) {
          // The lock is released before ended_error sends its control request, so the callback
          // thread is not held up meanwhile.
          lock.unlock();
          return std::unexpected(ended_error(s));
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::optional<HackRfCompletion>();
      cv_.wait_until(lock, std::min(deadline, now + kStreamingCheck));
    }
  }

  // No USB transfer is submitted here: the buffer goes back to the pool for on_rx. Its full size
  // is restored because on_rx copies at most buf.size() bytes; after a stop the buffer is dropped.
  HackRfResult<void> resubmit(HackRfCompletion completion) override {
    std::lock_guard lock(mu_);
    if (stopped_) return std::unexpected(HackRfError::stream(HackRfStreamState::Stopped));
    completion.buffer.resize(kHackRfTransferBytes);
    free_.push_back(std::move(completion.buffer));
    return {};
  }

  // Checked in order: detached from the board, then stopped or never started, then libhackrf's
  // streaming-thread error; any other end is left to wait.
  std::optional<HackRfError> state() const override {
    std::lock_guard lock(mu_);
    if (!board_) return HackRfError::stream(HackRfStreamState::Closed);
    if (stopped_ || !started_) return HackRfError::stream(HackRfStreamState::Stopped);
    if (hackrf_is_streaming(dev_) == HACKRF_ERROR_STREAMING_THREAD_ERR) {
      return HackRfError::stream(HackRfStreamState::NoUsbQueue);
    }
    return std::nullopt;  // an unexpected end is told by the next wait, after the data before it
  }

  std::uint64_t lost_transfers() const override { return lost_.load(std::memory_order_relaxed); }

  // Only the first call acts. Waiters are woken so they see stopped_, and libhackrf's RX is
  // stopped only if start succeeded.
  HackRfResult<void> stop() override {
    bool started = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return {};
      stopped_ = true;
      accepting_ = false;
      started = started_;
    }
    cv_.notify_all();
    // Never under the lock: stopping joins libhackrf's thread, which may be inside on_rx.
    if (started) return check(hackrf_stop_rx(dev_), "stopping HackRF RX");
    return {};
  }

 private:
  // Runs on libhackrf's thread. A return of -1 ends streaming; 0 keeps it going, even when the
  // data was dropped.
  static int on_rx(hackrf_transfer* t) {
    auto* self = static_cast<LibHackRfStream*>(t->rx_ctx);
    std::lock_guard lock(self->mu_);
    if (!self->accepting_) return -1;   // ends libhackrf's streaming
    if (self->free_.empty()) {  // the consumer is behind: this transfer's data is lost
      // Atomic so lost_transfers can read the count without taking the lock.
      self->lost_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    std::vector<std::uint8_t> buf = std::move(self->free_.back());
    self->free_.pop_back();
    // A negative reported length counts as zero. The copy is clamped to the buffer, but the
    // completion records the reported length, which can exceed it.
    const std::size_t length = t->valid_length > 0 ? std::size_t(t->valid_length) : 0;
    std::memcpy(buf.data(), t->buffer, std::min(length, buf.size()));
    self->ready_.push_back(HackRfCompletion{std::move(buf), length});
    self->cv_.notify_one();
    return 0;
  }

  // libhackrf ended streaming by itself after a transfer failed. It does not say how; a board
  // that no longer answers a control request has gone from the bus.
  HackRfError ended_error(int streaming) const {
    // Reading the board id is the liveness probe; streaming's result is passed on as the code
    // shown for an unknown failure.
    std::uint8_t id = 0;
    const bool answers = hackrf_board_id_read(dev_, &id) == HACKRF_SUCCESS;
    const HackRfTransferFailure f = answers ? HackRfTransferFailure::Unknown : HackRfTransferFailure::Disconnected;
    return HackRfError::transfer(f, streaming).context("receive HackRF USB transfer");
  }

  friend class LibHackRfBoard;
  // Set to null by the board's destructor when the board goes first.
  LibHackRfBoard* board_;
  hackrf_device* dev_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HackRfCompletion> ready_;
  std::vector<std::vector<std::uint8_t>> free_;
  // accepting_ gates the callback, started_ marks a successful start, and stopped_ once set is
  // never cleared.
  bool accepting_ = false;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<std::uint64_t> lost_{0};
};

// Stops the live stream and detaches it before closing the device; the stream's own destructor
// then finds stopped_ set and no board to notify.
LibHackRfBoard::~LibHackRfBoard() {
  if (stream_) {
    (void)stream_->stop();
    stream_->board_ = nullptr;
  }
  hackrf_close(dev_);
}

HackRfResult<std::unique_ptr<HackRfRxStream>> LibHackRfBoard::create_rx_stream() {
  // One stream per board at a time; another request is Busy until the first is destroyed.
  if (stream_) return std::unexpected(HackRfError::busy());
  auto s = std::make_unique<LibHackRfStream>(*this);
  stream_ = s.get();
  return std::unique_ptr<HackRfRxStream>(std::move(s));
}

class LibHackRfDriver final : public HackRfDriver {
 public:
  // Configuration errors are reported before libhackrf is initialised or any device is listed.
  HackRfResult<std::unique_ptr<HackRfBoard>> open(const HackRfConfig& config) override {
    if (auto r = validate_hackrf_config(config); !r) return std::unexpected(r.error());
    if (auto r = ensure_library(); !r) return std::unexpected(r.error());

    hackrf_device_list_t* list = hackrf_device_list();
    if (list == nullptr) {
      return std::unexpected(
          HackRfError::usb(hackrf_error_name(HACKRF_ERROR_LIBUSB)).context("listing HackRF USB devices"));
    }
    std::vector<HackRfListedBoard> boards;
    for (int i = 0; i < list->devicecount; ++i) {
      HackRfListedBoard b;
      b.product_id = std::uint16_t(list->usb_board_ids[i]);
      if (list->serial_numbers[i] != nullptr) b.serial = std::string(list->serial_numbers[i]);
      boards.push_back(std::move(b));
    }
    const auto index = find_hackrf_board(boards, config.serial);
    hackrf_device* dev = nullptr;
    // The device is opened while the list still exists, and the list is freed on every path before
    // any return.
    const int opened = index ? hackrf_device_list_open(list, int(*index), &dev) : HACKRF_ERROR_NOT_FOUND;
    hackrf_device_list_free(list);
    if (!index) return std::unexpected(HackRfError::not_found());
    if (opened == HACKRF_ERROR_BUSY) return std::unexpected(HackRfError::busy());
    if (opened != HACKRF_SUCCESS || dev == nullptr) {
      return std::unexpected(lib_error(opened).context("opening HackRF USB device"));
    }

    // From here on, any failed step returns and the board's destructor closes the device.
    auto board = std::make_unique<LibHackRfBoard>(dev);  // closes the device on every failure below
    const std::uint32_t rate = config.sample_rate_hz;
    // Sample rate with divider 1; the baseband filter bandwidth is the one libhackrf computes for
    // that rate.
    HackRfResult<void> r = check(hackrf_set_sample_rate_manual(dev, rate, 1), "setting HackRF sample rate");
    if (r) {
      r = check(hackrf_set_baseband_filter_bandwidth(dev, hackrf_compute_baseband_filter_bw(rate)),
                "setting HackRF baseband filter");
    }
    // Each step runs only if all before it succeeded, so the first failure is the error returned.
    if (r) r = check(hackrf_set_freq(dev, config.frequency_hz), "setting HackRF frequency");
    if (r) r = board->set_lna_gain(config.lna_db);
    if (r) r = board->set_vga_gain(config.vga_db);
    // The transmit gain is always set to 0.
    if (r) r = check(hackrf_set_txvga_gain(dev, 0), "setting HackRF transmit VGA gain");
    if (r) r = board->set_amp(config.amp);
    if (r) r = check(hackrf_set_antenna_enable(dev, config.bias_t ? 1 : 0), "setting HackRF antenna port power");
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<HackRfBoard>(std::move(board));
  }
};

}  // namespace

// A function-local static: one driver for the whole process, built on first call.
HackRfDriver& libhackrf_driver() {
  static LibHackRfDriver driver;
  return driver;
}

}  // namespace zyr::sdr
