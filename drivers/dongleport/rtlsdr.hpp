#pragma once
// Device set-up: opening, baseband, sample rate, correction and tuning are operations of
// `RtlDevice`; this unit adds the arithmetic they share.

#include "dongleport/dongleport.hpp"

#include <array>
#include <cstdint>

namespace dongleport {

// The 20 bytes that carry the 16 FIR coefficients to the demodulator.
std::array<std::uint8_t, 20> fir_bytes(const std::array<std::int32_t, 16>& fir);

// `xtal` × (1 + ppm / 1000000) in double precision, clamped to 0..4294967295 and truncated.
std::uint32_t corrected_xtal(std::uint32_t xtal, std::int32_t ppm);

}  // namespace dongleport
