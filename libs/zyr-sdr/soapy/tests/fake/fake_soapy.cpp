// A stand-in for libSoapySDR with the C entry points of its 0.8 API, written from the API's
// documented behaviour: per-thread last error cleared by every call, lists allocated by the
// library and freed through it, CF32 reads of a running sample counter.

#include "fake/fake_soapy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern "C" {
// Mirrors the library's key-value list: size parallel key and value arrays. When this file builds
// one, each string and both arrays come from track_malloc.
struct SoapySDRKwargs {
  std::size_t size;
  char** keys;
  char** vals;
};
// This file fills step with 0 for rate ranges and with the scripted step for gain elements.
struct SoapySDRRange {
  double minimum;
  double maximum;
  double step;
};
}

namespace {

using fake_soapy::Call;
using fake_soapy::DeviceScript;
using fake_soapy::State;

// Shared scripted state. Every access here takes g_state.mu, and the hooks are copied out so they
// run without it.
State g_state;
// The last error of each thread. Kept in a map rather than in thread-local storage: the leak
// checker of the sanitizer builds trips over the dynamic TLS of libraries loaded at run time.
std::mutex g_error_mu;
std::map<std::thread::id, std::optional<std::string>> g_last_error;

// Keyed by thread id, and std::nullopt clears the entry. Entries are never erased, so every thread
// that has called in keeps one map node.
void set_error(std::optional<std::string> text) {
  std::lock_guard lock(g_error_mu);
  g_last_error[std::this_thread::get_id()] = std::move(text);
}

// index selects the DeviceScript, rate holds the last value passed to setSampleRate, and counter
// numbers samples across every readStream on this device.
struct Handle {
  std::size_t index;
  double rate = 0.0;
  std::uint64_t counter = 0;  // the next sample's number
};

}  // namespace

struct SoapySDRDevice {
  Handle h;
};
struct SoapySDRStream {
  SoapySDRDevice* device;
};

namespace {

// Every entry point starts with a clean last error, as the real bindings do.
void begin() { set_error(std::nullopt); }

void record(Call c) {
  std::lock_guard lock(g_state.mu);
  g_state.calls.push_back(std::move(c));
}

// A zero-byte request still gets a 1-byte block, so the pointer is non-null and its later free
// balances the count. live_allocations rises once per block and falls in track_free, so it returns
// to zero once every block has been freed.
void* track_malloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  std::lock_guard lock(g_state.mu);
  ++g_state.live_allocations;
  return p;
}
char* track_strdup(const std::string& s) {
  char* p = static_cast<char*>(track_malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}
// A null pointer is skipped without touching the counter.
void track_free(void* p) {
  if (!p) return;
  std::free(p);
  std::lock_guard lock(g_state.mu);
  --g_state.live_allocations;
}

// The scripted failure of `op` (or of "op:arg") on this device: true and the last error set.
bool fails(const SoapySDRDevice* d, const std::string& op, const std::string& arg = {}) {
  std::lock_guard lock(g_state.mu);
  if (d->h.index >= g_state.devices.size()) return false;
  const auto& f = g_state.devices[d->h.index].failures;
  // The op:arg key is tried before the bare op. A failure scripted for writeSetting:biastee hits
  // only that key, while a bare writeSetting fails every key. A device whose index lies past the
  // current list never fails.
  auto it = arg.empty() ? f.end() : f.find(op + ":" + arg);
  if (it == f.end()) it = f.find(op);
  if (it == f.end()) return false;
  set_error(it->second);
  return true;
}

// A copy of the device's script (the list may be replaced between calls).
DeviceScript script(const SoapySDRDevice* d) {
  // Copied under the lock so the caller reads it without holding g_state.mu. An index past the
  // list yields a default script: no ranges and no gains, correction true, gain mode false.
  std::lock_guard lock(g_state.mu);
  return d->h.index < g_state.devices.size() ? g_state.devices[d->h.index] : DeviceScript{};
}

// Joins pairs as k=v with commas in array order, so two pairs give driver=rtlsdr,serial=01. A null
// pointer gives (null).
std::string kwargs_text(const SoapySDRKwargs* args) {
  std::string out;
  if (!args) return "(null)";
  for (std::size_t i = 0; i < args->size; ++i) {
    if (!out.empty()) out += ',';
    out += args->keys[i];
    out += '=';
    out += args->vals[i];
  }
  return out;
}

}  // namespace

