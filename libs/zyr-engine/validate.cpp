// The whole-configuration check, every issue in a fixed order.

#include "zyr-engine/validate.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "zyr-engine/recording/jsonl.hpp"

namespace zyr::engine {
namespace {

constexpr double kPpmLimit = 1000.0;
constexpr double kDcGuardHz = 10000.0;
constexpr double kEdgeGuardHz = 75000.0;

// Only port 0 is refused; every other 16-bit value passes.
bool port_acceptable(std::uint16_t port) { return port != 0; }

bool address_acceptable(std::string_view host, std::uint16_t port) {
  return host_acceptable(host) && port_acceptable(port);
}

const Preset* find_preset(const std::vector<Preset>& presets, const std::string& id) {
  for (const Preset& p : presets) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const Channel* find_channel(const Preset& preset, const std::string& id) {
  for (const Channel& c : preset.channels) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Worked example: at 2048000 samples a second, the limit is 1024000 - 75000 = 949000 Hz. A channel
// must therefore lie 10000 to 949000 Hz from the centre, and one 5 kHz off is refused for being
// too near the centre.
bool inside_window(std::uint64_t freq_hz, std::uint64_t center_hz, std::uint32_t sample_rate) {
  const double d = std::fabs(double(freq_hz) - double(center_hz));
  const double limit = 0.5 * double(sample_rate) - kEdgeGuardHz;
  return d >= kDcGuardHz && d <= limit;
}

// Two channels clash when one id means two different signals, or when two ids would share
// output files (those are named after the reduced channel name).
bool channels_conflict(const Channel& a, const Channel& b) {
  // Equal ids with identical definitions are no clash, and their names are then not compared.
  if (a.id == b.id) {
    return a.freq_hz != b.freq_hz || a.standard != b.standard || a.kind != b.kind || a.direction != b.direction;
  }
  return file_safe_name(a.name) == file_safe_name(b.name);
}

void check_radio(const RadioConfig& radio, std::size_t index, const AppConfig& config,
                 const std::vector<Preset>& presets, std::vector<const Preset*>& in_use, ConfigErrors& out) {
  // Only later radios are compared with earlier ones, so the first radio with a given id is never
  // flagged, and each later duplicate is reported once.
  for (std::size_t i = 0; i < index; ++i) {
    if (config.radios[i].id == radio.id) {
      out.push_back({DuplicateRadioId{radio.id}});
      break;
    }
  }
  if (!sample_rate_supported(radio.sample_rate)) out.push_back({BadSampleRate{radio.id, radio.sample_rate}});
  // NaN or infinite values fail isfinite, and anything beyond ±1000 is refused.
  if (!std::isfinite(radio.ppm) || std::fabs(radio.ppm) > kPpmLimit) out.push_back({BadPpm{radio.id, radio.ppm}});

  if (const auto* tcp = std::get_if<RtlTcpDevice>(&radio.device.value)) {
    // When the driver is launched locally, only the port is checked; the host is ignored.
    const bool ok = tcp->launch_driver ? port_acceptable(tcp->port) : address_acceptable(tcp->host, tcp->port);
    if (!ok) out.push_back({BadRtlTcpAddress{radio.id}});
  } else if (const auto* spy = std::get_if<SpyServerDevice>(&radio.device.value)) {
    if (!address_acceptable(spy->host, spy->port)) out.push_back({BadSpyServerAddress{radio.id}});
  } else if (const auto* cu8 = std::get_if<Cu8Device>(&radio.device.value)) {
    if (!path_acceptable(cu8->path)) out.push_back({BadCu8Path{radio.id}});
  }

  const Preset* preset = radio.preset ? find_preset(presets, *radio.preset) : nullptr;
  // A missing or unknown preset gives one issue and skips the channel checks, which need the
  // preset.
  if (preset == nullptr) {
    out.push_back({UnknownPreset{radio.id}});
    return;
  }
  bool seen = false;
  // Presets are kept once each by id, in first-seen order, which fixes the order of the conflict
  // issues.
  for (const Preset* p : in_use) seen = seen || p->id == preset->id;
  if (!seen) in_use.push_back(preset);

  for (const std::string& id : radio.monitored) {
    const Channel* channel = find_channel(*preset, id);
    if (channel == nullptr) {
      out.push_back({UnknownChannel{radio.id, id}});
    } else if (!inside_window(channel->freq_hz, radio.center_hz, radio.sample_rate)) {
      out.push_back({OutsideWindow{radio.id, id}});
    }
  }
}

// At most one issue per pair of presets: the first clashing channel pair speaks for the rest.
void check_conflicts(const std::vector<const Preset*>& in_use, ConfigErrors& out) {
  for (std::size_t i = 0; i < in_use.size(); ++i) {
    // Only pairs with j > i are compared, so a preset is never checked against itself.
    for (std::size_t j = i + 1; j < in_use.size(); ++j) {
      const Preset& a = *in_use[i];
      const Preset& b = *in_use[j];
      // The lambda lets return leave both channel loops after the first clash.
      [&] {
        for (const Channel& ca : a.channels) {
          for (const Channel& cb : b.channels) {
            if (channels_conflict(ca, cb)) {
              out.push_back({ChannelConflict{ca.id, ca.name, ca.freq_hz, a.label, b.label}});
              return;
            }
          }
        }
      }();
    }
  }
}

// Decodes one UTF-8 sequence at `i`; a malformed byte stands for itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  // The lead byte fixes the length. A stray continuation byte or invalid lead gives 0 and is taken
  // as one byte.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the string also yields its lead byte alone.
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b0;
  }
  // The mask keeps the lead byte's payload bits. For example, E3 80 80 gives 0x3 << 12, which is
  // 0x3000: a space that is_white_space refuses.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool sample_rate_supported(double rate) {
  return rate == 256000.0 || rate == 1024000.0 || rate == 1536000.0 || rate == 2048000.0;
}

bool path_acceptable(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos;
}

bool host_acceptable(std::string_view host) {
  if (host.empty()) return false;
  for (std::size_t i = 0; i < host.size();) {
    // next_code_point always advances i by at least one byte, so the loop ends.
    if (is_white_space(next_code_point(host, i))) return false;
  }
  return true;
}

ConfigErrors validate_config(const AppConfig& config, const std::vector<Preset>& presets) {
  ConfigErrors out;
  // Hours 0 to 23 are valid.
  if (config.output.day_boundary_hour > 23) out.push_back({BadBoundaryHour{config.output.day_boundary_hour}});
  const TcpSinkConfig& sink = config.output.tcp;
  // The sink address is checked only when the sink is enabled.
  if (sink.enabled && !address_acceptable(sink.host, sink.port)) out.push_back({BadTcpSinkAddress{}});
  if (!path_acceptable(config.output.dir)) out.push_back({BadOutputDir{}});

  std::vector<const Preset*> in_use;
  // Radios are checked in order and the conflicts last, so the issue order is fixed.
  for (std::size_t i = 0; i < config.radios.size(); ++i) {
    check_radio(config.radios[i], i, config, presets, in_use, out);
  }
  check_conflicts(in_use, out);
  return out;
}

}  // namespace zyr::engine
