/*
 * Shared helpers for IqSource implementations: table-based u8 sample conversion, errno to
 * ErrorKind mapping, kind names, SourceError factories, conversion of a gain configuration into a
 * GainSetting, and the default virtual methods that sources may leave alone.
 */
#include "zyr-sdr/source.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "platform/fs/error.hpp"

namespace zyr::sdr {
namespace {

constexpr std::array<float, 256> make_u8_table() {
  std::array<float, 256> t{};
  // Byte 0 maps to -1.0, 255 to +1.0, and 127 and 128 to about -0.0039 and +0.0039, so no byte
  // maps to exactly zero.
  for (int x = 0; x < 256; ++x) t[std::size_t(x)] = (float(x) - 127.5f) / 127.5f;
  return t;
}
constexpr std::array<float, 256> kU8Table = make_u8_table();

// The #if guards add the second name only where the two errno macros differ, since a repeated case
// value would not compile.
ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case ETIMEDOUT:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ErrorKind::TimedOut;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return ErrorKind::Unsupported;
    default:
      // EINTR included: Interrupted is kept for stop requests.
      return ErrorKind::Other;
  }
}

}  // namespace

float u8_to_float(std::uint8_t x) { return kU8Table[x]; }

std::size_t convert_u8_pairs(std::span<const std::uint8_t> bytes, std::span<Sample> out) {
  // Only whole I/Q pairs are converted, and a trailing odd byte is ignored; 5 bytes into room for
  // 10 samples gives 2.
  const std::size_t n = std::min(bytes.size() / 2, out.size());
  const std::uint8_t* b = bytes.data();
  // std::complex<float> may be accessed as two floats (real, imaginary), so the samples are filled
  // as one flat array of 2n floats.
  float* f = reinterpret_cast<float*>(out.data());
  for (std::size_t i = 0; i < 2 * n; ++i) f[i] = kU8Table[b[i]];
  return n;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Interrupted:
      return "Interrupted";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::InvalidData:
      return "InvalidData";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case ErrorKind::ResourceBusy:
      return "ResourceBusy";
    case ErrorKind::Other:
      return "Other";
  }
  // Reached only for a value outside the named enumerators.
  return "Other";
}

SourceError SourceError::os(int err) {
  SourceError e(kind_of_errno(err), fs::os_error_description(err));
  // The raw errno is kept next to the mapped kind and text.
  e.os_code = err;
  return e;
}

SourceError SourceError::interrupted(std::string_view text) {
  return SourceError(ErrorKind::Interrupted, std::string(text));
}

SourceError SourceError::invalid_input(std::string_view text) { return {ErrorKind::InvalidInput, std::string(text)}; }

std::optional<GainSetting> GainSetting::from_config(const engine::GainConfig& config) {
  using G = engine::GainConfig;
  // Built in place: GCC 12 sees phantom uninitialised reads in a returned temporary here.
  std::optional<GainSetting> out(std::in_place);
  // Each configuration kind is copied into the matching GainSetting alternative.
  if (const auto* g = std::get_if<G::RtlSdr>(&config.value)) {
    out->value.emplace<RtlSdr>(RtlSdr{g->gain});
  } else if (const auto* h = std::get_if<G::HackRf>(&config.value)) {
    out->value.emplace<HackRf>(HackRf{h->amp, h->lna_db, h->vga_db});
  } else if (const auto* a = std::get_if<G::Airspy>(&config.value)) {
    out->value.emplace<Airspy>(Airspy{a->gain});
  } else if (const auto* so = std::get_if<G::Soapy>(&config.value)) {
    Soapy& dst = out->value.emplace<Soapy>();
    dst.agc = so->agc;
    dst.elements.assign(so->elements.begin(), so->elements.end());  // a map is already in name order
  } else if (const auto* sp = std::get_if<G::SpyServer>(&config.value)) {
    out->value.emplace<SpyServer>(SpyServer{sp->gain});
  } else {
    // Any other configuration kind (the `none` kind) gives no setting.
    out.reset();
  }
  return out;
}

SourceResult<void> IqSource::set_gain(const GainSetting&) {
  return std::unexpected(SourceError(ErrorKind::Unsupported, "このソースはゲイン変更に対応していない"));
}

// The callback is moved into a local and destroyed on return, so it is never called.
void IqSource::set_link_callback(LinkCallback callback) { LinkCallback dropped = std::move(callback); }

std::optional<ReplayEvent> IqSource::take_replay_event() { return std::nullopt; }

}  // namespace zyr::sdr
