/*
 * Gives tests control over the fake Airspy and SoapySDR libraries by opening the same shared
 * objects the bindings load, by absolute path, and calling their control entry points. Any open or
 * lookup failure throws std::runtime_error, which fails the test.
 */
#include "support/fakes.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "fake/fake_control.h"

namespace zyr::sdr::testing {
namespace {

void* module(const char* path) {
  // dlopen of an already loaded path returns the same handle, so the symbols found reach the copy
  // the binding uses.
  void* m = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!m) throw std::runtime_error(dlerror());
  return m;
}

template <class F>
F symbol(const char* path, const char* name) {
  void* p = dlsym(module(path), name);
  if (!p) throw std::runtime_error(std::string("missing ") + name);
  return reinterpret_cast<F>(p);
}

}  // namespace

airspy::AirspyLibraryPtr airspy_library() {
  // Resolved once per process; later calls return the same library.
  static const airspy::AirspyLibraryPtr lib = [] {
    auto r = airspy::resolve_airspy_symbols(ZYR_FAKE_AIRSPY);
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }();
  return lib;
}

void airspy_reset() { symbol<decltype(&fake_airspy_reset)>(ZYR_FAKE_AIRSPY, "fake_airspy_reset")(); }

void airspy_set_devices(const std::vector<std::uint64_t>& serials) {
  symbol<decltype(&fake_airspy_set_devices)>(ZYR_FAKE_AIRSPY, "fake_airspy_set_devices")(serials.data(),
                                                                                         int(serials.size()));
}

void airspy_fail(const char* entry, int code) {
  symbol<decltype(&fake_airspy_fail)>(ZYR_FAKE_AIRSPY, "fake_airspy_fail")(entry, code);
}

const soapy::SoapyLoad& soapy_load() {
  static const soapy::SoapyLoad load = [] {
    soapy::SoapyLoaderSettings s;
    s.override_path = ZYR_FAKE_SOAPY_LIB;
    return soapy::load_soapy_library_from(s);
  }();
  return load;
}

fake_soapy::State& soapy_state() {
  // The state pointer is looked up once and cached.
  static fake_soapy::State* st = symbol<fake_soapy::State* (*)()>(ZYR_FAKE_SOAPY_LIB, "fake_soapy_state")();
  return *st;
}

}  // namespace zyr::sdr::testing
