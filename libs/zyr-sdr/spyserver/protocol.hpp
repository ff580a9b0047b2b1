#pragma once
// The SpyServer wire format as this client writes and reads it: commands, message headers,
// the device and sync records, IQ conversion, and reassembly of messages across receives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyr-sdr/source.hpp"

namespace zyr::sdr::spyserver {

// HELLO's protocol version: major 2, minor 0, build 1700.
inline constexpr std::uint32_t kProtocolVersion = 0x020006A4;
// The protocol's major version, byte 3 of every message's ProtocolID.
inline constexpr std::uint8_t kProtocolMajor = 2;
inline constexpr std::string_view kClientName = "zyr-receiver";
inline constexpr std::size_t kCommandHeaderBytes = 8;
inline constexpr std::size_t kMessageHeaderBytes = 20;
// Larger announced bodies are refused before anything is allocated for them.
inline constexpr std::uint32_t kMaxBodyBytes = 1048576;
// The receive buffer a source lends to its connections.
inline constexpr std::size_t kReceiveBufferBytes = 65536;

enum class Command : std::uint32_t { Hello = 0, SetSetting = 2 };

enum class Setting : std::uint32_t {
  StreamingMode = 0,
  StreamingEnabled = 1,
  Gain = 2,
  IqFormat = 100,
  IqFrequency = 101,
  IqDecimation = 102,
  IqDigitalGain = 103,
};
inline constexpr std::uint32_t kStreamingModeIqOnly = 1;

enum class MessageType : std::uint32_t {
  DeviceInfo = 0,
  ClientSync = 1,
  Uint8Iq = 100,
  Int16Iq = 101,
  Int24Iq = 102,
  FloatIq = 103,
};

// IQ format codes of IQ_FORMAT and ForcedIQFormat.
inline constexpr std::uint32_t kFormatU8 = 1;
inline constexpr std::uint32_t kFormatI16 = 2;
inline constexpr std::uint32_t kFormatI24 = 3;
inline constexpr std::uint32_t kFormatF32 = 4;
// "U8", "I16", "I24", "F32" for codes 1 to 4; "?" otherwise.
std::string_view iq_format_name(std::uint32_t code);

// ---- Commands ----------------------------------------------------------------------------

// HELLO: 24 bytes, the version and the client name.
std::vector<std::uint8_t> hello_command();
// One SET_SETTING (16 bytes) appended to `out`.
void append_set_setting(std::vector<std::uint8_t>& out, Setting setting, std::uint32_t value);

// ---- Messages ----------------------------------------------------------------------------

struct MessageHeader {
  std::uint32_t protocol_id = 0;
  std::uint32_t message_type = 0;  // low 16 bits the type, high 16 bits flags
  std::uint32_t stream_type = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t body_size = 0;

  std::uint32_t type() const { return message_type & 0xFFFFu; }
  std::uint32_t flags() const { return message_type >> 16; }
  // From 20 bytes in wire order.
  static MessageHeader parse(std::span<const std::uint8_t, kMessageHeaderBytes> bytes);
};

// The server's device, as DEVICE_INFO gives it.
struct DeviceInfo {
  std::uint32_t device_type = 0;
  std::uint32_t device_serial = 0;
  std::uint32_t maximum_sample_rate = 0;
  std::uint32_t maximum_bandwidth = 0;
  std::uint32_t decimation_stage_count = 0;
  std::uint32_t gain_stage_count = 0;
  std::uint32_t maximum_gain_index = 0;
  std::uint32_t minimum_frequency = 0;
  std::uint32_t maximum_frequency = 0;
  std::uint32_t resolution = 0;
  std::uint32_t minimum_iq_decimation = 0;
  std::uint32_t forced_iq_format = 0;
  bool operator==(const DeviceInfo&) const = default;
};

// What the last CLIENT_SYNC told this client (the FFT values are not kept).
struct ClientSync {
  bool can_control = false;
  std::uint32_t gain = 0;
  std::uint32_t device_center_frequency = 0;
  std::uint32_t iq_center_frequency = 0;
  std::uint32_t minimum_iq_center_frequency = 0;
  std::uint32_t maximum_iq_center_frequency = 0;
  bool operator==(const ClientSync&) const = default;
};

// The state message handling updates for one connection.
struct SpyServerStream {
  std::vector<Sample> samples;  // converted, not yet taken by the source
  bool have_sequence = false;
  std::uint32_t last_sequence = 0;
  std::optional<ClientSync> sync;  // none until the first CLIENT_SYNC
  std::uint64_t lost_messages = 0;  // IQ messages missing by sequence number
  std::uint64_t gap_events = 0;
  std::optional<DeviceInfo> device_info;
  std::uint32_t tuned_hz = 0;   // the centre this client asked for
  bool sync_received = false;   // a CLIENT_SYNC came since the flag was last cleared
  bool streaming = false;       // IQ samples are accepted
  bool running = false;         // handed to the source: state changes are logged
};

// The server's IQ centre range, when a client without control is tuned outside it.
struct IqCenterRange {
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  bool operator==(const IqCenterRange&) const = default;
};
// Holds when a sync arrived, control is denied, the range is set (maximum not 0 and not
// below the minimum) and `tuned_hz` lies outside it.
std::optional<IqCenterRange> spyserver_out_of_band(const SpyServerStream& stream);

// Acts on one complete message; other message types are ignored. The error is the text
// that ends the connection.
std::expected<void, std::string> handle_spyserver_message(SpyServerStream& stream, const MessageHeader& header,
                                                          std::span<const std::uint8_t> body);

// Gathers headers and bodies across receives and hands complete messages on.
class MessageReader {
 public:
  // Consumes all of `bytes`. Errors: the major version (checked as soon as 4 header bytes
  // are there), a body above kMaxBodyBytes, and those of handle_spyserver_message.
  std::expected<void, std::string> feed(std::span<const std::uint8_t> bytes, SpyServerStream& stream);

 private:
  std::array<std::uint8_t, kMessageHeaderBytes> header_{};
  std::size_t header_fill_ = 0;
  bool in_body_ = false;
  MessageHeader body_header_;
  std::vector<std::uint8_t> body_;
};

}  // namespace zyr::sdr::spyserver
