// The dot-product variants: what the processor offers, and that every variant returns the
// same bits as the reference summation order on awkward data.

#include "zyr-core/dsp/kernel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/dsp/tests/awkward.hpp"

namespace zyr::dsp {
namespace {

// The summation order written out plainly: eight complex accumulators over whole blocks of
// sixteen floats, folded from zero in order, then the leftover pairs one by one.
std::pair<float, float> reference_dot(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const std::size_t pairs = n / 2;
  const std::size_t blocks = n / 16;
  float sr[8] = {};
  float si[8] = {};
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t i = blk * 16 + 2 * j;
      sr[j] = sr[j] + a[i] * b[i];
      si[j] = si[j] + a[i + 1] * b[i + 1];
    }
  }
  float re = 0.0f;
  float im = 0.0f;
  for (std::size_t j = 0; j < 8; ++j) {
    re = re + sr[j];
    im = im + si[j];
  }
  for (std::size_t p = blocks * 8; p < pairs; ++p) {
    re = re + a[2 * p] * b[2 * p];
    im = im + a[2 * p + 1] * b[2 * p + 1];
  }
  return {re, im};
}

using test::awkward;

TEST(KernelTest, AvailableListsPortableFirstAndBestIsTheWidest) {
  const auto kinds = kernel::available();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), KernelKind::Portable);
  for (std::size_t i = 1; i < kinds.size(); ++i) EXPECT_LT(kinds[i - 1], kinds[i]);
  EXPECT_EQ(kernel::best(), kinds.back());
  // Every x86-64 processor has SSE2.
  EXPECT_GE(kinds.size(), 2u);
  EXPECT_EQ(kernel::name(KernelKind::Portable), "portable");
  EXPECT_EQ(kernel::name(KernelKind::Sse2), "sse2");
  EXPECT_EQ(kernel::name(KernelKind::Avx), "avx");
  EXPECT_EQ(static_cast<int>(KernelKind::Avx), 2);
}

TEST(KernelTest, EveryVariantMatchesTheReferenceBitForBit) {
  std::mt19937_64 rng(20240101);
  for (std::size_t n = 0; n <= 200; ++n) {
    for (int round = 0; round < 4; ++round) {
      const auto a = awkward(n, rng);
      const auto b = awkward(n, rng);
      const auto want = reference_dot(a, b);
      for (KernelKind kind : kernel::available()) {
        const auto got = kernel::dot_complex(kind, a, b);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.first), std::bit_cast<std::uint32_t>(want.first))
            << kernel::name(kind) << " n=" << n << " round=" << round;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.second), std::bit_cast<std::uint32_t>(want.second))
            << kernel::name(kind) << " n=" << n << " round=" << round;
      }
    }
  }
}

TEST(KernelTest, UnequalLengthsUseTheShorterOne) {
  std::mt19937_64 rng(7);
  for (std::size_t na : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u, 199u}) {
    for (std::size_t nb : {0u, 2u, 31u, 64u, 97u, 200u}) {
      const auto a = awkward(na, rng);
      const auto b = awkward(nb, rng);
      const auto want = reference_dot(a, b);
      for (KernelKind kind : kernel::available()) {
        const auto got = kernel::dot_complex(kind, a, b);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.first), std::bit_cast<std::uint32_t>(want.first))
            << kernel::name(kind) << " " << na << "/" << nb;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.second), std::bit_cast<std::uint32_t>(want.second))
            << kernel::name(kind) << " " << na << "/" << nb;
      }
    }
  }
}

// Several windows in one pass give each window's own bits: counts that leave partial groups
// of two, four and eight of every size, window lengths with 0 to 7 leftover pairs after 0, 1,
// 2 or many blocks, strides below and above a block and not a multiple of one. Every kernel,
// the AVX one also with its AVX-512 form turned off (the 256-bit form).
std::vector<std::pair<KernelKind, bool>> kinds_and_widths() {
  std::vector<std::pair<KernelKind, bool>> out;
  for (KernelKind kind : kernel::available()) {
    out.emplace_back(kind, true);
    if (kind == KernelKind::Avx) out.emplace_back(kind, false);
  }
  return out;
}

// What the data of a strided case carries besides finite values: infinities of both signs
// (sums of which give the one default NaN), or a single NaN with a payload, which a window's
// result must carry wherever in the window it lies.
enum class Special { None, Infinities, PayloadNaN };

void add_specials(std::vector<float>& a, Special special, std::mt19937_64& rng) {
  if (a.empty() || special == Special::None) return;
  std::uniform_int_distribution<std::size_t> at(0, a.size() - 1);
  if (special == Special::Infinities) {
    for (int i = 0; i < 3; ++i) {
      a[at(rng)] = std::numeric_limits<float>::infinity();
      a[at(rng)] = -std::numeric_limits<float>::infinity();
    }
  } else {
    a[at(rng)] = std::bit_cast<float>(std::uint32_t{0x7fc12345});
  }
}

