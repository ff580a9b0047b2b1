// A stand-in for the Airspy vendor library: the sixteen entry points with the behaviour the
// receiver relies on, a delivery thread per open receiver, and a script interface for tests.

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_control.h"

namespace {

// The transfer record and callback as the library hands them out.
struct Transfer {
  // Laid out as the receiver's AirspyTransfer is read: the callback takes ctx, samples,
  // sample_count, dropped_samples and sample_type from it.
  void* device;
  void* ctx;
  void* samples;
  int sample_count;
  uint64_t dropped_samples;
  int sample_type;
};
using Callback = int (*)(Transfer*);

// One scripted transfer. `iq` holds two floats per sample, `null_samples` hands the callback a
// null pointer, and `count` is passed as given even when it disagrees with iq's size.
struct Pending {
  std::vector<float> iq;
  bool null_samples = false;
  int count = 0;
  int sample_type = 0;
  uint64_t dropped = 0;
};

// One open receiver, with every field guarded by State::mu. `cv` wakes the delivery thread and
// also tells fake_airspy_wait_delivered that a transfer has finished.
struct Device {
  uint64_t serial = 0;
  Callback cb = nullptr;
  void* ctx = nullptr;
  // Cleared when the callback returns nonzero or a test pulls the plug; deliveries pause while it
  // is false.
  bool streaming = false;
  // Set only by airspy_close, to end the delivery thread.
  bool stop = false;
  // True while the callback runs with the lock released, so waiters do not count a transfer still
  // in flight as delivered.
  bool in_callback = false;
  int continuous = 0;
  float counter = 0.0f;
  std::deque<Pending> pending;
  std::condition_variable cv;
  std::thread thread;
};

// All script and record state sits behind one mutex; every entry point locks it, and the delivery
// threads release it around each callback.
struct State {
  std::mutex mu;
  // Serials that exist; `open` maps the ones currently open to their Device.
  std::vector<uint64_t> devices;
  std::map<uint64_t, Device*> open;
  // Kept across close, keyed by serial, so tests can count deliveries afterwards.
  std::map<uint64_t, int> callbacks;
  // Scripted result per entry-point name, returned by enter in place of success.
  std::map<std::string, int> failures;
  // Forced results for the counting call and the filling call of airspy_list_devices.
  std::optional<int> list_first, list_second;
  bool open_null = false;
  std::vector<uint32_t> rates{10000000, 2500000};
  // Below 0, the count query reports rates.size(); otherwise it reports this value, which may
  // disagree with the table.
  int reported_count = -1;
  // An empty optional makes airspy_error_name return null for that code.
  std::map<int, std::optional<std::string>> names;
  std::vector<std::string> calls;
};

// A function-local static, so the state exists before any entry point runs.
State& st() {
  static State s;
  return s;
}

void default_names(State& s) {
  s.names.clear();
  s.names[-2] = "invalid parameter";
  s.names[-5] = "not found";
  s.names[-6] = "busy";
  s.names[-1000] = "other failure";
}

// Records the call and returns its scripted failure, or 0.
int enter(State& s, const std::string& entry, const std::string& args = {}) {
  // Arguments follow after a space, as in "airspy_set_freq 100000000"; the call is recorded even
  // when it then fails.
  s.calls.push_back(args.empty() ? entry : entry + " " + args);
  auto it = s.failures.find(entry);
  return it == s.failures.end() ? 0 : it->second;
}

// Linear search of the open receivers, so a handle from a closed or unknown device maps to null
// and is never dereferenced.
Device* device_of(State& s, void* dev) {
  for (auto& [serial, d] : s.open) {
    if (d == dev) return d;
  }
  return nullptr;
}

// Delivery thread of one receiver. It waits until stopped, or until streaming with queued or
// continuous work, then calls the callback with the lock released so tests and close can take it
// meanwhile.
void deliver(Device* d) {
  State& s = st();
  std::unique_lock lk(s.mu);
  while (true) {
    d->cv.wait(lk, [&] { return d->stop || (d->streaming && (!d->pending.empty() || d->continuous > 0)); });
    if (d->stop) return;
    Pending p;
    const bool from_queue = !d->pending.empty();
    if (from_queue) {
      // Copied, not popped: the entry stays queued until the callback returns, so
      // fake_airspy_wait_delivered still sees it as pending.
      p = d->pending.front();
    } else {
      p.count = d->continuous;
      p.iq.resize(std::size_t(p.count) * 2);
      for (int i = 0; i < p.count; ++i) p.iq[std::size_t(i) * 2] = d->counter++;
    }
    // A scripted null pointer is passed with the scripted count unchanged, which exercises the
    // callback's refusal.
    Transfer t{d, d->ctx, p.null_samples ? nullptr : p.iq.data(), p.count, p.dropped, p.sample_type};
    d->in_callback = true;
    lk.unlock();
    const int rc = d->cb(&t);
    lk.lock();
    d->in_callback = false;
    ++s.callbacks[d->serial];
    if (from_queue) d->pending.pop_front();
    // A nonzero return clears streaming, so deliveries stop and airspy_is_streaming answers 0.
    if (rc != 0) d->streaming = false;
    d->cv.notify_all();
    if (!from_queue) {
      // Back to back, but leave the lock free for the test thread now and then.
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
    }
  }
}

// Sixteen zero-padded lowercase hex digits, the form recorded for airspy_open_sn.
std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Shared body of the setters: an unknown handle gives -2 without being recorded; otherwise the
// call is recorded with its value.
int set_value(const char* entry, void* dev, unsigned value) {
  State& s = st();
  std::lock_guard lk(s.mu);
  if (!device_of(s, dev)) return -2;
  return enter(s, entry, std::to_string(value));
}

}  // namespace

