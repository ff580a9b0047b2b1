/*
 * Writes SpyServer commands as little-endian 32-bit words and decodes server messages.
 * MessageReader::feed splits the byte stream into 20-byte headers and bodies, however the receives
 * cut it, and passes each complete message to handle_spyserver_message. That function dispatches
 * on the low 16 bits of the message type to update one SpyServerStream: device info, the latest
 * sync, sequence gap counts and converted samples. spyserver_out_of_band reads that same stream to
 * decide whether the tuned centre lies outside the range a client without control may use.
 */
#include "zyr-sdr/spyserver/protocol.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/log/log.hpp"

namespace zyr::sdr::spyserver {
namespace {

constexpr std::string_view kProtocolTarget = "zyr_sdr::spyserver::source";
// Minimum body sizes. 48 bytes is twelve 4-byte fields. Longer bodies are accepted and the extra
// bytes are ignored.
constexpr std::size_t kDeviceInfoBytes = 48;
constexpr std::size_t kClientSyncBytes = 36;

// Assembles the value byte by byte, so the result does not depend on host byte order.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 24));
}

DeviceInfo parse_device_info(const std::uint8_t* p) {
  DeviceInfo d;
  std::uint32_t* fields[] = {&d.device_type,       &d.device_serial,          &d.maximum_sample_rate,
                             &d.maximum_bandwidth, &d.decimation_stage_count, &d.gain_stage_count,
                             &d.maximum_gain_index, &d.minimum_frequency,     &d.maximum_frequency,
                             &d.resolution,        &d.minimum_iq_decimation,  &d.forced_iq_format};
  // The array order is the wire order: field i is read at byte offset 4i.
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = le32(p + 4 * i);
  return d;
}

ClientSync parse_client_sync(const std::uint8_t* p) {
  ClientSync s;
  s.can_control = le32(p) != 0;
  s.gain = le32(p + 4);
  s.device_center_frequency = le32(p + 8);
  s.iq_center_frequency = le32(p + 12);
  // p + 16 is the FFT centre, unused.
  s.minimum_iq_center_frequency = le32(p + 20);
  s.maximum_iq_center_frequency = le32(p + 24);
  return s;
}

void count_sequence(SpyServerStream& stream, std::uint32_t sequence) {
  if (stream.have_sequence) {
    // The difference is taken in wrapping 32-bit arithmetic, then read as signed. For example,
    // last 10 and new 13 gives 2 missing. Last 0xFFFFFFFF and new 0 gives 0. A repeat of the last
    // number gives -1, which is counted as 1.
    const auto diff = std::int32_t(sequence - stream.last_sequence - 1u);
    // A number that goes backwards still means something went missing.
    const std::uint64_t missing = diff < 0 ? 1 : std::uint64_t(diff);
    if (missing != 0) {
      const bool first = stream.gap_events == 0;
      stream.lost_messages += missing;
      ++stream.gap_events;
      // Logs the first gap and then every 50th, while the totals count every gap.
      if (first || stream.gap_events % 50 == 0) {
        log::warn(kProtocolTarget, "SpyServer: 通し番号が飛んだ（サーバーの側でサンプルが落ちた）x{}: 累計 {} メッセージ",
                  stream.gap_events, stream.lost_messages);
      }
    }
  }
  stream.last_sequence = sequence;
  stream.have_sequence = true;
}

void convert_iq(std::vector<Sample>& out, std::uint32_t type, std::uint32_t flags, std::span<const std::uint8_t> body) {
  // flags is read as a gain in dB that is divided out. For example, flags 20 gives a gain of 10,
  // so an I16 value is scaled by 1 / (32768 × 10).
  const double gain = std::pow(10.0, double(flags) / 20.0);
  auto scale_for = [&](double full_scale) { return float(1.0 / (full_scale * gain)); };
  const std::uint8_t* p = body.data();
  switch (MessageType(type)) {
    case MessageType::Uint8Iq: {
      const float s = scale_for(128.0);
      // Whole pairs only: a trailing odd byte is dropped. The same holds for the 4-, 6- and 8-byte
      // formats below.
      const std::size_t n = body.size() / 2;
      for (std::size_t i = 0; i < n; ++i, p += 2) {
        // Unsigned bytes centred on 128. For example, byte 255 becomes 127/128 before the gain.
        out.emplace_back(float(int(p[0]) - 128) * s, float(int(p[1]) - 128) * s);
      }
      break;
    }
    case MessageType::Int16Iq: {
      const float s = scale_for(32768.0);
      const std::size_t n = body.size() / 4;
      auto v = [](const std::uint8_t* q) { return float(std::int16_t(std::uint16_t(q[0] | (q[1] << 8)))); };
      for (std::size_t i = 0; i < n; ++i, p += 4) out.emplace_back(v(p) * s, v(p + 2) * s);
      break;
    }
    case MessageType::Int24Iq: {
      const float s = scale_for(8388608.0);
      const std::size_t n = body.size() / 6;
      auto v = [](const std::uint8_t* q) {
        std::int32_t x = std::int32_t(q[0]) | (std::int32_t(q[1]) << 8) | (std::int32_t(q[2]) << 16);
        // Sign-extends 24 bits. For example, 0xFFFFFF becomes -1.
        if (x & 0x800000) x -= 0x1000000;
        return float(x);
      };
      for (std::size_t i = 0; i < n; ++i, p += 6) out.emplace_back(v(p) * s, v(p + 3) * s);
      break;
    }
    case MessageType::FloatIq: {
      const float s = scale_for(1.0);
      const std::size_t n = body.size() / 8;
      auto v = [s](const std::uint8_t* q) {
        const float x = std::bit_cast<float>(le32(q)) * s;
        // NaN and infinite values become 0, so they never reach the samples.
        return std::isfinite(x) ? x : 0.0f;
      };
      for (std::size_t i = 0; i < n; ++i, p += 8) out.emplace_back(v(p), v(p + 4));
      break;
    }
    default:
      break;
  }
}

}  // namespace

