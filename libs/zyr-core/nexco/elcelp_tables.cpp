// Placeholder values for the EL-CELP quantizer tables.
//
// Only the first row of each LSP codebook, code 0 of each class's subframe gains and the
// first and last energy code of each class are known values; everything else here is a
// deterministic stand-in inside each table's known value range, so real speech does not
// decode correctly with them. To use measured tables, replace this file: nothing else
// depends on how the values are produced.
//
// How the stand-ins are made (all in 64-bit arithmetic, then narrowed to float; only
// +, -, *, / are used, so the values are the same on every machine):
// - a SplitMix64 generator with a fixed seed per table gives u in [0, 1);
// - LSP_CB1, LSP_CB_CLASS0: element i of a row is lo + (hi - lo) * (i + 0.5 + 0.8 (u - 0.5)) / 10,
//   an evenly spread vector jittered by up to 40 % of the spacing, so every row is
//   ascending with gaps of at least 2 % of the range;
// - LSP_CB2, LSP_CB3, SUBFRAME_GAIN_DB: lo + (hi - lo) u, uniform over the range;
// - FRAME_ENERGY_DB: per class a straight line from code 0 to code 255, so a larger
//   energy code is always louder.

#include "zyr-core/nexco/elcelp_tables.hpp"

#include <cstdint>

namespace zyr::nexco::elcelp_tables {
namespace {

using Row = std::array<float, 10>;
using Codebook = std::array<Row, 128>;

constexpr Row kLspCb1Row0 = {0.33485442f, 0.44864702f, 0.6257017f, 0.8135408f, 1.0120485f,
                             1.1493477f,  1.4180654f,  1.8749715f, 2.3308516f, 2.6793876f};
constexpr Row kLspCb2Row0 = {-0.030154929f, -0.043032877f, -0.06835102f, -0.10324427f,
                             -0.09253604f,  -0.022745136f, 0.025101418f, 0.037367772f,
                             0.027665604f,  0.038324066f};
constexpr Row kLspCb3Row0 = {0.0004605976f, 0.002298637f, 0.011184876f, 0.022367775f,
                             0.017926892f,  -0.011498383f, -0.030133734f, -0.01753602f,
                             -0.0168101f,   0.0042219684f};
constexpr Row kLspClass0Row0 = {0.31999576f, 0.3929613f, 0.6359806f, 0.86436325f, 1.0606767f,
                                1.4368554f,  1.7282917f, 1.9852846f, 2.2772014f,  2.5643132f};
// Code 0 of classes 0..3.
constexpr std::array<float, 4> kGainCode0 = {1.1380099f, 1.0396158f, 0.12999456f, -0.095713474f};
// Codes 0 and 255 of classes 0..3.
constexpr std::array<float, 4> kEnergyCode0 = {-61.30928f, -47.600994f, -46.078922f, -27.535767f};
constexpr std::array<float, 4> kEnergyCode255 = {-22.930609f, -12.944698f, -19.531178f,
                                                 -13.818492f};

// Value ranges of the tables.
constexpr double kCb1Lo = 0.2283, kCb1Hi = 2.7534;
constexpr double kCb2Lo = -0.1675, kCb2Hi = 0.1105;
constexpr double kCb3Lo = -0.0865, kCb3Hi = 0.1022;
constexpr double kClass0Lo = 0.1788, kClass0Hi = 2.8700;
constexpr double kGainLo = -1.8424, kGainHi = 2.7130;

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  // Uniform in [0, 1).
  double uniform() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-53;
  }

 private:
  std::uint64_t state_;
};

void fill_ascending(Codebook& cb, const Row& row0, double lo, double hi, std::uint64_t seed) {
  SplitMix64 g(seed);
  cb[0] = row0;
  for (std::size_t r = 1; r < cb.size(); ++r) {
    for (std::size_t i = 0; i < 10; ++i) {
      const double slot = static_cast<double>(i) + 0.5 + 0.8 * (g.uniform() - 0.5);
      cb[r][i] = static_cast<float>(lo + (hi - lo) * slot / 10.0);
    }
  }
}

void fill_uniform(Codebook& cb, const Row& row0, double lo, double hi, std::uint64_t seed) {
  SplitMix64 g(seed);
  cb[0] = row0;
  for (std::size_t r = 1; r < cb.size(); ++r) {
    for (std::size_t i = 0; i < 10; ++i) cb[r][i] = static_cast<float>(lo + (hi - lo) * g.uniform());
  }
}

}  // namespace

void fill_quantizer_tables(ElcelpTables& t) {
  fill_ascending(t.LSP_CB1, kLspCb1Row0, kCb1Lo, kCb1Hi, 0x4C53503142ull);
  fill_uniform(t.LSP_CB2, kLspCb2Row0, kCb2Lo, kCb2Hi, 0x4C53503242ull);
  fill_uniform(t.LSP_CB3, kLspCb3Row0, kCb3Lo, kCb3Hi, 0x4C53503342ull);
  fill_ascending(t.LSP_CB_CLASS0, kLspClass0Row0, kClass0Lo, kClass0Hi, 0x4C53503042ull);

  SplitMix64 g(0x5347414942ull);
  for (std::size_t cls = 0; cls < 4; ++cls) {
    t.SUBFRAME_GAIN_DB[cls * 64] = kGainCode0[cls];
    for (std::size_t code = 1; code < 64; ++code) {
      t.SUBFRAME_GAIN_DB[cls * 64 + code] =
          static_cast<float>(kGainLo + (kGainHi - kGainLo) * g.uniform());
    }
  }

  for (std::size_t cls = 0; cls < 4; ++cls) {
    const double e0 = kEnergyCode0[cls];
    const double e255 = kEnergyCode255[cls];
    for (std::size_t code = 0; code < 256; ++code) {
      t.FRAME_ENERGY_DB[cls * 256 + code] =
          static_cast<float>(e0 + (e255 - e0) * static_cast<double>(code) / 255.0);
    }
    // The known end points exactly, whatever the line's rounding.
    t.FRAME_ENERGY_DB[cls * 256] = kEnergyCode0[cls];
    t.FRAME_ENERGY_DB[cls * 256 + 255] = kEnergyCode255[cls];
  }
}

}  // namespace zyr::nexco::elcelp_tables
