#include "zyr-core/nexco/elcelp_codec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <utility>

#include "platform/runtime/panic.hpp"
#include "platform/text/cast.hpp"
#include "zyr-core/nexco/elcelp_tables.hpp"

namespace zyr::nexco {
namespace {

// GAIN_MODEL coefficient by coefficient (rows c0..c21), one column per frame class.
constexpr float kGainModelByCoefficient[22][4] = {
    {-0.6867549f, -0.5024291f, -0.29335114f, -0.14065276f},        // c0: constant
    {-0.3725823f, -0.044691868f, 0.25999507f, 0.1383307f},         // c1: subframe 0
    {-0.28208116f, -0.1290972f, 0.15326571f, 0.03574752f},         // c2: subframe 1
    {-0.13294767f, -0.16785114f, -0.09424825f, -0.07605524f},      // c3: subframe 2
    {0.025478074f, -0.14072444f, -0.36017743f, -0.1806261f},       // c4: subframe 3
    {0.07537818f, -0.02006448f, -0.25218627f, -0.058049656f},      // c5: subframe 4
    {-0.4211014f, -0.4312846f, -0.3132964f, -0.19823383f},         // c6: A, subframe 0
    {-0.19818757f, -0.163344f, -0.06845087f, -0.04268561f},        // c7: A, subframe 1
    {-0.019556807f, 0.0578384f, 0.09697176f, 0.054355443f},        // c8: A, subframe 2
    {0.115396015f, 0.20096894f, 0.20483708f, 0.124889076f},        // c9: A, subframe 3
    {0.18486534f, 0.24847187f, 0.22866368f, 0.1458545f},           // c10: A, subframe 4
    {-0.10933249f, -0.22029227f, -0.20561899f, -0.1367989f},       // c11: W, subframe 0
    {-0.098555125f, -0.20844834f, -0.18489885f, -0.1178624f},      // c12: W, subframe 1
    {-0.04398997f, -0.112319104f, -0.11203749f, -0.074708655f},    // c13: W, subframe 2
    {0.056155916f, 0.06455115f, 0.04148475f, 0.008208056f},        // c14: W, subframe 3
    {0.21432872f, 0.31118548f, 0.3103084f, 0.20194083f},           // c15: W, subframe 4
    {-0.70129806f, -0.5838667f, -0.42899847f, -0.24075547f},       // c16: A squared / 100
    {-0.40201202f, -0.5495824f, -0.4467555f, -0.27784684f},        // c17: W squared / 100
    {0.1417612f, 0.05081054f, -0.06475482f, -0.09445688f},         // c18: C
    {0.31346714f, -0.14559837f, -0.3563314f, -0.32396105f},        // c19: D
    {-0.05081784f, -0.058161434f, -0.015775174f, 0.009041f},       // c20: A times C
    {0.038199794f, 0.048339467f, 0.02104637f, -0.010503092f},      // c21: W times D
};

constexpr double kPi = std::numbers::pi;
constexpr double kLspMin = 0.02;
constexpr double kLspMax = kPi - 0.02;
constexpr double kLspGap = 0.02;
constexpr std::size_t kSubframe = 64;
constexpr std::uint64_t kLookahead = 3;
constexpr std::uint64_t kMaxConcealed = 6;

// Total order of doubles (negative NaN first, positive NaN last), so sorting never
// depends on comparisons that NaN would break.
std::int64_t total_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// The value that sorting by total_less would put at `at`: the keys order the values the same
// way and map back one to one (the key flips the same bits again), so no comparison calls.
template <std::size_t N>
double nth_in_total_order(const std::array<double, N>& values, std::size_t at) {
  std::array<std::int64_t, N> keys;
  for (std::size_t i = 0; i < N; ++i) keys[i] = total_key(values[i]);
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(at), keys.end());
  return std::bit_cast<double>(total_key(std::bit_cast<double>(keys[at])));
}

// Reads MSB-first fields from the 110 interleaved positions P and the direct bits b.
class FieldReader {
 public:
  explicit FieldReader(const ElcelpCodecBits& bits) {
    for (std::size_t i = 0; i < 137; ++i) b_[i] = bits.bits[i] & 1u;
    for (std::size_t i = 0; i < 55; ++i) {
      p_[2 * i] = b_[i];
      p_[2 * i + 1] = b_[109 - i];
    }
  }
  unsigned b(std::size_t i) const { return b_[i]; }
  unsigned p(std::size_t i) const { return p_[i]; }
  // P[from..to] inclusive, appended to `acc`.
  unsigned run(unsigned acc, std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i <= to; ++i) acc = (acc << 1) | p_[i];
    return acc;
  }

