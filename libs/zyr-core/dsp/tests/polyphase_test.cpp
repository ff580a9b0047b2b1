// Stage 2 with the lanes far apart against the kernel's dot product of each channel sample:
// the samples it takes (whole rows of every lane and phase) bit for bit, none written past
// them, nothing read outside their windows (the history ends where the last window does, for
// the sanitizer builds).

#include "zyr-core/dsp/polyphase.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "zyr-core/dsp/channelizer.hpp"
#include "zyr-core/dsp/kernel.hpp"
#include "zyr-core/dsp/lanes.hpp"
#include "zyr-core/dsp/scratch.hpp"
#include "zyr-core/dsp/tests/awkward.hpp"

namespace zyr::dsp::polyphase {
namespace {

struct Form {
  const char* name;
  std::size_t lanes;  // channel samples per row
  bool (*runs_here)();
  std::size_t (*run)(const Plan&, const float*, std::int64_t, float*, std::size_t);
};

const Form FORMS[] = {
    {"avx", 4, [] { return has_avx(); }, run_avx},
    {"avx512", 8, [] { return bool(__builtin_cpu_supports("avx512f")); }, run_avx512},
};

using test::awkward;

// Infinities of both signs (whose sums give the one default NaN), or a single NaN with a
// payload, which every sample whose window holds it must carry.
enum class Special { None, Infinities, PayloadNaN };

struct Case {
  const char* what;
  float rate;            // a channelizer design's branches, or 0 for `taps`
  std::int64_t l, m;     // of the made-up design
  std::vector<std::size_t> taps;  // per branch
  std::size_t count;
  std::int64_t skip;     // positions past the earliest the history allows
  Special special;
  bool avx_declines = false;  // rows too long for the 256-bit form's sweeps: all left to the caller
};

TEST(Polyphase, TakenSamplesAreTheKernelsBitsOfTheirWindows) {
  const Case cases[] = {
      // L = 1: one branch of 33 taps, windows two samples apart.
      {"1228800 Hz", 1228800, 0, 0, {}, 4 * 8 * 7 + 5, 0, Special::None},
      {"1228800 Hz, a NaN", 1228800, 0, 0, {}, 300, 3, Special::PayloadNaN},
      // Small L, branches of 81 and 80 taps: too few samples for a row of every lane, whole
      // rows only, remainders of every size after the groups of rows, several passes.
      {"2048000 Hz, short", 2048000, 0, 0, {}, 23, 0, Special::None},
      {"2048000 Hz, one row", 2048000, 0, 0, {}, 24, 1, Special::None},
      {"2048000 Hz", 2048000, 0, 0, {}, 8 * 3 * 11 + 7, 2, Special::None},
      {"2048000 Hz, infinities", 2048000, 0, 0, {}, 8 * 3 * 17 + 23, 0, Special::Infinities},
      {"2048000 Hz, passes", 2048000, 0, 0, {}, 21011, 4, Special::None},
      // Larger L: 401 and 400 taps; 2001 and 2000, whose rows leave the L1 cache.
      {"1920000 Hz", 1920000, 0, 0, {}, 8 * 16 * 9 + 100, 7, Special::PayloadNaN},
      {"2400000 Hz", 2400000, 0, 0, {}, 8 * 64 * 5 + 33, 1, Special::Infinities, true},
      // Branches shorter than a block, and with every number of leftover taps.
      {"made up, short branches", 0, 2, 3, {7, 13}, 8 * 2 * 9 + 3, 0, Special::None},
      {"made up, leftovers", 0, 4, 7, {17, 18, 19, 20}, 8 * 4 * 13 + 1, 5, Special::PayloadNaN},
      {"made up, long", 0, 3, 2, {61, 62, 63}, 8 * 3 * 7, 0, Special::Infinities},
  };
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t l = c.l, m = c.m;
    std::vector<std::vector<float>> owned;
    if (c.rate > 0) {
      const Channelizer ch(0.0f, c.rate, KernelKind::Portable);
      l = ch.l();
      m = ch.m();
      for (std::int64_t p = 0; p < l; ++p) {
        const auto br = ch.branch(static_cast<std::size_t>(p));
        owned.emplace_back(br.begin(), br.end());
      }
    } else {
      for (std::size_t n : c.taps) {
        std::vector<float> br;
        for (float t : awkward(n, rng)) br.insert(br.end(), {t, t});
        owned.push_back(br);
      }
    }
    std::vector<std::span<const float>> branches(owned.begin(), owned.end());
    std::size_t longest = 0;
    for (const auto& br : owned) longest = std::max(longest, br.size() / 2);
    // The first position whose window may start at history sample 0, then `skip` on.
    const std::int64_t position = l * (static_cast<std::int64_t>(longest) - 1) + c.skip;
    const auto pos = [&](std::size_t i) { return position + static_cast<std::int64_t>(i) * m; };
    const auto window_start = [&](std::size_t i) {
      const auto& br = owned[static_cast<std::size_t>(pos(i) % l)];
      return floor_div(pos(i), l) - static_cast<std::int64_t>(br.size() / 2) + 1;
    };
    for (std::size_t i = 0; i < std::min<std::size_t>(c.count, static_cast<std::size_t>(l)); ++i) {
      ASSERT_GE(window_start(i), 0);
    }
    const auto history_pairs = static_cast<std::size_t>(floor_div(pos(c.count - 1), l) + 1);
    std::vector<float> history = awkward(2 * history_pairs, rng);
    if (c.special == Special::Infinities) {
      std::uniform_int_distribution<std::size_t> at(0, history.size() - 1);
      for (int i = 0; i < 4; ++i) {
        history[at(rng)] = std::numeric_limits<float>::infinity();
        history[at(rng)] = -std::numeric_limits<float>::infinity();
      }
    } else if (c.special == Special::PayloadNaN) {
      history[history.size() / 3 + 1] = std::bit_cast<float>(std::uint32_t{0x7fc12345});
    }
    const Plan plan{l, m, branches};
    for (const Form& f : FORMS) {
      if (!f.runs_here()) continue;
      SCOPED_TRACE(f.name);
      const float sentinel = std::bit_cast<float>(std::uint32_t{0x7fbadbad});
      std::vector<float> out(2 * c.count, sentinel);
      const std::size_t done = f.run(plan, history.data(), position, out.data(), c.count);
      // Whole rows of every lane and phase.
      const std::size_t row = f.lanes * static_cast<std::size_t>(l);
      EXPECT_EQ(done, c.avx_declines && f.lanes == 4 ? 0 : c.count / row * row);
      for (std::size_t i = 0; i < c.count; ++i) {
        if (i >= done) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[2 * i]), std::bit_cast<std::uint32_t>(sentinel)) << "sample " << i;
          continue;
        }
        const auto& br = owned[static_cast<std::size_t>(pos(i) % l)];
        const std::span<const float> window(history.data() + 2 * window_start(i), br.size());
        const auto want = kernel::dot_complex(KernelKind::Portable, window, br);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[2 * i]), std::bit_cast<std::uint32_t>(want.first)) << "sample " << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[2 * i + 1]), std::bit_cast<std::uint32_t>(want.second))
            << "sample " << i;
      }
    }
  }
}

}  // namespace
}  // namespace zyr::dsp::polyphase
