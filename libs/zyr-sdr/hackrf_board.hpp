#pragma once
// The HackRF USB driver as the HackRF source sees it: supported boards, opening one by serial
// with its whole configuration, the RX stream of bulk transfers and the live gain settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zyr::sdr {

// A board's serial number: 128 bits, shown as 32 hexadecimal digits.
using HackRfSerial = unsigned __int128;

inline constexpr std::uint16_t kHackRfVendorId = 0x1d50;
// A completed transfer never holds more than this.
inline constexpr std::size_t kHackRfTransferBytes = 262144;

// "HackRF One / HackRF Pro" (0x6089), "HackRF Jawbreaker" (0x604b), "rad1o" (0xcc15); none for
// any other product id.
std::optional<std::string_view> hackrf_board_name(std::uint16_t product_id);
bool is_supported_hackrf(std::uint16_t vendor_id, std::uint16_t product_id);

// A serial text trimmed of white space and read as hexadecimal (0-9, a-f, A-F, an optional
// leading "+"); none for an empty text, a lone sign, any other character or more than 128 bits.
std::optional<HackRfSerial> parse_hackrf_serial(std::string_view text);
// 32 lower-case hexadecimal digits with leading zeros.
std::string format_hackrf_serial(HackRfSerial serial);

// One board as a listing shows it: the product id (board id) and its serial-number string.
struct HackRfListedBoard {
  std::uint16_t product_id = 0;
  std::optional<std::string> serial;
};
// The first supported board whose serial string, trimmed and read as hexadecimal, is `serial`.
std::optional<std::size_t> find_hackrf_board(std::span<const HackRfListedBoard> boards, HackRfSerial serial);

// Everything a board is set up with when it is opened.
struct HackRfConfig {
  HackRfSerial serial = 0;
  std::uint64_t frequency_hz = 0;
  std::uint32_t sample_rate_hz = 0;
  std::uint8_t lna_db = 0;
  std::uint8_t vga_db = 0;
  bool amp = false;
  bool bias_t = false;
};

// How a bulk transfer ended when it did not complete.
enum class HackRfTransferFailure { Stalled, Disconnected, HardwareFault, InvalidArgument, Cancelled, Unknown };
// Why an RX stream cannot deliver.
enum class HackRfStreamState { Closed, Stopped, NoUsbQueue, OddLength, Oversized };

// The driver's failures, each with its English display text.
class HackRfError {
 public:
  enum class Kind { NotFound, Closed, Busy, Unsupported, InvalidConfig, Stream, Usb, Transfer };

  // "no matching HackRF device found"
  static HackRfError not_found();
  // "HackRF device is closed"
  static HackRfError closed();
  // "HackRF device or USB resource is busy"
  static HackRfError busy();
  // "operation is unsupported"
  static HackRfError unsupported();
  // "invalid configuration for {field}: {reason}"
  static HackRfError invalid_config(std::string_view field, std::string_view reason);
  // "stream closed: {state}"
  static HackRfError stream(HackRfStreamState state);
  // "USB error: {text}"
  static HackRfError usb(std::string_view text);
  // "USB transfer error: {failure}"; `code` is shown for an unknown failure.
  static HackRfError transfer(HackRfTransferFailure failure, int code = 0);
  // "{what}: {this error}", of the same kind.
  HackRfError context(std::string_view what) const;

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool operator==(const HackRfError&) const = default;

 private:
  HackRfError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "endpoint stalled", "device disconnected", ..., "unknown (code)".
std::string hackrf_transfer_failure_text(HackRfTransferFailure failure, int code = 0);
// "RX stream is closed", "RX stream is stopped", ...
std::string_view hackrf_stream_state_text(HackRfStreamState state);

template <class T = void>
using HackRfResult = std::expected<T, HackRfError>;

// The ranges a board is opened with: 1 MHz to 6 GHz, 2 MHz to 20 MHz, each inclusive. Checked
// before any device is touched.
HackRfResult<void> validate_hackrf_config(const HackRfConfig& config);

// One completed bulk transfer, handed back with resubmit.
struct HackRfCompletion {
  std::vector<std::uint8_t> buffer;  // as submitted; its size is what was asked for
  std::size_t length = 0;            // bytes the transfer reported
};

// The bulk IN transfers of one board's reception. Used by one thread at a time; it must go
// before its board.
class HackRfRxStream {
 public:
  virtual ~HackRfRxStream() = default;  // stops as stop() does
  // Puts the board into receive mode with the transfers submitted.
  virtual HackRfResult<void> start() = 0;
  // The next completed transfer, waiting until `deadline` at most; nothing when none completed
  // by then. A transfer that failed gives its error (context "receive HackRF USB transfer").
  virtual HackRfResult<std::optional<HackRfCompletion>> wait(std::chrono::steady_clock::time_point deadline) = 0;
  // Queues a consumed transfer again.
  virtual HackRfResult<void> resubmit(HackRfCompletion completion) = 0;
  // Nothing while receiving; otherwise why not (closed, stopped, no USB queue).
  virtual std::optional<HackRfError> state() const = 0;
  // Transfers that completed while every buffer was waiting for the consumer, and were thrown
  // away; it only grows.
  virtual std::uint64_t lost_transfers() const = 0;
  // Cancels the transfers and switches the transceiver off; later calls do nothing.
  virtual HackRfResult<void> stop() = 0;
};

// An open board. Dropping it stops reception, switches the transceiver off and releases it.
class HackRfBoard {
 public:
  virtual ~HackRfBoard() = default;
  virtual HackRfResult<std::unique_ptr<HackRfRxStream>> create_rx_stream() = 0;
  virtual HackRfResult<void> set_amp(bool on) = 0;
  virtual HackRfResult<void> set_lna_gain(std::uint8_t db) = 0;
  virtual HackRfResult<void> set_vga_gain(std::uint8_t db) = 0;
};

class HackRfDriver {
 public:
  virtual ~HackRfDriver() = default;
  // Opens the first supported board with the configured serial, claims interface 0 and applies,
  // in order: sample rate (divider 1), baseband filter for that rate, frequency, LNA gain, VGA
  // gain, transmit VGA gain 0, amplifier, antenna port power. Nothing stays open on failure.
  virtual HackRfResult<std::unique_ptr<HackRfBoard>> open(const HackRfConfig& config) = 0;
};

// The process-wide driver over libhackrf (initialised on first use).
HackRfDriver& libhackrf_driver();

}  // namespace zyr::sdr