 private:
  std::array<unsigned, 137> b_{};
  std::array<unsigned, 110> p_{};
};

}  // namespace

namespace elcelp_codec {

const ElcelpTables& load_tables() {
  // Built once, never freed: decoders on any thread may hold it until exit.
  static const ElcelpTables* const tables = [] {
    auto* t = new ElcelpTables;
    for (std::size_t cls = 0; cls < 4; ++cls) {
      for (std::size_t c = 0; c < 22; ++c) t->GAIN_MODEL[cls][c] = kGainModelByCoefficient[c][cls];
    }
    elcelp_tables::fill_quantizer_tables(*t);
    return t;
  }();
  return *tables;
}

void stabilize_lsp(std::span<double, 10> lsp) {
  for (double& v : lsp) v = std::clamp(v, kLspMin, kLspMax);
  std::sort(lsp.begin(), lsp.end(), total_less);
  for (std::size_t i = 1; i < 10; ++i) {
    const double floor = lsp[i - 1] + kLspGap;
    if (!std::isnan(floor) && lsp[i] < floor) lsp[i] = floor;
  }
  for (double& v : lsp) v = std::clamp(v, kLspMin, kLspMax);
}

std::array<double, 11> lsp_to_lpc(std::span<const double, 10> lsp) {
  // P has the roots of the even-indexed LSPs and z = -1, Q the odd-indexed ones and z = 1.
  std::array<double, 12> p{1.0, 1.0};
  std::array<double, 12> q{1.0, -1.0};
  std::size_t degree = 1;
  for (std::size_t m = 0; m < 5; ++m) {
    const double cp = -2.0 * std::cos(lsp[2 * m]);
    const double cq = -2.0 * std::cos(lsp[2 * m + 1]);
    degree += 2;
    for (std::size_t n = degree; n >= 1; --n) {
      const double p1 = p[n - 1];
      const double q1 = q[n - 1];
      const double p2 = n >= 2 ? p[n - 2] : 0.0;
      const double q2 = n >= 2 ? q[n - 2] : 0.0;
      p[n] = p[n] + cp * p1 + p2;
      q[n] = q[n] + cq * q1 + q2;
    }
  }
  std::array<double, 11> a{};
  for (std::size_t k = 0; k <= 10; ++k) a[k] = (p[k] + q[k]) / 2.0;
  return a;
}

double pitch_lag(int index) {
  const int c = std::clamp(index, 0, 254);
  if (index < 162) return 17.0 + static_cast<double>(c) / 3.0;
  if (index < 200) return 71.0 + static_cast<double>(c - 162) / 2.0;
  return 90.0 + static_cast<double>(c - 200);
}

// round_cast<std::int16_t>, without the call to round: for |v| < 2^31 the cut towards zero
// and the remainder v - t are exact, so stepping away from zero on a remainder of a half or
// more rounds as round does.
[[gnu::always_inline]] inline std::int16_t round_pcm(double v) {
  if (!(std::fabs(v) < 0x1p31)) [[unlikely]]
    return zyr::text::round_cast<std::int16_t>(v);
  const auto cut = static_cast<std::int64_t>(v);
  const double rest = v - static_cast<double>(cut);
  // (Without branches: the remainder is noise.)
  const std::int64_t t = cut + static_cast<std::int64_t>(rest >= 0.5) - static_cast<std::int64_t>(rest <= -0.5);
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(t, -32768, 32767));
}

std::int16_t round_to_pcm(double v) { return round_pcm(v); }

double impulse_energy(std::span<const double, 11> a) {
  std::array<double, kImpulseLength> h{};
  double h_energy = 0.0;
  for (std::size_t n = 0; n < h.size(); ++n) {
    double acc = n == 0 ? 1.0 : 0.0;
    for (std::size_t k = 1; k <= 10 && k <= n; ++k) acc -= a[k] * h[n - k];
    h[n] = acc;
    h_energy += acc * acc;
  }
  return h_energy;
}

