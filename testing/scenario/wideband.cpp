/*
 * Builds the wideband recording from the per-channel baseband signals. Each channel is raised from
 * 38400 Hz in two interpolation stages, turned to its offset by a precomputed oscillator table and
 * summed; the sum gets Gaussian noise and a DC offset and is quantised to unsigned 8-bit I/Q.
 * render_band prepares every channel once, then renders fixed-size pieces in batches, one thread
 * per piece, and passes them to the sink strictly in piece order. Each piece depends only on its
 * index (noise is seeded from the scenario seed and the index), which is why the bytes do not
 * depend on the thread count.
 */
#include "testing/scenario/wideband.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <numbers>
#include <numeric>
#include <thread>
#include <vector>

namespace zyr::testing::scenario {
namespace {

using Cf = std::complex<float>;

// 38400 Hz is raised to 204800 Hz by a 16-phase windowed-sinc interpolator (16 taps a phase),
// then to 2048000 Hz by linear interpolation; the band edges of both stages lie far outside
// the few kilohertz a channel occupies.
constexpr std::size_t kPhases = 16;
constexpr int kTaps = 16;                       // input samples -7 .. 8 around the output time
// Stage-1 output m sits at input position m*3/16: the integer part is the base sample and (m*3)%16
// picks the phase, e.g. m = 7 gives 21/16, so base 1, phase 5.
constexpr std::uint64_t kUp1 = 16, kDown1 = 3;  // 38400 * 16 / 3 = 204800
constexpr std::uint64_t kUp2 = 10;              // 204800 * 10 = 2048000
// 0.1 s of band; being a multiple of 10 makes every piece start on a stage-1 sample.
constexpr std::size_t kChunk = 204800;          // wideband samples per piece, a multiple of kUp2
// Lets mix skip a channel in any piece where all of its covered samples are zero.
constexpr std::size_t kActivityBlock = 64;      // channel samples per activity flag

using Taps = std::array<std::array<float, kTaps>, kPhases>;

// Each of the 16 phases is a Blackman-windowed sinc at fractional offset p/16, cut off at 0.4 of
// the input rate (15360 Hz). Each phase is scaled to unit sum, so a constant input comes out
// unchanged whatever the phase.
const Taps& interpolator() {
  static const Taps taps = [] {
    Taps t{};
    constexpr double cutoff = 0.4;  // of the 38400 Hz input rate
    for (std::size_t p = 0; p < kPhases; ++p) {
      const double frac = static_cast<double>(p) / kPhases;
      double sum = 0.0;
      std::array<double, kTaps> h{};
      for (int k = -7; k <= 8; ++k) {
        const double x = frac - k;  // distance of input sample base + k from the output time
        const double sinc = std::abs(x) < 1e-12
                                ? 1.0
                                : std::sin(std::numbers::pi * 2 * cutoff * x) / (std::numbers::pi * 2 * cutoff * x);
        // Across all phases x stays within -8 .. 7.94, inside the window's -8.5 .. 8.5, so no tap
        // lands on a window zero.
        const double u = (x + 8.5) / 17.0;  // Blackman window over -8.5 .. 8.5
        const double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) + 0.08 * std::cos(4 * std::numbers::pi * u);
        h[static_cast<std::size_t>(k + 7)] = sinc * w;
        sum += sinc * w;
      }
      for (int k = 0; k < kTaps; ++k)
        t[p][static_cast<std::size_t>(k)] = static_cast<float>(h[static_cast<std::size_t>(k)] / sum);
    }
    return t;
  }();
  return taps;
}

// Standard normal quantiles at (i + 0.5) / 65536, for noise drawn by table lookup.
const std::vector<float>& normal_table() {
  // 65536 equal-probability midpoints, so p is never 0 or 1, where the quantile is infinite;
  // indexing with 16 uniform random bits then gives close to standard normal noise.
  static const std::vector<float> table = [] {
    // Acklam's rational approximation of the inverse normal distribution.
    constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                            1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                            6.680131188771972e+01, -1.328068155288572e+01};
    constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                            -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00};
    const auto quantile = [&](double p) {
      // The two tails below 0.02425 and above 1 - 0.02425 use the formula in q = sqrt(-2 ln p);
      // the centre uses the one in (p - 0.5)².
      if (p < 0.02425) {
        const double q = std::sqrt(-2 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
      }
      if (p > 1 - 0.02425) {
        const double q = std::sqrt(-2 * std::log(1 - p));
        return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
      }
      const double q = p - 0.5, r = q * q;
      return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
             (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
    };
    std::vector<float> t(65536);
    for (std::size_t i = 0; i < t.size(); ++i)
      t[i] = static_cast<float>(quantile((static_cast<double>(i) + 0.5) / 65536.0));
    return t;
  }();
  return table;
}

// Each call advances the state and returns a mixed 64-bit value; render_piece uses its four 16-bit
// fields as four table indices.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// One channel ready for mixing: its samples, where it is on air, and its oscillator.
struct Prepared {
  const std::vector<Cf>* samples;
  std::vector<bool> active;  // per kActivityBlock channel samples: any sample not zero
  std::vector<Cf> nco;       // exp(j 2π offset n / rate) over one period
};

Prepared prepare(const ChannelSignal& ch) {
  Prepared p;
  p.samples = &ch.samples;
  // size / 64 + 1 flags, so the last sample always has a flag, e.g. 128 samples give 3 flags and
  // sample 127 uses flag 1.
  p.active.assign(ch.samples.size() / kActivityBlock + 1, false);
  for (std::size_t i = 0; i < ch.samples.size(); ++i) {
    if (ch.samples[i] != Cf(0, 0)) p.active[i / kActivityBlock] = true;
  }
  const auto rate = static_cast<std::int64_t>(kSampleRate);
  const std::int64_t offset = ch.truth.offset_hz % rate;
  // The table covers one whole period of the offset. Example: 25000 Hz at 2048000 Hz gives gcd
  // 1000 and period 2048 samples (exactly 25 turns). An offset of 0 gives period 1, a single 1+0j
  // entry.
  const std::int64_t period = rate / std::gcd(offset == 0 ? rate : std::abs(offset), rate);
  p.nco.resize(static_cast<std::size_t>(period));
  for (std::int64_t n = 0; n < period; ++n) {
    // |offset| < rate and n < rate, so the product stays below about 4.2e12 and fits int64; the
    // double modulo maps negative offsets into 0 .. rate-1.
    const std::int64_t turns = ((offset * n) % rate + rate) % rate;  // exact: the phase never drifts
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(turns) / static_cast<double>(rate);
    p.nco[static_cast<std::size_t>(n)] = Cf(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
  }
  return p;
}

// Clamps the range to the channel's samples and tests whole activity blocks, so a block that only
// partly overlaps the range still counts as on air.
bool on_air(const Prepared& p, std::int64_t first, std::int64_t last) {
  first = std::max<std::int64_t>(first, 0);
  last = std::min<std::int64_t>(last, static_cast<std::int64_t>(p.samples->size()) - 1);
  for (std::int64_t b = first / kActivityBlock; b <= last / static_cast<std::int64_t>(kActivityBlock); ++b) {
    if (p.active[static_cast<std::size_t>(b)]) return true;
  }
  return false;
}

// Adds one channel's share of wideband samples n0 .. n0 + out.size() - 1 to `out`.
void mix(const Prepared& p, std::uint64_t n0, std::vector<Cf>& out, std::vector<Cf>& stage1) {
  const Taps& taps = interpolator();
  const std::vector<Cf>& x = *p.samples;
  const auto len = static_cast<std::int64_t>(x.size());
  const std::uint64_t m0 = n0 / kUp2;
  // Linear interpolation of wideband sample n uses stage-1 samples n/10 and n/10 + 1, hence the
  // +1. Example: n0 = 204800 over 204800 samples gives m0 = 20480 and m1 = 40960, so stage1 holds
  // 20481 values.
  const std::uint64_t m1 = (n0 + out.size() - 1) / kUp2 + 1;
  const auto base_of = [](std::uint64_t m) { return static_cast<std::int64_t>((m * kDown1) / kUp1); };
  // Spans the taps -7 .. +8 around the first and last base positions, so no input sample that
  // reaches this piece is missed.
  if (!on_air(p, base_of(m0) - 7, base_of(m1) + 8)) return;

  stage1.assign(m1 - m0 + 1, Cf(0, 0));
  for (std::uint64_t m = m0; m <= m1; ++m) {
    const std::int64_t base = base_of(m);
    const auto& h = taps[(m * kDown1) % kUp1];
    Cf acc(0, 0);
    // Fast path when all 16 inputs exist; near the signal's ends, samples outside it count as
    // zero.
    if (base - 7 >= 0 && base + 8 < len) {
      const Cf* s = x.data() + (base - 7);
      for (int k = 0; k < kTaps; ++k) acc += s[k] * h[static_cast<std::size_t>(k)];
    } else {
      for (int k = 0; k < kTaps; ++k) {
        const std::int64_t i = base - 7 + k;
        if (i >= 0 && i < len) acc += x[static_cast<std::size_t>(i)] * h[static_cast<std::size_t>(k)];
      }
    }
    stage1[m - m0] = acc;
  }

  const std::size_t period = p.nco.size();
  // The table index depends only on the absolute sample number, so the oscillator phase carries on
  // seamlessly across piece boundaries.
  std::size_t q = static_cast<std::size_t>(n0 % period);
  for (std::size_t j = 0; j < out.size(); ++j) {
    const std::uint64_t n = n0 + j;
    const std::size_t m = static_cast<std::size_t>(n / kUp2 - m0);
    // Example: n = 20483 gives m index 2048 - m0 and w = 0.3, so v = 0.7·stage1[m] +
    // 0.3·stage1[m+1].
    const float w = static_cast<float>(n % kUp2) * (1.0f / kUp2);
    const Cf v = stage1[m] * (1.0f - w) + stage1[m + 1] * w;
    out[j] += v * p.nco[q];
    if (++q == period) q = 0;
  }
}

struct Piece {
  std::vector<std::uint8_t> bytes;
  std::uint64_t clipped = 0;
  std::string failure;  // set when the piece could not be made
};

// The last piece may be short: with total = 500000 the third piece (index 2) starts at 409600 and
// holds 90400 samples.
void render_piece(const Scenario& scenario, std::span<const Prepared> channels, std::uint64_t index,
                  std::uint64_t total, Piece& piece) {
  const std::uint64_t n0 = index * kChunk;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - n0));
  std::vector<Cf> band(n, Cf(0, 0));
  std::vector<Cf> stage1;
  for (const Prepared& p : channels) mix(p, n0, band, stage1);

