#pragma once
// The listing tests' handles on the fake Airspy and SoapySDR libraries (the very copies the
// bindings load, found by their absolute paths).

#include <cstdint>
#include <vector>

#include "fake/fake_soapy.hpp"
#include "zyr-sdr/airspy/ffi.hpp"
#include "zyr-sdr/soapy/ffi.hpp"

namespace zyr::sdr::testing {

// The fake Airspy library, loaded by the binding.
airspy::AirspyLibraryPtr airspy_library();
// Script calls of the fake Airspy library.
void airspy_reset();
void airspy_set_devices(const std::vector<std::uint64_t>& serials);
void airspy_fail(const char* entry, int code);

// The fake SoapySDR library as the binding loads it, and its control block.
const soapy::SoapyLoad& soapy_load();
fake_soapy::State& soapy_state();

}  // namespace zyr::sdr::testing