namespace {

typedef double D2 __attribute__((vector_size(16)));

// The impulse responses of the five subframes of a frame side by side, in lanes of two (the
// sixth lane runs an impulse through A(z) = 1 and is dropped), one sample a step: each lane
// subtracts its taps in the plain order. Each recursion waits on its ten subtractions a
// sample; five of them side by side keep the adder busy, and so can other work done between
// the steps.
class ImpulseLanes {
 public:
  explicit ImpulseLanes(std::span<const std::array<double, 11>, 5> a) {
    for (std::size_t k = 0; k <= 10; ++k) {
      a_[k][0] = D2{a[0][k], a[1][k]};
      a_[k][1] = D2{a[2][k], a[3][k]};
      a_[k][2] = D2{a[4][k], 0.0};
    }
  }

  // Sample n; n runs 0 .. kImpulseLength - 1 in order.
  [[gnu::always_inline]] void step(std::size_t n) {
    if (n >= 10) {
      taps<10>(n, D2{});
    } else {
      start(n, std::make_index_sequence<10>{});
    }
  }

  std::array<double, 5> energies() const {
    return {energy_[0][0], energy_[0][1], energy_[1][0], energy_[1][1], energy_[2][0]};
  }

 private:
  template <std::size_t Taps>
  [[gnu::always_inline]] void taps(std::size_t n, D2 acc_start) {
    D2 acc0 = acc_start, acc1 = acc_start, acc2 = acc_start;
#pragma GCC unroll 10
    for (std::size_t k = 1; k <= Taps; ++k) {
      acc0 -= a_[k][0] * h_[n - k][0];
      acc1 -= a_[k][1] * h_[n - k][1];
      acc2 -= a_[k][2] * h_[n - k][2];
    }
    h_[n] = {acc0, acc1, acc2};
    energy_[0] += acc0 * acc0;
    energy_[1] += acc1 * acc1;
    energy_[2] += acc2 * acc2;
  }
  // The first ten samples have only n taps (and sample 0 is the impulse itself).
  template <std::size_t... N>
  void start(std::size_t n, std::index_sequence<N...>) {
    ((n == N ? taps<N>(N, N == 0 ? D2{1.0, 1.0} : D2{}) : void()), ...);
  }

  std::array<std::array<D2, 3>, 11> a_{};
  std::array<std::array<D2, 3>, kImpulseLength> h_;
  std::array<D2, 3> energy_{};
};

}  // namespace

std::array<double, 5> impulse_energies(std::span<const std::array<double, 11>, 5> a) {
  ImpulseLanes lanes(a);
  for (std::size_t n = 0; n < kImpulseLength; ++n) lanes.step(n);
  return lanes.energies();
}

ElcelpFrame decode_frame(const ElcelpCodecBits& bits) {
  const ElcelpTables& t = load_tables();
  const FieldReader r(bits);
  ElcelpFrame f;
  f.valid = true;
  f.frame_class = 2 * r.b(110) + r.b(111);

  unsigned energy = r.b(112);
  for (std::size_t i : {13, 11, 9, 7, 5, 3, 1}) energy = (energy << 1) | r.p(i);

  const unsigned idx1 = r.run(0, 14, 20);
  if (f.frame_class == 0) {
    for (std::size_t i = 0; i < 10; ++i) f.lsp[i] = t.LSP_CB_CLASS0[idx1][i];
  } else {
    const unsigned idx2 = r.run(r.run(0, 54, 57), 92, 94);
    const unsigned idx3 = r.run(r.run(0, 58, 61), 95, 97);
    for (std::size_t i = 0; i < 10; ++i) {
      f.lsp[i] = static_cast<double>(t.LSP_CB1[idx1][i]) + static_cast<double>(t.LSP_CB2[idx2][i]) +
                 static_cast<double>(t.LSP_CB3[idx3][i]);
    }
  }
  stabilize_lsp(f.lsp);

  f.energy_db = t.FRAME_ENERGY_DB[f.frame_class * 256 + energy];

  int x = static_cast<int>(r.run(0, 21, 28));
  f.lag[0] = std::clamp(pitch_lag(x), 20.0, 147.0);
  for (std::size_t k = 1; k < 5; ++k) {
    const std::size_t at = 29 + 5 * (k - 1);
    const unsigned c0 = r.p(at), c1 = r.p(at + 1), c2 = r.p(at + 2), c3 = r.p(at + 3),
                   c4 = r.p(at + 4);
    const int d = static_cast<int>(((c1 ^ 1u) * 16) + ((c0 ^ 1u) * 8) + 4 * c2 + 2 * c3 + c4);
    x = x + d - 16;
    f.lag[k] = std::clamp(pitch_lag(x), 20.0, 147.0);
  }

  // Six positions per gain code; the class decides where they sit.
  const std::array<std::size_t, 6> starts =
      f.frame_class == 0 ? std::array<std::size_t, 6>{21, 42, 47, 52, 57, 62}
                         : std::array<std::size_t, 6>{49, 67, 72, 77, 82, 87};
  for (std::size_t k = 0; k < 5; ++k) {
    unsigned code = 0;
    for (std::size_t s : starts) code = (code << 1) | r.p(s + k);
    f.gain_db[k] = t.SUBFRAME_GAIN_DB[f.frame_class * 64 + code];
  }
  return f;
}

}  // namespace elcelp_codec

