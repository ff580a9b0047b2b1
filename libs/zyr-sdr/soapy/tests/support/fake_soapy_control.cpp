/*
 * Gives the tests control of the fake SoapySDR library. It loads the fake by path and fetches its
 * control State, and it points the one process-wide SoapySDR load at the fake through
 * ZYR_SOAPY_LIB. It also builds device scripts, resets both fakes before each test and checks
 * afterwards that every list was freed.
 */
#include "support/fake_soapy_control.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

namespace zyr::sdr::soapy::testing {

fake_soapy::State& fake_state(const char* path) {
  // dlopen of an already loaded path returns the same module, so each call reaches the same State.
  void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) throw std::runtime_error(std::string("cannot load the fake: ") + ::dlerror());
  auto* get = reinterpret_cast<fake_soapy::State* (*)()>(::dlsym(module, "fake_soapy_state"));
  if (!get) throw std::runtime_error("the fake has no control block");
  return *get();  // the handle is kept on purpose: the state must outlive every test
}

const SoapyLoad& fake_load() {
  // A function-local static, so setenv and the load run once per process, before the first test.
  static const SoapyLoad& load = [&]() -> const SoapyLoad& {
    ::setenv("ZYR_SOAPY_LIB", ZYR_FAKE_SOAPY_LIB, 1);
    return load_soapy_library();
  }();
  return load;
}

fake_soapy::DeviceScript device(std::string driver, std::string serial, std::vector<std::pair<double, double>> ranges) {
  fake_soapy::DeviceScript d;
  d.args["driver"] = std::move(driver);
  // An empty serial leaves the serial key out of the device arguments.
  if (!serial.empty()) d.args["serial"] = std::move(serial);
  d.rate_ranges = std::move(ranges);
  return d;
}

void FakeSoapyTest::SetUp() {
  (void)fake_load();  // the one load of the process happens before any test counts calls
  fake_state().reset();
  fake_state(ZYR_FAKE_SOAPY_ALT_LIB).reset();
}

void FakeSoapyTest::TearDown() {
  // Reads the allocation count under the fake's own mutex.
  std::lock_guard lock(fake_state().mu);
  EXPECT_EQ(fake_state().live_allocations, 0) << "a list from the library was not freed";
}

}  // namespace zyr::sdr::soapy::testing
