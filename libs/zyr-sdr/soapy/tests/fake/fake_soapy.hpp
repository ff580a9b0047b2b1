#pragma once
// The control block of the fake SoapySDR library: what the tests script (devices, versions,
// failures, read results) and what the fake records (calls, live allocations).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_soapy {

struct FakeGain {
  std::string name;
  double min = 0.0;
  double max = 0.0;
  double step = 0.0;
};

struct DeviceScript {
  std::map<std::string, std::string> args;  // the enumeration entry
  std::vector<std::pair<double, double>> rate_ranges;
  std::optional<double> rate_read_back;  // what getSampleRate says; else the rate set
  bool has_frequency_correction = true;
  std::vector<FakeGain> gains;
  bool has_gain_mode = false;
  // Operation ("setSampleRate", "writeSetting:biastee", "setGainElement:LNA", ...) to the
  // last-error text its failure leaves (may be empty).
  std::map<std::string, std::string> failures;
  // readStream results in order: > 0 that many samples, else the code; when used up, full reads.
  std::deque<int> reads;
};

// One recorded call. `dir` and `ch` are -1 for calls without them.
struct Call {
  Call(std::string o, std::string t = {}, double v = 0.0, int d = -1, long c = -1)
      : op(std::move(o)), text(std::move(t)), value(v), dir(d), ch(c) {}
  std::string op;
  std::string text;  // arguments as text (make: "k=v,k=v"; writeSetting: "key=value"; ...)
  double value = 0.0;
  int dir = -1;
  long ch = -1;
};

struct State {
  std::mutex mu;
  std::optional<std::string> abi = "0.8";  // none: the call returns a null text
  std::optional<std::string> lib_version = "0.8.1-fake";
  std::vector<DeviceScript> devices;
  std::optional<std::string> enumerate_failure;  // last-error text of a failing enumeration
  std::vector<Call> calls;
  long live_allocations = 0;  // blocks handed out and not yet freed through the library
  // Run inside make and readStream without the lock held (a test can hold a call there).
  std::function<void()> make_hook;
  std::function<void()> read_hook;

  void reset() {
    std::lock_guard lock(mu);
    abi = "0.8";
    lib_version = "0.8.1-fake";
    devices.clear();
    enumerate_failure.reset();
    calls.clear();
    live_allocations = 0;
    make_hook = nullptr;
    read_hook = nullptr;
  }
  std::vector<Call> calls_of(const std::string& op) {
    std::lock_guard lock(mu);
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  std::size_t count(const std::string& op) { return calls_of(op).size(); }
  std::vector<std::string> ops() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.op);
    return out;
  }
};

}  // namespace fake_soapy

extern "C" fake_soapy::State* fake_soapy_state();