  const std::vector<float>& gauss = normal_table();
  // Seeds from the scenario seed and the piece index alone, so the noise does not depend on which
  // thread or batch renders the piece.
  std::uint64_t state = scenario.seed * 0x632BE59BD9B4E019ULL + index;
  const auto noise = static_cast<float>(scenario.noise_lsb);
  const auto dc = static_cast<float>(scenario.dc_offset_lsb);
  piece.bytes.resize(2 * n);
  piece.clipped = 0;
  // Maps v in -1 .. 1 to 0 .. 255 around 127.5. A value is counted as clipped only if it falls
  // outside -0.5 .. 255.5, e.g. v = 1.01 gives 256.3, which is written as 255 and counted.
  const auto quantise = [&](float level) {
    if (level < -0.5f || level >= 255.5f) ++piece.clipped;
    return static_cast<std::uint8_t>(std::clamp(std::nearbyint(level), 0.0f, 255.0f));
  };
  for (std::size_t i = 0; i < n; i += 2) {
    const std::uint64_t r = splitmix(state);
    const float g[4] = {gauss[r & 0xFFFF], gauss[(r >> 16) & 0xFFFF], gauss[(r >> 32) & 0xFFFF], gauss[r >> 48]};
    for (std::size_t k = 0; k < 2 && i + k < n; ++k) {
      const Cf v = band[i + k];
      piece.bytes[2 * (i + k)] = quantise(127.5f + 127.5f * v.real() + dc + noise * g[2 * k]);
      piece.bytes[2 * (i + k) + 1] = quantise(127.5f + 127.5f * v.imag() + dc + noise * g[2 * k + 1]);
    }
  }
}

}  // namespace

