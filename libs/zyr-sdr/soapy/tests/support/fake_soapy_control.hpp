#pragma once
// Test access to the fake SoapySDR library: its control block, the process-wide load pointed at
// it through ZYR_SOAPY_LIB, and a private set of caches and registry for each test.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "fake/fake_soapy.hpp"
#include "zyr-sdr/soapy/ffi.hpp"
#include "zyr-sdr/soapy/mod.hpp"

namespace zyr::sdr::soapy::testing {

// The control block of the fake library at `path`; the library stays loaded for the process.
fake_soapy::State& fake_state(const char* path = ZYR_FAKE_SOAPY_LIB);

// The process-wide load, with ZYR_SOAPY_LIB set to the fake first.
const SoapyLoad& fake_load();

// A device entry with a driver, an optional serial and more arguments.
fake_soapy::DeviceScript device(std::string driver, std::string serial,
                                std::vector<std::pair<double, double>> ranges = {{2400000.0, 2400000.0}});

// Fresh bookkeeping for one test over the process-wide load.
struct TestBook {
  explicit TestBook(std::chrono::milliseconds wait = kClaimWait) : registry(wait) {}
  SoapyDeviceCache devices;
  SoapyRegistry registry;
  SoapyCapsCache caps;
  SoapyContext ctx() { return SoapyContext{fake_load(), devices, registry, caps}; }
};

// Resets the fake before each test and checks afterwards that every list it handed out was freed.
class FakeSoapyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fake_soapy::State& fake() { return fake_state(); }
};

}  // namespace zyr::sdr::soapy::testing