extern "C" {

fake_soapy::State* fake_soapy_state() { return &g_state; }

// The result points into a function-static string that is rewritten on each call, so it outlives
// the call. A null abi setting returns nullptr.
const char* SoapySDR_getABIVersion() {
  begin();
  record({"getABIVersion"});
  static std::string abi;
  std::lock_guard lock(g_state.mu);
  if (!g_state.abi) return nullptr;
  abi = *g_state.abi;
  return abi.c_str();
}

const char* SoapySDR_getLibVersion() {
  begin();
  static std::string version;
  std::lock_guard lock(g_state.mu);
  if (!g_state.lib_version) return nullptr;
  version = *g_state.lib_version;
  return version.c_str();
}

void SoapySDR_free(void* ptr) {
  // There is no begin() here or in the two clear calls, so the caller's last error stays as the
  // previous call left it.
  record({"free"});
  track_free(ptr);
}

// Frees each string and then the array, and nulls the caller's pointer, so a repeated clear does
// nothing.
void SoapySDRStrings_clear(char*** elems, std::size_t length) {
  record({"Strings_clear"});
  if (!elems || !*elems) return;
  for (std::size_t i = 0; i < length; ++i) track_free((*elems)[i]);
  track_free(*elems);
  *elems = nullptr;
}

// Frees in the reverse of enumerate's build order: each pair's strings, then each entry's two
// arrays, then the outer array.
void SoapySDRKwargsList_clear(SoapySDRKwargs* args, std::size_t length) {
  record({"KwargsList_clear"});
  if (!args) return;
  for (std::size_t i = 0; i < length; ++i) {
    for (std::size_t j = 0; j < args[i].size; ++j) {
      track_free(args[i].keys[j]);
      track_free(args[i].vals[j]);
    }
    track_free(args[i].keys);
    track_free(args[i].vals);
  }
  track_free(args);
}

SoapySDRKwargs* SoapySDRDevice_enumerate(const SoapySDRKwargs* args, std::size_t* length) {
  begin();
  record({"enumerate", kwargs_text(args)});
  *length = 0;
  std::vector<std::map<std::string, std::string>> list;
  {
    // The device list is copied under the lock and allocated only after it is released, because
    // track_malloc takes the same non-recursive std::mutex.
    std::lock_guard lock(g_state.mu);
    if (g_state.enumerate_failure) {
      set_error(*g_state.enumerate_failure);
      return nullptr;
    }
    for (const DeviceScript& d : g_state.devices) list.push_back(d.args);
  }
  if (list.empty()) return nullptr;  // what the library gives for no device
  // Keys come out in std::map order, so each entry lists its keys sorted, driver before serial.
  auto* out = static_cast<SoapySDRKwargs*>(track_malloc(sizeof(SoapySDRKwargs) * list.size()));
  for (std::size_t i = 0; i < list.size(); ++i) {
    out[i].size = list[i].size();
    out[i].keys = static_cast<char**>(track_malloc(sizeof(char*) * list[i].size()));
    out[i].vals = static_cast<char**>(track_malloc(sizeof(char*) * list[i].size()));
    std::size_t j = 0;
    for (const auto& [k, v] : list[i]) {
      out[i].keys[j] = track_strdup(k);
      out[i].vals[j] = track_strdup(v);
      ++j;
    }
  }
  *length = list.size();
  return out;
}

SoapySDRDevice* SoapySDRDevice_make(const SoapySDRKwargs* args) {
  begin();
  record({"make", kwargs_text(args)});
  // The hook is copied under the lock and run outside it, so a test can block inside make without
  // stalling other calls that need g_state.mu.
  std::function<void()> hook;
  {
    std::lock_guard lock(g_state.mu);
    hook = g_state.make_hook;
  }
  if (hook) hook();
  std::lock_guard lock(g_state.mu);
  // The first device that holds every given pair.
  for (std::size_t i = 0; i < g_state.devices.size(); ++i) {
    const DeviceScript& d = g_state.devices[i];
    bool all = true;
    // Every given pair must appear in the device's args with an equal value. Extra device keys are
    // allowed, and empty args match the first device.
    for (std::size_t k = 0; k < args->size && all; ++k) {
      const auto it = d.args.find(args->keys[k]);
      all = it != d.args.end() && it->second == args->vals[k];
    }
    if (!all) continue;
    if (const auto f = d.failures.find("make"); f != d.failures.end()) {
      set_error(f->second);
      return nullptr;
    }
    // The handle stores only the index, so later edits to devices[i] reach this device.
    return new SoapySDRDevice{Handle{i}};
  }
  set_error("no device matches");
  return nullptr;
}

int SoapySDRDevice_unmake(SoapySDRDevice* device) {
  begin();
  record({"unmake"});
  delete device;
  return 0;
}

const char* SoapySDRDevice_lastError() {
  // There is no begin() here, so this reports the previous call's error. operator[] creates an
  // empty entry for a thread that has none, which returns nullptr.
  std::lock_guard lock(g_error_mu);
  const auto& e = g_last_error[std::this_thread::get_id()];  // the node stays put until erased
  return e ? e->c_str() : nullptr;
}

int SoapySDRDevice_setSampleRate(SoapySDRDevice* device, int dir, std::size_t ch, double rate) {
  begin();
  record({"setSampleRate", {}, rate, dir, long(ch)});
  if (fails(device, "setSampleRate")) return -1;
  // No range check is made; any rate is stored and later echoed by getSampleRate.
  device->h.rate = rate;
  return 0;
}

double SoapySDRDevice_getSampleRate(const SoapySDRDevice* device, int dir, std::size_t ch) {
  begin();
  record({"getSampleRate", {}, 0.0, dir, long(ch)});
  const DeviceScript s = script(device);
  // rate_read_back overrides the stored rate, so a test can make the read-back differ from the
  // rate asked for.
  return s.rate_read_back ? *s.rate_read_back : device->h.rate;
}

SoapySDRRange* SoapySDRDevice_getSampleRateRange(const SoapySDRDevice* device, int dir, std::size_t ch,
                                                 std::size_t* length) {
  begin();
  record({"getSampleRateRange", {}, 0.0, dir, long(ch)});
  *length = 0;
  // A scripted failure returns null with length 0 and the error set. An empty range list also
  // returns null, but without an error.
  if (fails(device, "getSampleRateRange")) return nullptr;
  const DeviceScript s = script(device);
  if (s.rate_ranges.empty()) return nullptr;
  auto* out = static_cast<SoapySDRRange*>(track_malloc(sizeof(SoapySDRRange) * s.rate_ranges.size()));
  for (std::size_t i = 0; i < s.rate_ranges.size(); ++i) {
    out[i] = SoapySDRRange{s.rate_ranges[i].first, s.rate_ranges[i].second, 0.0};
  }
  *length = s.rate_ranges.size();
  return out;
}

int SoapySDRDevice_setFrequency(SoapySDRDevice* device, int dir, std::size_t ch, double frequency,
                                const SoapySDRKwargs* args) {
  begin();
  record({"setFrequency", kwargs_text(args), frequency, dir, long(ch)});
  return fails(device, "setFrequency") ? -1 : 0;
}

bool SoapySDRDevice_hasFrequencyCorrection(const SoapySDRDevice* device, int dir, std::size_t ch) {
  begin();
  record({"hasFrequencyCorrection", {}, 0.0, dir, long(ch)});
  // A scripted failure also answers false; only the last error being set tells it apart from a
  // plain no.
  if (fails(device, "hasFrequencyCorrection")) return false;
  return script(device).has_frequency_correction;
}

int SoapySDRDevice_setFrequencyCorrection(SoapySDRDevice* device, int dir, std::size_t ch, double value) {
  begin();
  record({"setFrequencyCorrection", {}, value, dir, long(ch)});
  return fails(device, "setFrequencyCorrection") ? -1 : 0;
}

char** SoapySDRDevice_listGains(const SoapySDRDevice* device, int dir, std::size_t ch, std::size_t* length) {
  begin();
  record({"listGains", {}, 0.0, dir, long(ch)});
  *length = 0;
  if (fails(device, "listGains")) return nullptr;
  const DeviceScript s = script(device);
  if (s.gains.empty()) return nullptr;
  auto** out = static_cast<char**>(track_malloc(sizeof(char*) * s.gains.size()));
  for (std::size_t i = 0; i < s.gains.size(); ++i) out[i] = track_strdup(s.gains[i].name);
  *length = s.gains.size();
  return out;
}

SoapySDRRange SoapySDRDevice_getGainElementRange(const SoapySDRDevice* device, int dir, std::size_t ch,
                                                 const char* name) {
  begin();
  record({"getGainElementRange", name, 0.0, dir, long(ch)});
  for (const auto& g : script(device).gains) {
    if (g.name == name) return SoapySDRRange{g.min, g.max, g.step};
  }
  // An unknown name gets an all-zero range and no error.
  return SoapySDRRange{0.0, 0.0, 0.0};
}

int SoapySDRDevice_setGainElement(SoapySDRDevice* device, int dir, std::size_t ch, const char* name, double value) {
  begin();
  record({"setGainElement", name, value, dir, long(ch)});
  // Passing the name as arg lets a test fail a single element, as setGainElement:LNA does.
  return fails(device, "setGainElement", name) ? -1 : 0;
}

bool SoapySDRDevice_hasGainMode(const SoapySDRDevice* device, int dir, std::size_t ch) {
  begin();
  record({"hasGainMode", {}, 0.0, dir, long(ch)});
  // This query has no scripted failure; it always answers from the script.
  return script(device).has_gain_mode;
}

int SoapySDRDevice_setGainMode(SoapySDRDevice* device, int dir, std::size_t ch, bool automatic) {
  begin();
  record({"setGainMode", automatic ? "auto" : "manual", automatic ? 1.0 : 0.0, dir, long(ch)});
  return fails(device, "setGainMode") ? -1 : 0;
}

int SoapySDRDevice_writeSetting(SoapySDRDevice* device, const char* key, const char* value) {
  begin();
  record({"writeSetting", std::string(key) + "=" + value});
  return fails(device, "writeSetting", key) ? -1 : 0;
}

SoapySDRStream* SoapySDRDevice_setupStream(SoapySDRDevice* device, int dir, const char* format,
                                           const std::size_t* channels, std::size_t num_chans,
                                           const SoapySDRKwargs* args) {
  begin();
  // With channels 0 and 1 and no kwargs, the text ends in chans=0,1 args=(null).
  std::string text = std::string(format) + " chans=";
  for (std::size_t i = 0; i < num_chans; ++i) text += (i ? "," : "") + std::to_string(channels[i]);
  text += " args=" + kwargs_text(args);
  record({"setupStream", text, 0.0, dir, -1});
  if (fails(device, "setupStream")) return nullptr;
  // The stream keeps its device, and readStream consumes scripted results only for a stream that
  // belongs to the device passed with it.
  return new SoapySDRStream{device};
}

int SoapySDRDevice_closeStream(SoapySDRDevice*, SoapySDRStream* stream) {
  begin();
  record({"closeStream"});
  delete stream;
  return 0;
}

int SoapySDRDevice_activateStream(SoapySDRDevice* device, SoapySDRStream*, int flags, long long time_ns,
                                  std::size_t num_elems) {
  begin();
  record({"activateStream", std::to_string(flags) + "," + std::to_string(time_ns) + "," + std::to_string(num_elems)});
  return fails(device, "activateStream") ? -1 : 0;
}

int SoapySDRDevice_deactivateStream(SoapySDRDevice*, SoapySDRStream*, int flags, long long time_ns) {
  begin();
  record({"deactivateStream", std::to_string(flags) + "," + std::to_string(time_ns)});
  return 0;
}

int SoapySDRDevice_readStream(SoapySDRDevice* device, SoapySDRStream* stream, void* const* buffs, std::size_t num_elems,
                              int* flags, long long* time_ns, long timeout_us) {
  begin();
  record({"readStream", {}, double(timeout_us), -1, long(num_elems)});
  std::function<void()> hook;
  // The default result is a full read of num_elems. Under the lock, the first queued value
  // replaces it, but only for a matching stream.
  int result = int(num_elems);
  bool scripted = false;
  {
    std::lock_guard lock(g_state.mu);
    hook = g_state.read_hook;
    if (device->h.index < g_state.devices.size() && stream && stream->device == device) {
      auto& reads = g_state.devices[device->h.index].reads;
      if (!reads.empty()) {
        result = reads.front();
        reads.pop_front();
        scripted = true;
      }
    }
  }
  // Runs outside the lock, like the make hook.
  if (hook) hook();
  // A non-positive scripted result returns at once: no samples are written and flags and time_ns
  // are left untouched.
  if (scripted && result <= 0) {
    // A hard failure explains itself when the script gives "readStream" a text.
    if (result != 0 && result != -1 && result != -3 && result != -4) fails(device, "readStream");
    return result;
  }
  // A scripted count above the request is clamped: 100000 against num_elems 65536 writes and
  // returns 65536.
  const std::size_t n = std::min(std::size_t(result), num_elems);
  auto* out = static_cast<float*>(buffs[0]);
  // Writes interleaved float pairs: sample k has real part k and imaginary part -k. The counter
  // carries over between reads, so consecutive reads continue 0, 1, 2 and so on without
  // restarting.
  for (std::size_t i = 0; i < n; ++i) {
    const float k = float(device->h.counter++);
    out[2 * i] = k;
    out[2 * i + 1] = -k;
  }
  *flags = 0;
  *time_ns = 0;
  return int(n);
}

}  // extern "C"