ElcelpDecoder::ElcelpDecoder() : tables_(&elcelp_codec::load_tables()) {}

void ElcelpDecoder::push_frame(std::optional<ElcelpDecoder>& slot, ElcelpFrameKind kind,
                               const ElcelpCodecBits& bits, const ElcelpSink& sink) {
  if (slot) slot->push_frame(kind, bits, sink);
}

void ElcelpDecoder::push_frame(ElcelpFrameKind kind, const ElcelpCodecBits& bits,
                               const ElcelpSink& sink) {
  bool appended = false;
  if (kind == ElcelpFrameKind::Lost) {
    if (base_ + frames_.size() != 0 && lost_run_ < kMaxConcealed) {
      zyr::invariant(!frames_.empty(), "len > 0");
      ++lost_run_;
      // Each copy fades from the previous one, so a run of losses fades out.
      ElcelpFrame copy = frames_.back();
      copy.energy_db -= 6.0;
      copy.valid = false;
      frames_.push_back(copy);
      appended = true;
    }
  } else if (kind == ElcelpFrameKind::Received) {
    bool all_ones = true;
    for (std::size_t i = 0; i < 113 && all_ones; ++i) all_ones = (bits.bits[i] & 1u) != 0;
    if (!all_ones) {
      lost_run_ = 0;
      frames_.push_back(elcelp_codec::decode_frame(bits));
      appended = true;
    }
  }

  if (!appended) {
    run_drain(sink);
    sink(ElcelpBlock(kElcelpBlockSamples, 0));
    return;
  }
  while (next_ + kLookahead < base_ + frames_.size()) sink(synthesize(next_));
}

std::vector<ElcelpBlock> ElcelpDecoder::drain() {
  std::vector<ElcelpBlock> out;
  run_drain([&out](ElcelpBlock block) { out.push_back(std::move(block)); });
  return out;
}

void ElcelpDecoder::run_drain(const ElcelpSink& sink) {
  while (next_ < base_ + frames_.size()) sink(synthesize(next_));
  frames_.clear();
  last_lag_.reset();
  base_ = 0;
  next_ = 0;
  lost_run_ = 0;
  phase_ = 0.0;
  memory_.fill(0.0);
}

bool ElcelpDecoder::has_frame(std::int64_t number) const {
  return number >= 0 && static_cast<std::uint64_t>(number) >= base_ &&
         static_cast<std::uint64_t>(number) < base_ + frames_.size();
}

const ElcelpFrame& ElcelpDecoder::frame_at(std::uint64_t number) const {
  zyr::invariant(has_frame(static_cast<std::int64_t>(number)), "枠がある");
  return frames_[static_cast<std::size_t>(number - base_)];
}

std::int64_t ElcelpDecoder::clamp_subframe(std::int64_t s) const {
  const auto lo = static_cast<std::int64_t>(5 * base_);
  const auto hi = static_cast<std::int64_t>(5 * (base_ + frames_.size())) - 1;
  return std::clamp(s, lo, hi);
}