std::string_view iq_format_name(std::uint32_t code) {
  switch (code) {
    case kFormatU8:
      return "U8";
    case kFormatI16:
      return "I16";
    case kFormatI24:
      return "I24";
    case kFormatF32:
      return "F32";
    default:
      return "?";
  }
}

std::vector<std::uint8_t> hello_command() {
  std::vector<std::uint8_t> out;
  // 8 header bytes, then 4 version bytes, then the name.
  out.reserve(kCommandHeaderBytes + 4 + kClientName.size());
  put32(out, std::uint32_t(Command::Hello));
  // The body length counts the version word and the name.
  put32(out, std::uint32_t(4 + kClientName.size()));
  put32(out, kProtocolVersion);
  out.insert(out.end(), kClientName.begin(), kClientName.end());
  return out;
}

void append_set_setting(std::vector<std::uint8_t>& out, Setting setting, std::uint32_t value) {
  put32(out, std::uint32_t(Command::SetSetting));
  // The body is two words: the setting and its value.
  put32(out, 8);
  put32(out, std::uint32_t(setting));
  put32(out, value);
}

MessageHeader MessageHeader::parse(std::span<const std::uint8_t, kMessageHeaderBytes> bytes) {
  const std::uint8_t* p = bytes.data();
  return MessageHeader{le32(p), le32(p + 4), le32(p + 8), le32(p + 12), le32(p + 16)};
}

std::optional<IqCenterRange> spyserver_out_of_band(const SpyServerStream& stream) {
  // A client with control is never out of band, and neither is one before its first sync.
  if (!stream.sync || stream.sync->can_control) return std::nullopt;
  const IqCenterRange range{stream.sync->minimum_iq_center_frequency, stream.sync->maximum_iq_center_frequency};
  // A maximum of 0, or one below the minimum, means the range is treated as not given.
  if (range.maximum == 0 || range.maximum < range.minimum) return std::nullopt;
  if (stream.tuned_hz >= range.minimum && stream.tuned_hz <= range.maximum) return std::nullopt;
  return range;
}

