/*
 * Resolves the fake Airspy library's script functions into one FakeAirspy table and adds test
 * helpers that work through that table. fake() loads the library by its absolute path and binds
 * every symbol the first time it is called, and later calls return the same table. A missing
 * library or symbol throws from that first call. calls() and push_ramp() only go through the bound
 * pointers, so they are reached through fake(). TempDir creates a uniquely named directory and
 * removes its whole tree when destroyed.
 */
#include "support/fake_airspy.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <stdexcept>

namespace zyr::sdr::airspy::testing {
namespace {

template <class F>
void bind(void* module, const char* name, F& slot) {
  // A null result means the fake was built without this script function; the error names the
  // symbol.
  void* p = dlsym(module, name);
  if (!p) throw std::runtime_error(std::string("fake Airspy lacks ") + name);
  slot = reinterpret_cast<F>(p);
}

}  // namespace

std::string fake_library_path() { return ZYR_FAKE_AIRSPY; }
std::string partial_library_path() { return ZYR_FAKE_AIRSPY_PARTIAL; }

const FakeAirspy& fake() {
  // A function-local static is initialised once, even with concurrent callers; if the lambda
  // throws, the next call to fake() tries again.
  static const FakeAirspy f = [] {
    // RTLD_NOW resolves every symbol when the library loads, so an unresolved one fails here
    // rather than at its first call.
    void* m = dlopen(ZYR_FAKE_AIRSPY, RTLD_NOW | RTLD_LOCAL);
    if (!m) throw std::runtime_error(dlerror());
    FakeAirspy x{};
    bind(m, "fake_airspy_reset", x.reset);
    bind(m, "fake_airspy_set_devices", x.set_devices_raw);
    bind(m, "fake_airspy_set_list_results", x.set_list_results);
    bind(m, "fake_airspy_fail", x.fail);
    bind(m, "fake_airspy_open_null", x.open_null);
    bind(m, "fake_airspy_set_rates", x.set_rates_raw);
    bind(m, "fake_airspy_set_error_name", x.set_error_name);
    bind(m, "fake_airspy_call_count", x.call_count);
    bind(m, "fake_airspy_call", x.call);
    bind(m, "fake_airspy_clear_calls", x.clear_calls);
    bind(m, "fake_airspy_push", x.push_raw);
    bind(m, "fake_airspy_wait_delivered", x.wait_delivered);
    bind(m, "fake_airspy_continuous", x.continuous);
    bind(m, "fake_airspy_set_streaming", x.set_streaming);
    bind(m, "fake_airspy_callbacks", x.callbacks);
    bind(m, "fake_airspy_is_open", x.is_open);
    return x;
  }();
  return f;
}

std::vector<std::string> FakeAirspy::calls() const {
  std::vector<std::string> out;
  // The count is read once, so calls recorded while this loop runs are left out.
  const int n = call_count();
  for (int i = 0; i < n; ++i) out.emplace_back(call(i));
  return out;
}

void FakeAirspy::push_ramp(std::uint64_t serial, int count, float first, int sample_type, std::uint64_t dropped) const {
  // Interleaved I,Q pairs: count 3 with first 10 gives {10,0, 11,0, 12,0}.
  std::vector<float> iq(std::size_t(count) * 2, 0.0f);
  for (int i = 0; i < count; ++i) iq[std::size_t(i) * 2] = first + float(i);
  push_raw(serial, iq.data(), count, sample_type, dropped);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zyr-airspy-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zyr::sdr::airspy::testing