ElcelpDecoder::Gains ElcelpDecoder::frame_gains(std::uint64_t number) const {
  const ElcelpFrame& f = frame_at(number);
  const auto n = static_cast<std::int64_t>(number);
  const ElcelpFrame* prev = has_frame(n - 1) ? &frame_at(number - 1) : nullptr;
  const ElcelpFrame* next = has_frame(n + 1) ? &frame_at(number + 1) : nullptr;

  double a = 0.0;
  double w = 0.0;
  if (prev && prev->valid && f.valid) a = f.energy_db - prev->energy_db;
  if (next && next->valid && f.valid) w = next->energy_db - f.energy_db;
  a = std::clamp(a, -30.0, 30.0);
  w = std::clamp(w, -30.0, 30.0);
  const double c = (prev && prev->frame_class == 0) ? 1.0 : 0.0;
  const double d = (next && next->frame_class == 0) ? 1.0 : 0.0;

  std::array<double, 22> r{};
  for (std::size_t i = 0; i < 22; ++i) r[i] = tables_->GAIN_MODEL[f.frame_class][i];
  const double base = r[0] + r[16] * a * a / 100.0 + r[17] * w * w / 100.0 + r[18] * c +
                      r[19] * d + r[20] * a * c + r[21] * w * d;
  Gains g{};
  for (std::size_t k = 0; k < 5; ++k) {
    const double s = std::clamp(base + r[1 + k] + a * r[6 + k] + w * r[11 + k], -20.0, 15.0) +
                     f.gain_db[k];
    g[k] = std::pow(10.0, (f.energy_db + s) / 20.0);
  }
  return g;
}

double ElcelpDecoder::param_at(std::int64_t s, std::span<const Gains> cache,
                               std::int64_t first) const {
  const std::int64_t sc = clamp_subframe(s);
  const std::int64_t f = sc / 5;
  zyr::invariant(has_frame(f) && f >= first && f - first < static_cast<std::int64_t>(cache.size()),
                 "枠がある");
  return cache[static_cast<std::size_t>(f - first)][static_cast<std::size_t>(sc % 5)];
}

double ElcelpDecoder::noise() {
  if (spare_noise_) {
    const double v = *spare_noise_;
    spare_noise_.reset();
    return v;
  }
  auto draw = [this] {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return (static_cast<double>(rng_ >> 11) + 0.5) * 0x1p-53;
  };
  const double u1 = draw();
  const double u2 = draw();
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double theta = 2.0 * kPi * u2;
  spare_noise_ = r * std::sin(theta);
  return r * std::cos(theta);
}