extern "C" {

// ---- The library's entry points ------------------------------------------------------------

int airspy_list_devices(uint64_t* serials, int count) {
  // Counts only serials that are not held open. A null buffer asks for the count; otherwise up to
  // `count` serials are written, and either result can be overridden by the script.
  State& s = st();
  std::lock_guard lk(s.mu);
  if (int f = enter(s, "airspy_list_devices", std::to_string(count))) return f;
  std::vector<uint64_t> free_ones;
  for (auto v : s.devices) {
    if (!s.open.contains(v)) free_ones.push_back(v);
  }
  // The first call of a two-step listing passes no buffer.
  if (!serials) return s.list_first ? *s.list_first : int(free_ones.size());
  int n = 0;
  for (; n < count && n < int(free_ones.size()); ++n) serials[n] = free_ones[std::size_t(n)];
  return s.list_second ? *s.list_second : n;
}

int airspy_open_sn(void** device, uint64_t serial) {
  State& s = st();
  std::lock_guard lk(s.mu);
  // A scripted failure comes first. Then open_null returns success without setting *device, an
  // unknown serial gives -5 and an open one gives -6.
  if (int f = enter(s, "airspy_open_sn", hex(serial))) return f;
  if (s.open_null) return 0;
  bool known = false;
  for (auto v : s.devices) known = known || v == serial;
  if (!known) return -5;
  if (s.open.contains(serial)) return -6;
  auto* d = new Device;
  d->serial = serial;
  s.open[serial] = d;
  *device = d;
  return 0;
}

int airspy_close(void* device) {
  State& s = st();
  std::unique_lock lk(s.mu);
  Device* d = device_of(s, device);
  if (!d) return -2;
  // A scripted failure is returned, yet the device is still stopped and freed.
  const int f = enter(s, "airspy_close");
  d->stop = true;
  d->cv.notify_all();
  // The lock is released for the join, because the delivery thread must take it to see `stop` and
  // return.
  lk.unlock();
  if (d->thread.joinable()) d->thread.join();
  lk.lock();
  s.open.erase(d->serial);
  delete d;
  return f;
}

int airspy_get_samplerates(void* device, uint32_t* buffer, uint32_t len) {
  State& s = st();
  std::lock_guard lk(s.mu);
  if (!device_of(s, device)) return -2;
  if (int f = enter(s, "airspy_get_samplerates", std::to_string(len))) return f;
  // A zero length is the count query, and the count goes into buffer[0].
  if (len == 0) {
    *buffer = s.reported_count < 0 ? uint32_t(s.rates.size()) : uint32_t(s.reported_count);
    return 0;
  }
  // Writes min(len, rates.size()) entries and leaves the rest of the caller's buffer untouched.
  for (uint32_t i = 0; i < len && i < s.rates.size(); ++i) buffer[i] = s.rates[i];
  return 0;
}

int airspy_set_sample_type(void* device, int sample_type) {
  return set_value("airspy_set_sample_type", device, unsigned(sample_type));
}
int airspy_set_samplerate(void* device, uint32_t rate) { return set_value("airspy_set_samplerate", device, rate); }
int airspy_set_freq(void* device, uint32_t freq) { return set_value("airspy_set_freq", device, freq); }
int airspy_set_lna_gain(void* device, uint8_t v) { return set_value("airspy_set_lna_gain", device, v); }
int airspy_set_mixer_gain(void* device, uint8_t v) { return set_value("airspy_set_mixer_gain", device, v); }
int airspy_set_vga_gain(void* device, uint8_t v) { return set_value("airspy_set_vga_gain", device, v); }
int airspy_set_lna_agc(void* device, uint8_t v) { return set_value("airspy_set_lna_agc", device, v); }
int airspy_set_mixer_agc(void* device, uint8_t v) { return set_value("airspy_set_mixer_agc", device, v); }
int airspy_set_rf_bias(void* device, uint8_t v) { return set_value("airspy_set_rf_bias", device, v); }

int airspy_start_rx(void* device, Callback cb, void* ctx) {
  State& s = st();
  std::lock_guard lk(s.mu);
  Device* d = device_of(s, device);
  if (!d) return -2;
  if (int f = enter(s, "airspy_start_rx")) return f;
  d->cb = cb;
  d->ctx = ctx;
  d->streaming = true;
  // Only the first start spawns a thread; a restart after a nonzero callback reuses the one
  // already running.
  if (!d->thread.joinable()) d->thread = std::thread(deliver, d);
  return 0;
}

#ifndef ZYR_FAKE_AIRSPY_NO_IS_STREAMING
int airspy_is_streaming(void* device) {
  State& s = st();
  std::lock_guard lk(s.mu);
  Device* d = device_of(s, device);
  // Recorded without failure scripting; any handle that is not open answers 0.
  s.calls.push_back("airspy_is_streaming");
  return d && d->streaming ? 1 : 0;
}
#endif

const char* airspy_error_name(int code) {
  State& s = st();
  std::lock_guard lk(s.mu);
  // Names are filled on first use, so the defaults hold even before the first reset.
  if (s.names.empty()) default_names(s);
  auto it = s.names.find(code);
  if (it == s.names.end() || !it->second) return nullptr;
  return it->second->c_str();
}

// ---- Script interface ----------------------------------------------------------------------

void fake_airspy_reset(void) {
  // Leaves open receivers and their threads alone; only scripts and records are cleared.
  State& s = st();
  std::lock_guard lk(s.mu);
  s.devices.clear();
  s.callbacks.clear();
  s.failures.clear();
  s.list_first.reset();
  s.list_second.reset();
  s.open_null = false;
  s.rates = {10000000, 2500000};
  s.reported_count = -1;
  default_names(s);
  s.calls.clear();
}

void fake_airspy_set_devices(const uint64_t* serials, int count) {
  State& s = st();
  std::lock_guard lk(s.mu);
  s.devices.assign(serials, serials + count);
}

void fake_airspy_set_list_results(int first, int second, int use_first, int use_second) {
  State& s = st();
  std::lock_guard lk(s.mu);
  s.list_first = use_first ? std::optional<int>(first) : std::nullopt;
  s.list_second = use_second ? std::optional<int>(second) : std::nullopt;
}

void fake_airspy_fail(const char* entry, int code) {
  State& s = st();
  std::lock_guard lk(s.mu);
  if (code == 0) {
    s.failures.erase(entry);
  } else {
    s.failures[entry] = code;
  }
}

void fake_airspy_open_null(int on) {
  State& s = st();
  std::lock_guard lk(s.mu);
  s.open_null = on != 0;
}

void fake_airspy_set_rates(const uint32_t* rates, int count, int reported_count) {
  State& s = st();
  std::lock_guard lk(s.mu);
  s.rates.assign(rates, rates + count);
  s.reported_count = reported_count;
}

void fake_airspy_set_error_name(int code, const char* name) {
  State& s = st();
  std::lock_guard lk(s.mu);
  if (s.names.empty()) default_names(s);
  s.names[code] = name ? std::optional<std::string>(name) : std::nullopt;
}

int fake_airspy_call_count(void) {
  State& s = st();
  std::lock_guard lk(s.mu);
  return int(s.calls.size());
}

const char* fake_airspy_call(int index) {
  // Every text handed out stays valid until the library is unloaded. No thread_local: the
  // tests unload this library, and LeakSanitizer's exit scan then trips over its freed TLS.
  static std::deque<std::string> handed_out;
  State& s = st();
  std::lock_guard lk(s.mu);
  // An index out of range yields an empty text.
  handed_out.push_back(index >= 0 && index < int(s.calls.size()) ? s.calls[std::size_t(index)] : std::string());
  return handed_out.back().c_str();
}

void fake_airspy_clear_calls(void) {
  State& s = st();
  std::lock_guard lk(s.mu);
  s.calls.clear();
}

// Ignored for a serial that is not open; otherwise the transfer is queued and the delivery thread
// woken.
void fake_airspy_push(uint64_t serial, const float* iq, int count, int sample_type, uint64_t dropped) {
  State& s = st();
  std::lock_guard lk(s.mu);
  auto it = s.open.find(serial);
  if (it == s.open.end()) return;
  Pending p;
  p.count = count;
  p.sample_type = sample_type;
  p.dropped = dropped;
  p.null_samples = iq == nullptr;
  // Copies 2 × count floats, so `iq` must hold that many.
  if (iq && count > 0) p.iq.assign(iq, iq + std::size_t(count) * 2);
  it->second->pending.push_back(std::move(p));
  it->second->cv.notify_all();
}

// Waits until the queue is empty and no callback runs, with the lock released by the wait. Returns
// 0 if the serial is not open or the time runs out.
int fake_airspy_wait_delivered(uint64_t serial, int timeout_ms) {
  State& s = st();
  std::unique_lock lk(s.mu);
  auto it = s.open.find(serial);
  if (it == s.open.end()) return 0;
  Device* d = it->second;
  return d->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                        [&] { return d->pending.empty() && !d->in_callback; })
             ? 1
             : 0;
}

// A count of 0 ends the back-to-back transfers, and queued transfers still go first because
// deliver prefers the queue.
void fake_airspy_continuous(uint64_t serial, int count) {
  State& s = st();
  std::lock_guard lk(s.mu);
  auto it = s.open.find(serial);
  if (it == s.open.end()) return;
  it->second->continuous = count;
  it->second->cv.notify_all();
}

// Clearing streaming makes the delivery thread wait and is_streaming answer 0; setting it again
// resumes deliveries.
void fake_airspy_set_streaming(uint64_t serial, int on) {
  State& s = st();
  std::lock_guard lk(s.mu);
  auto it = s.open.find(serial);
  if (it == s.open.end()) return;
  it->second->streaming = on != 0;
  it->second->cv.notify_all();
}

int fake_airspy_callbacks(uint64_t serial) {
  State& s = st();
  std::lock_guard lk(s.mu);
  auto it = s.callbacks.find(serial);
  return it == s.callbacks.end() ? 0 : it->second;
}

int fake_airspy_is_open(uint64_t serial) {
  State& s = st();
  std::lock_guard lk(s.mu);
  return s.open.contains(serial) ? 1 : 0;
}

}  // extern "C"
