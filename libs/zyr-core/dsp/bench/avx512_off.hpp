#pragma once
// ZYR_BENCH_NO_AVX512=1 in the environment keeps a benchmark on the AVX2 forms on a processor
// that has AVX-512, as the tests do to check those forms there.

#include <cstdlib>

#include "zyr-core/dsp/lanes.hpp"

namespace zyr::dsp::bench {

inline const bool avx512_off = [] {
  const char* v = std::getenv("ZYR_BENCH_NO_AVX512");
  const bool off = v != nullptr && *v != '\0' && *v != '0';
  if (off) avx512_allowed() = false;
  return off;
}();

}  // namespace zyr::dsp::bench