// Each Prepared points into channels' samples, so channels is only read while this call runs.
std::expected<RenderResult, std::string> render_band(const Scenario& scenario, std::span<const ChannelSignal> channels,
                                                     const ByteSink& sink, unsigned threads) {
  std::vector<Prepared> prepared;
  prepared.reserve(channels.size());
  for (const ChannelSignal& ch : channels) prepared.push_back(prepare(ch));
  // Builds both shared tables before any worker starts.
  interpolator();
  normal_table();

  RenderResult result;
  // Truncated, e.g. 1.00000049 s gives 2048001 samples.
  result.samples = static_cast<std::uint64_t>(std::floor(scenario.duration_s * kSampleRate));
  const std::uint64_t pieces = (result.samples + kChunk - 1) / kChunk;
  // hardware_concurrency may report 0; the clamp then makes it 1.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<Piece> batch(threads);
  // Pieces first .. first+count-1 are rendered at once, with the calling thread doing the first.
  // After the join they are checked and sunk in index order, so the lowest-indexed failure is
  // returned. Bytes already passed to the sink stay written. Example: 25 pieces with 8 threads run
  // in batches of 8, 8, 8 and 1.
  for (std::uint64_t first = 0; first < pieces; first += threads) {
    const std::uint64_t count = std::min<std::uint64_t>(threads, pieces - first);
    const auto make = [&](std::uint64_t t) {
      try {
        render_piece(scenario, prepared, first + t, result.samples, batch[t]);
      } catch (const std::exception& e) {
        batch[t].failure = e.what();
      }
    };
    std::vector<std::thread> workers;
    for (std::uint64_t t = 1; t < count; ++t) workers.emplace_back(make, t);
    make(0);
    for (std::thread& w : workers) w.join();
    for (std::uint64_t t = 0; t < count; ++t) {
      if (!batch[t].failure.empty()) return std::unexpected(std::move(batch[t].failure));
      result.clipped += batch[t].clipped;
      if (auto r = sink(batch[t].bytes); !r) return std::unexpected(r.error());
    }
  }
  return result;
}

}  // namespace zyr::testing::scenario