std::expected<void, std::string> handle_spyserver_message(SpyServerStream& stream, const MessageHeader& header,
                                                          std::span<const std::uint8_t> body) {
  const std::uint32_t type = header.type();
  switch (type) {
    case std::uint32_t(MessageType::DeviceInfo): {
      if (body.size() < kDeviceInfoBytes) return std::unexpected(std::string("壊れた応答（デバイス情報が短い）"));
      const DeviceInfo info = parse_device_info(body.data());
      // Before streaming starts, each DEVICE_INFO replaces the last one. After it starts, any
      // difference ends the connection.
      if (stream.streaming && stream.device_info) {
        // The stream was negotiated for this device; another one means the settings are void.
        if (info != *stream.device_info) return std::unexpected(std::string("サーバーのデバイス情報が変わった"));
      } else {
        stream.device_info = info;
      }
      return {};
    }
    case std::uint32_t(MessageType::ClientSync): {
      if (body.size() < kClientSyncBytes) return std::unexpected(std::string("壊れた応答（同期が短い）"));
      const ClientSync sync = parse_client_sync(body.data());
      const std::optional<ClientSync> before = stream.sync;
      stream.sync = sync;
      stream.sync_received = true;
      // A change is reported only once the connection is running, and only when control or the IQ
      // centre range differs from the previous sync.
      if (before && stream.running &&
          (before->can_control != sync.can_control ||
           before->minimum_iq_center_frequency != sync.minimum_iq_center_frequency ||
           before->maximum_iq_center_frequency != sync.maximum_iq_center_frequency)) {
        log::info(kProtocolTarget, "SpyServer: サーバーの状態が変わった control={} IQ の中心 {}〜{} Hz", sync.can_control,
                  sync.minimum_iq_center_frequency, sync.maximum_iq_center_frequency);
        if (spyserver_out_of_band(stream)) {
          log::warn(kProtocolTarget, "SpyServer: 中心 {} Hz が、サーバーの受けている帯域の外になった", stream.tuned_hz);
        }
      }
      return {};
    }
    case std::uint32_t(MessageType::Uint8Iq):
    case std::uint32_t(MessageType::Int16Iq):
    case std::uint32_t(MessageType::Int24Iq):
    case std::uint32_t(MessageType::FloatIq):
      // Sequence numbers are counted even before streaming starts. The samples themselves are kept
      // only while streaming.
      count_sequence(stream, header.sequence_number);
      if (stream.streaming) convert_iq(stream.samples, type, header.flags(), body);
      return {};
    default:
      return {};
  }
}

std::expected<void, std::string> MessageReader::feed(std::span<const std::uint8_t> bytes, SpyServerStream& stream) {
  while (!bytes.empty()) {
    if (in_body_) {
      // Takes no more than the body still lacks. Any bytes left over start the next header.
      const std::size_t take = std::min(bytes.size(), std::size_t(body_header_.body_size) - body_.size());
      body_.insert(body_.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(take));
      bytes = bytes.subspan(take);
      // The body is still incomplete. All input bytes have been consumed, so the loop waits for
      // the next feed.
      if (body_.size() < body_header_.body_size) break;
      in_body_ = false;
      header_fill_ = 0;
      if (auto r = handle_spyserver_message(stream, body_header_, body_); !r) return r;
      continue;
    }
    const std::size_t take = std::min(bytes.size(), kMessageHeaderBytes - header_fill_);
    std::memcpy(header_.data() + header_fill_, bytes.data(), take);
    header_fill_ += take;
    bytes = bytes.subspan(take);
    // Byte 3 of the little-endian ProtocolID is its high byte. It is checked as soon as it has
    // arrived, before the rest of the header.
    if (header_fill_ >= 4 && header_[3] != kProtocolMajor) {
      return std::unexpected(std::string("SpyServer ではない（プロトコルの版が合わない）"));
    }
    if (header_fill_ < kMessageHeaderBytes) break;
    const MessageHeader header = MessageHeader::parse(header_);
    if (header.body_size > kMaxBodyBytes) {
      return std::unexpected(fmt::format("壊れた応答（本体の長さ {} バイトが上限を超える）", header.body_size));
    }
    // A body that lies wholly in this input, including one of 0 bytes, is handled straight from
    // the caller's span without copying.
    if (bytes.size() >= header.body_size) {
      // Wholly in this receive: handled in place.
      header_fill_ = 0;
      if (auto r = handle_spyserver_message(stream, header, bytes.first(header.body_size)); !r) return r;
      bytes = bytes.subspan(header.body_size);
      continue;
    }
    body_header_ = header;
    body_.clear();
    // Allocates at most kMaxBodyBytes, because larger sizes were refused above. The next pass of
    // the loop copies the rest of the input into the body.
    body_.reserve(header.body_size);
    in_body_ = true;
  }
  return {};
}

}  // namespace zyr::sdr::spyserver
