#pragma once
// Channel impairments for test signals: white noise at a given SNR, a carrier
// offset and a fractional timing offset. Test-side only.

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace zyr::testing {

using Cf = std::complex<float>;

// Mean power (|x|^2) of the samples; 0 for an empty vector.
double mean_power(const std::vector<Cf>& x);

// Adds complex white Gaussian noise so that mean_power(signal) / noise power equals
// snr_db over the whole sampled band. `signal_power` < 0 measures it from `x`.
void add_noise(std::vector<Cf>& x, double snr_db, std::mt19937_64& rng, double signal_power = -1.0);

// Multiplies by exp(j·2π·offset_hz·n/rate + phase0), computed in 64-bit floats.
void shift_frequency(std::vector<Cf>& x, double offset_hz, double sample_rate, double phase0 = 0.0);

// Delays the signal by `delay` samples (any non-negative real number): the integer part
// prepends zeros, the fraction goes through a windowed-sinc interpolator of 65 taps.
// The output is longer by ceil(delay).
std::vector<Cf> delay(const std::vector<Cf>& x, double delay);

}  // namespace zyr::testing