ElcelpBlock ElcelpDecoder::synthesize(std::uint64_t number) {
  const auto c = static_cast<std::int64_t>(number);
  const ElcelpFrame& cur = frame_at(number);
  const ElcelpFrame& before = has_frame(c - 1) ? frame_at(number - 1) : cur;

  // Gains of the frames that the 21-subframe median window can reach.
  const std::int64_t first = c - 2;
  std::array<Gains, 5> cache{};
  for (std::int64_t j = 0; j < 5; ++j) {
    if (has_frame(first + j)) {
      cache[static_cast<std::size_t>(j)] = frame_gains(static_cast<std::uint64_t>(first + j));
    }
  }

  const double v = VOICING_MIX[cur.frame_class];
  const double noise_share = std::sqrt(1.0 - v);
  const double pulse_share = std::sqrt(v);

  // What the subframes need from the frames alone, first: their gains, lags and filters, so
  // that the five impulse responses can run side by side.
  std::array<double, 5> gains{};
  std::array<double, 5> lags{};
  std::array<std::array<double, 11>, 5> filters{};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::int64_t u = 5 * c + static_cast<std::int64_t>(i);

    std::array<double, 21> window{};
    for (std::int64_t d = -10; d <= 10; ++d) {
      window[static_cast<std::size_t>(d + 10)] = param_at(u + d, cache, first);
    }
    const double own = param_at(u, cache, first);
    gains[i] = std::fmin(own, 4.0 * nth_in_total_order(window, 10) + 1e-6);

    double lag = 0.0;
    if (cur.frame_class != 0 && cur.valid) {
      std::array<double, 5> near{};
      for (std::int64_t d = -2; d <= 2; ++d) {
        const std::int64_t s = clamp_subframe(u + d);
        near[static_cast<std::size_t>(d + 2)] =
            frame_at(static_cast<std::uint64_t>(s / 5)).lag[static_cast<std::size_t>(s % 5)];
      }
      const double median = nth_in_total_order(near, 2);
      lag = std::abs(cur.lag[i] / median - 1.0) > 0.3 ? median : cur.lag[i];
      last_lag_ = lag;
    } else {
      lag = last_lag_.value_or(80.0);
    }
    lags[i] = lag;

    // The frame's own LSPs are reached only at the start of the next frame.
    std::array<double, 10> lsp{};
    for (std::size_t j = 0; j < 10; ++j) {
      lsp[j] = before.lsp[j] + (cur.lsp[j] - before.lsp[j]) * static_cast<double>(i) / 5.0;
    }
    elcelp_codec::stabilize_lsp(lsp);
    filters[i] = elcelp_codec::lsp_to_lpc(lsp);
  }

  // The excitation of the five subframes, the impulse responses stepped alongside: the noise
  // draws wait on libm, the recursions on their adder. One step every other sample covers the
  // 160 samples of the responses.
  static_assert(5 * kSubframe == 2 * elcelp_codec::kImpulseLength);
  elcelp_codec::ImpulseLanes impulses(filters);
  std::array<std::array<double, kSubframe>, 5> e{};
  std::array<double, 5> e_energy{};
  for (std::size_t i = 0; i < 5; ++i) {
    const double period = std::max(lags[i], 16.0);
    const double step = 1.0 / period;
    const double pulse_height = std::sqrt(std::round(period));
    for (std::size_t n = 0; n < kSubframe; ++n) {
      double pulse = 0.0;
      if (cur.frame_class != 0) {
        phase_ += step;
        if (phase_ >= 1.0) {
          phase_ -= 1.0;
          pulse = pulse_height;
        }
      }
      e[i][n] = noise_share * noise() + pulse_share * pulse;
      e_energy[i] += e[i][n] * e[i][n];
      if (n % 2 == 1) impulses.step((i * kSubframe + n) / 2);
    }
  }
  const std::array<double, 5> h_energies = impulses.energies();

  // Synthesis, subframe by subframe; each subframe's limiter runs alongside the synthesis of
  // the next (the one waits on the filter's additions, the other on libm's tanh).
  ElcelpBlock block(kElcelpBlockSamples, 0);
  std::array<std::array<double, kSubframe>, 5> y{};
  std::array<double, 5> ratios{};
  std::array<double, 5> starts{};
  std::array<double, 5> targets{};
  const auto limit = [&](std::size_t i, std::size_t k) {
    const double agc = starts[i] + (targets[i] - starts[i]) * static_cast<double>(k + 1) / 64.0;
    block[i * kSubframe + k] = elcelp_codec::round_pcm(32767.0 * 0.9 * std::tanh(agc * ratios[i] * y[i][k] / 0.9));
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const double gain = gains[i];
    const std::array<double, 11>& a = filters[i];
    const double rms_e = std::sqrt(e_energy[i] / 64.0);
    const double scale = gain / (std::sqrt(h_energies[i]) + 1e-9) / (rms_e + 1e-9);

    // The filter memory in registers for the subframe (each output waits on the previous one).
    double y_energy = 0.0;
    std::array<double, 10> memory = memory_;
    for (std::size_t n = 0; n < kSubframe; ++n) {
      double feedback = 0.0;
#pragma GCC unroll 10
      for (std::size_t k = 1; k <= 10; ++k) feedback += a[k] * memory[k - 1];
      const double out = scale * e[i][n] - feedback;
#pragma GCC unroll 9
      for (std::size_t k = 9; k >= 1; --k) memory[k] = memory[k - 1];
      memory[0] = out;
      y[i][n] = out;
      y_energy += out * out;
      if (i > 0) limit(i - 1, n);
    }
    memory_ = memory;
    const double rms_y = std::sqrt(y_energy / 64.0);
    const double ratio = std::clamp(gain / (rms_y + 1e-9), 0.5, 2.0);

    double level = 0.0;
    for (std::size_t n = 0; n < kSubframe; ++n) level += (ratio * y[i][n]) * (ratio * y[i][n]);
    energy_sum_ += level;
    energy_count_ += 64.0;
    const double target = 0.12 / std::max(std::sqrt(energy_sum_ / energy_count_), 1e-6);
    ratios[i] = ratio;
    starts[i] = last_agc_.value_or(target);
    targets[i] = target;
    last_agc_ = target;
  }
  for (std::size_t k = 0; k < kSubframe; ++k) limit(4, k);

  next_ += 1;
  if (base_ + kLookahead < next_) {
    while (base_ < next_ - kLookahead) {
      frames_.pop_front();
      ++base_;
    }
  }
  return block;
}

}  // namespace zyr::nexco