TEST(KernelTest, StridedWindowsMatchTheReferenceOfEachWindow) {
  std::mt19937_64 rng(32);
  for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 15u, 16u, 21u}) {
    for (std::size_t n : {0u, 2u, 6u, 14u, 16u, 17u, 22u, 24u, 30u, 36u, 42u, 44u, 64u, 162u, 510u}) {
      for (std::size_t stride : {2u, 6u, 10u, 50u, 64u}) {
        for (Special special : {Special::None, Special::Infinities, Special::PayloadNaN}) {
          auto a = awkward((count - 1) * stride + n, rng);
          add_specials(a, special, rng);
          const auto b = awkward(n, rng);
          for (const auto& [kind, avx512] : kinds_and_widths()) {
            dsp::avx512_allowed() = avx512;
            std::vector<std::pair<float, float>> got(count);
            kernel::dot_complex_strided(kind, a, stride, b, got);
            dsp::avx512_allowed() = true;
            for (std::size_t j = 0; j < count; ++j) {
              const std::vector<float> window(a.begin() + static_cast<std::ptrdiff_t>(j * stride),
                                              a.begin() + static_cast<std::ptrdiff_t>(j * stride + n));
              const auto want = reference_dot(window, b);
              EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j].first), std::bit_cast<std::uint32_t>(want.first))
                  << kernel::name(kind) << (avx512 ? "" : " (256-bit)") << " count=" << count << " n=" << n
                  << " stride=" << stride << " special=" << static_cast<int>(special) << " j=" << j;
              EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j].second), std::bit_cast<std::uint32_t>(want.second))
                  << kernel::name(kind) << (avx512 ? "" : " (256-bit)") << " count=" << count << " n=" << n
                  << " stride=" << stride << " special=" << static_cast<int>(special) << " j=" << j;
            }
          }
        }
      }
    }
  }
}

// Results straight into an interleaved buffer, a few samples apart: the bits of the pair form,
// and the floats between them untouched. Counts that end inside passes of four and of eight.
TEST(KernelTest, StridedWindowsIntoAnInterleavedBuffer) {
  std::mt19937_64 rng(33);
  for (std::size_t count : {1u, 5u, 8u, 13u, 27u}) {
    for (std::size_t n : {14u, 162u, 510u}) {
      for (std::size_t out_stride : {2u, 6u}) {
        const std::size_t stride = 10;
        const auto a = awkward((count - 1) * stride + n, rng);
        const auto b = awkward(n, rng);
        for (const auto& [kind, avx512] : kinds_and_widths()) {
          SCOPED_TRACE(testing::Message() << kernel::name(kind) << (avx512 ? "" : " (256-bit)") << " count=" << count
                                          << " n=" << n << " out_stride=" << out_stride);
          dsp::avx512_allowed() = avx512;
          std::vector<std::pair<float, float>> want(count);
          kernel::dot_complex_strided(kind, a, stride, b, want);
          const float untouched = -1234.5f;
          std::vector<float> got((count - 1) * out_stride + 2, untouched);
          kernel::dot_complex_strided(kind, a, stride, b, got, count, out_stride);
          dsp::avx512_allowed() = true;
          for (std::size_t i = 0; i < got.size(); ++i) {
            const std::size_t j = i / out_stride;
            if (i % out_stride >= 2) {
              ASSERT_EQ(got[i], untouched) << "float " << i;
            } else {
              const float w = i % out_stride == 0 ? want[j].first : want[j].second;
              ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(w)) << "float " << i;
            }
          }
        }
      }
    }
  }
}

// Small integers add exactly, so the sums themselves can be checked.
TEST(KernelTest, SumsEvenAndOddPositionsAndIgnoresATrailingFloat) {
  struct Case {
    std::size_t n;
    float re;
    float im;
  };
  // a[i] = i + 1, b[i] = 1 (the last float of an odd length carries 1000 and must not count).
  const Case cases[] = {
      {0, 0, 0}, {1, 0, 0}, {2, 1, 2}, {3, 1, 2}, {15, 49, 56}, {16, 64, 72}, {17, 64, 72}, {33, 256, 272},
  };
  for (const Case& c : cases) {
    std::vector<float> a(c.n);
    std::vector<float> b(c.n, 1.0f);
    for (std::size_t i = 0; i < c.n; ++i) a[i] = static_cast<float>(i + 1);
    if (c.n % 2 == 1) a.back() = 1000.0f;
    for (KernelKind kind : kernel::available()) {
      const auto [re, im] = kernel::dot_complex(kind, a, b);
      EXPECT_EQ(re, c.re) << kernel::name(kind) << " n=" << c.n;
      EXPECT_EQ(im, c.im) << kernel::name(kind) << " n=" << c.n;
    }
  }
}

}  // namespace
}  // namespace zyr::dsp
