/*
 * Loads the SoapySDR shared library at run time with dlopen, checks its ABI and binds its C entry
 * points into a `SoapyApi` table. `load_soapy_library_from` tries an optional absolute override
 * path and then the default name. The first module that loads and binds becomes a `SoapyLibrary`,
 * which owns the handle and the table, and `load_soapy_library` caches that result once per
 * process. Enumeration, filtering and labelling serve device discovery. `soapy_make_device` wraps
 * an opened device in `LibraryDevice`, which holds the library's shared_ptr so the module stays
 * loaded while the device lives. Failures are explained by the library's last-error text read
 * right after the failing call.
 */
#include "zyr-sdr/soapy/ffi.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <utility>

#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"

// The published C API of SoapySDR 0.8, declared here from its documented shapes: nothing of
// the library's own headers is needed to build.
extern "C" {
struct SoapySDRDevice;
struct SoapySDRStream;
// Parallel arrays of `size` key and value strings.
struct SoapySDRKwargs {
  std::size_t size;
  char** keys;
  char** vals;
};
// A numeric range; `step` may be non-finite, which `gain_elements` treats as 0.
struct SoapySDRRange {
  double minimum;
  double maximum;
  double step;
};
}

namespace zyr::sdr::soapy {

// Entry points filled by `bind`, one for each resolved symbol; the device calls take the direction
// and channel number.
struct SoapyApi {
  const char* (*getLibVersion)();
  void (*free)(void*);
  void (*Strings_clear)(char*** elems, std::size_t length);
  void (*KwargsList_clear)(SoapySDRKwargs* args, std::size_t length);
  // Returns a list of length `*length`, which is released with `KwargsList_clear`.
  SoapySDRKwargs* (*enumerate)(const SoapySDRKwargs* args, std::size_t* length);
  SoapySDRDevice* (*make)(const SoapySDRKwargs* args);
  int (*unmake)(SoapySDRDevice* device);
  const char* (*lastError)();
  int (*setSampleRate)(SoapySDRDevice*, int dir, std::size_t ch, double rate);
  double (*getSampleRate)(const SoapySDRDevice*, int dir, std::size_t ch);
  // Returns an array that is released with `free`.
  SoapySDRRange* (*getSampleRateRange)(const SoapySDRDevice*, int dir, std::size_t ch, std::size_t* length);
  int (*setFrequency)(SoapySDRDevice*, int dir, std::size_t ch, double frequency, const SoapySDRKwargs* args);
  bool (*hasFrequencyCorrection)(const SoapySDRDevice*, int dir, std::size_t ch);
  int (*setFrequencyCorrection)(SoapySDRDevice*, int dir, std::size_t ch, double value);
  // Returns names that are released with `Strings_clear`.
  char** (*listGains)(const SoapySDRDevice*, int dir, std::size_t ch, std::size_t* length);
  SoapySDRRange (*getGainElementRange)(const SoapySDRDevice*, int dir, std::size_t ch, const char* name);
  int (*setGainElement)(SoapySDRDevice*, int dir, std::size_t ch, const char* name, double value);
  bool (*hasGainMode)(const SoapySDRDevice*, int dir, std::size_t ch);
  int (*setGainMode)(SoapySDRDevice*, int dir, std::size_t ch, bool automatic);
  int (*writeSetting)(SoapySDRDevice*, const char* key, const char* value);
  SoapySDRStream* (*setupStream)(SoapySDRDevice*, int dir, const char* format, const std::size_t* channels,
                                 std::size_t num_chans, const SoapySDRKwargs* args);
  int (*closeStream)(SoapySDRDevice*, SoapySDRStream*);
  int (*activateStream)(SoapySDRDevice*, SoapySDRStream*, int flags, long long time_ns, std::size_t num_elems);
  int (*deactivateStream)(SoapySDRDevice*, SoapySDRStream*, int flags, long long time_ns);
  int (*readStream)(SoapySDRDevice*, SoapySDRStream*, void* const* buffs, std::size_t num_elems, int* flags,
                    long long* time_ns, long timeout_us);
};

namespace {

// The receive direction value; every per-channel call reads from channel 0 only.
constexpr int kRx = 1;
constexpr std::size_t kChannel = 0;
// Streams are set up as complex 32-bit floats and read straight into `Sample` buffers.
constexpr const char* kStreamFormat = "CF32";

// A text from the library: missing is empty, ill-formed UTF-8 is replaced.
std::string from_c(const char* s) { return s ? json::to_valid_utf8(s) : std::string(); }

// A C string would end at an embedded NUL, so such text is refused rather than silently cut.
SourceError nul_error() { return SourceError(ErrorKind::InvalidInput, "SoapySDR へ渡す文字列に NUL がある"); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An empty reason becomes "理由は不明", so a message never ends in a bare colon.
SourceError failure(std::string_view op, std::string why) {
  if (why.empty()) why = "理由は不明";
  return SourceError(ErrorKind::Other, fmt::format("SoapySDR: {}に失敗した: {}", op, why));
}

// The failure of `op`, explained by the last-error text read right after it.
SourceError soapy_error(const SoapyApi& api, std::string_view op) { return failure(op, from_c(api.lastError())); }

// Used to report a load failure only for a candidate file that really exists.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dl_error_text() {
  const char* e = ::dlerror();
  return e ? json::to_valid_utf8(e) : std::string("不明なエラー");
}

// The file the loader picked, for display; the candidate text when it cannot tell.
std::string loaded_path(void* module, const std::string& candidate) {
  link_map* map = nullptr;
  // The link map's `l_name` is the path the loader actually opened; an empty name falls back to
  // the candidate.
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0] != '\0') {
    return json::to_valid_utf8(map->l_name);
  }
  return candidate;
}

// Parallel arrays of NUL-terminated keys and values over the map's own strings.
class CKwargs {
 public:
  // Points into the map's own strings, so `args` must outlive this object and stay unchanged.
  // `const_cast` is needed only because the C struct holds `char**`.
  explicit CKwargs(const SoapyArgs& args) {
    keys_.reserve(args.size());
    vals_.reserve(args.size());
    for (const auto& [k, v] : args) {
      keys_.push_back(const_cast<char*>(k.c_str()));
      vals_.push_back(const_cast<char*>(v.c_str()));
    }
    kw_.size = args.size();
    // An empty map is passed as size 0 with null arrays.
    kw_.keys = keys_.empty() ? nullptr : keys_.data();
    kw_.vals = vals_.empty() ? nullptr : vals_.data();
  }
  const SoapySDRKwargs* get() const { return &kw_; }

 private:
  std::vector<char*> keys_;
  std::vector<char*> vals_;
  SoapySDRKwargs kw_{0, nullptr, nullptr};
};

// Passed wherever a call takes optional arguments and none are given.
const SoapySDRKwargs kNoArgs{0, nullptr, nullptr};

template <class F>
bool resolve(void* module, const char* name, F& slot, std::string& error) {
  ::dlerror();
  void* sym = ::dlsym(module, name);
  if (!sym) {
    error = fmt::format("SoapySDR のシンボル {} が無い: {}", name, dl_error_text());
    return false;
  }
  // Converts the symbol to the slot's own function-pointer type; the table's signatures must match
  // the library's.
  slot = reinterpret_cast<F>(sym);
  return true;
}

// Checks the ABI and resolves the entry points in the table order. Fails with the text of the
// first problem.
std::expected<std::unique_ptr<SoapyApi>, std::string> bind(void* module) {
  std::string error;
  const char* (*get_abi)() = nullptr;
  // The ABI is checked before anything else; a mismatch stops binding with both versions in the
  // message.
  if (!resolve(module, "SoapySDR_getABIVersion", get_abi, error)) return std::unexpected(error);
  const std::string abi = from_c(get_abi());
  if (abi != kSoapyAbi) return std::unexpected(fmt::format("ABI が {}。対応しているのは {} だけ", abi, kSoapyAbi));

  auto api = std::make_unique<SoapyApi>();
  // The `&&` chain stops at the first missing symbol, so `error` names exactly that one.
  const bool ok = resolve(module, "SoapySDR_getLibVersion", api->getLibVersion, error) &&
                  resolve(module, "SoapySDR_free", api->free, error) &&
                  resolve(module, "SoapySDRStrings_clear", api->Strings_clear, error) &&
                  resolve(module, "SoapySDRKwargsList_clear", api->KwargsList_clear, error) &&
                  resolve(module, "SoapySDRDevice_enumerate", api->enumerate, error) &&
                  resolve(module, "SoapySDRDevice_make", api->make, error) &&
                  resolve(module, "SoapySDRDevice_unmake", api->unmake, error) &&
                  resolve(module, "SoapySDRDevice_lastError", api->lastError, error) &&
                  resolve(module, "SoapySDRDevice_setSampleRate", api->setSampleRate, error) &&
                  resolve(module, "SoapySDRDevice_getSampleRate", api->getSampleRate, error) &&
                  resolve(module, "SoapySDRDevice_getSampleRateRange", api->getSampleRateRange, error) &&
                  resolve(module, "SoapySDRDevice_setFrequency", api->setFrequency, error) &&
                  resolve(module, "SoapySDRDevice_hasFrequencyCorrection", api->hasFrequencyCorrection, error) &&
                  resolve(module, "SoapySDRDevice_setFrequencyCorrection", api->setFrequencyCorrection, error) &&
                  resolve(module, "SoapySDRDevice_listGains", api->listGains, error) &&
                  resolve(module, "SoapySDRDevice_getGainElementRange", api->getGainElementRange, error) &&
                  resolve(module, "SoapySDRDevice_setGainElement", api->setGainElement, error) &&
                  resolve(module, "SoapySDRDevice_hasGainMode", api->hasGainMode, error) &&
                  resolve(module, "SoapySDRDevice_setGainMode", api->setGainMode, error) &&
                  resolve(module, "SoapySDRDevice_writeSetting", api->writeSetting, error) &&
                  resolve(module, "SoapySDRDevice_setupStream", api->setupStream, error) &&
                  resolve(module, "SoapySDRDevice_closeStream", api->closeStream, error) &&
                  resolve(module, "SoapySDRDevice_activateStream", api->activateStream, error) &&
                  resolve(module, "SoapySDRDevice_deactivateStream", api->deactivateStream, error) &&
                  resolve(module, "SoapySDRDevice_readStream", api->readStream, error);
  if (!ok) return std::unexpected(error);
  return api;
}

class LibraryDevice final : public SoapyDevice {
 public:
  LibraryDevice(std::shared_ptr<const SoapyLibrary> library, SoapySDRDevice* device)
      : lib_(std::move(library)), api_(lib_->api()), dev_(device) {}

  ~LibraryDevice() override {
    if (stream_) {
      // Tear-down order: deactivate only if activated, then close the stream, then release the
      // device.
      if (active_) api_.deactivateStream(dev_, stream_, 0, 0);
      api_.closeStream(dev_, stream_);
    }
    api_.unmake(dev_);
  }

  SourceResult<std::vector<RateRange>> rate_ranges() override {
    std::size_t n = 0;
    SoapySDRRange* list = api_.getSampleRateRange(dev_, kRx, kChannel, &n);
    std::vector<RateRange> out;
    // A null list with no error text means the device declares no ranges and gives an empty
    // result; with text, it is a failure.
    if (!list) {
      std::string why = from_c(api_.lastError());
      if (why.empty()) return out;  // nothing declared
      return std::unexpected(failure("レートの範囲の取得", std::move(why)));
    }
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(RateRange{list[i].minimum, list[i].maximum});
    api_.free(list);
    return out;
  }

  SourceResult<void> set_sample_rate(double rate_hz) override {
    if (api_.setSampleRate(dev_, kRx, kChannel, rate_hz) != 0) {
      return std::unexpected(soapy_error(api_, "サンプルレートの設定"));
    }
    return {};
  }

  // No error path: the value is whatever the library reports.
  double sample_rate() override { return api_.getSampleRate(dev_, kRx, kChannel); }

  SourceResult<void> set_frequency(double hz) override {
    if (api_.setFrequency(dev_, kRx, kChannel, hz, &kNoArgs) != 0) {
      return std::unexpected(soapy_error(api_, "周波数の設定"));
    }
    return {};
  }

  SourceResult<bool> has_frequency_correction() override {
    // The bool result cannot carry a failure, so any last-error text present right after the call
    // is treated as one.
    const bool has = api_.hasFrequencyCorrection(dev_, kRx, kChannel);
    std::string why = from_c(api_.lastError());
    if (!why.empty()) return std::unexpected(failure("周波数補正の対応の問い合わせ", std::move(why)));
    return has;
  }

  SourceResult<void> set_frequency_correction(double ppm) override {
    if (api_.setFrequencyCorrection(dev_, kRx, kChannel, ppm) != 0) {
      return std::unexpected(soapy_error(api_, "周波数補正の設定"));
    }
    return {};
  }

  SourceResult<std::vector<GainElement>> gain_elements() override {
    std::size_t n = 0;
    char** names = api_.listGains(dev_, kRx, kChannel, &n);
    std::vector<GainElement> out;
    if (!names) {
      std::string why = from_c(api_.lastError());
      if (why.empty()) return out;
      return std::unexpected(failure("ゲイン要素の一覧の取得", std::move(why)));
    }
    for (std::size_t i = 0; i < n; ++i) {
      const SoapySDRRange r = api_.getGainElementRange(dev_, kRx, kChannel, names[i]);
      std::string name = from_c(names[i]);
      // Elements whose minimum or maximum is not a number are skipped with a warning; a non-finite
      // step becomes 0.
      if (!std::isfinite(r.minimum) || !std::isfinite(r.maximum)) {
        log::warn(kFfiTarget, "SoapySDR: ゲイン要素 {} の範囲が数でないので無視する", name);
        continue;
      }
      out.push_back(GainElement{std::move(name), r.minimum, r.maximum, std::isfinite(r.step) ? r.step : 0.0});
    }
    // The names are released only after every element's range has been read through them.
    api_.Strings_clear(&names, n);
    return out;
  }

  // Like `sample_rate`, the answer is taken as is, with no error check.
  bool has_gain_mode() override { return api_.hasGainMode(dev_, kRx, kChannel); }

  SourceResult<void> set_gain_mode(bool automatic) override {
    if (api_.setGainMode(dev_, kRx, kChannel, automatic) != 0) {
      return std::unexpected(soapy_error(api_, "AGC の切り替え"));
    }
    return {};
  }

  SourceResult<void> set_gain_element(std::string_view name, double db) override {
    if (has_nul(name)) return std::unexpected(nul_error());
    // Copied to get a NUL-terminated string for the C call.
    const std::string n(name);
    if (api_.setGainElement(dev_, kRx, kChannel, n.c_str(), db) != 0) {
      return std::unexpected(soapy_error(api_, fmt::format("ゲイン要素 {} の設定", n)));
    }
    return {};
  }

  SourceResult<void> write_setting(std::string_view key, std::string_view value) override {
    if (has_nul(key) || has_nul(value)) return std::unexpected(nul_error());
    const std::string k(key);
    const std::string v(value);
    if (api_.writeSetting(dev_, k.c_str(), v.c_str()) != 0) {
      return std::unexpected(soapy_error(api_, fmt::format("設定 {} の書き込み", k)));
    }
    return {};
  }

  // Set-up and activation each happen once. A failed activation keeps the stream, so a later call
  // only retries the activation, and a call after success changes nothing.
  SourceResult<void> start_stream() override {
    if (!stream_) {
      const std::size_t channels[1] = {kChannel};
      stream_ = api_.setupStream(dev_, kRx, kStreamFormat, channels, 1, &kNoArgs);
      if (!stream_) return std::unexpected(soapy_error(api_, "ストリームを張るの"));
    }
    if (!active_) {
      if (api_.activateStream(dev_, stream_, 0, 0, 0) != 0) {
        return std::unexpected(soapy_error(api_, "ストリームの開始"));
      }
      active_ = true;
    }
    return {};
  }

  int read_stream(std::span<Sample> buffer, std::uint32_t timeout_us) override {
    // Without a stream there is nothing to read, so the call fails with `kSoapyStreamError`.
    if (!stream_) return kSoapyStreamError;
    void* const buffs[1] = {buffer.data()};
    int flags = 0;
    long long time_ns = 0;
    // Returns the library's element count or its negative error code unchanged; the flags and time
    // stamp are discarded.
    return api_.readStream(dev_, stream_, buffs, buffer.size(), &flags, &time_ns, long(timeout_us));
  }

  std::string last_error_text() override { return from_c(api_.lastError()); }

 private:
  std::shared_ptr<const SoapyLibrary> lib_;
  const SoapyApi& api_;
  SoapySDRDevice* dev_;
  SoapySDRStream* stream_ = nullptr;
  bool active_ = false;
};

}  // namespace

SoapyLibrary::SoapyLibrary(void* module, std::unique_ptr<const SoapyApi> api, std::string path, std::string lib_version)
    : module_(module), api_(std::move(api)), path_(std::move(path)), lib_version_(std::move(lib_version)) {}

// The module is closed only when a handle is held.
SoapyLibrary::~SoapyLibrary() {
  if (module_) ::dlclose(module_);
}

SoapyLoaderSettings SoapyLoaderSettings::from_environment() {
  SoapyLoaderSettings s;
  // The variable is used only when it is set, non-empty and valid UTF-8; otherwise it is ignored
  // without a message.
  if (const char* v = std::getenv("ZYR_SOAPY_LIB"); v && *v && json::is_valid_utf8(v)) s.override_path = v;
  return s;
}

SoapyLoad load_soapy_library_from(const SoapyLoaderSettings& settings) {
  std::vector<std::string> candidates;
  if (settings.override_path) {
    const std::string& value = *settings.override_path;
    // Only an absolute path: a bare name would go through the loader's search and could pick a
    // file from wherever that search leads.
    if (value.empty() || value.front() != '/') {
      // A relative or empty override is a hard failure; the default name is not tried then.
      return SoapyLoadFailed{fmt::format("ZYR_SOAPY_LIB はフルパスで指定する（今の値: {}）", value)};
    }
    struct stat st {};
    // A missing override file only produces a warning. It is still tried, fails to load, and the
    // search moves on to the default name.
    if (::stat(value.c_str(), &st) != 0) {
      log::warn(kFfiTarget, "SoapySDR: ZYR_SOAPY_LIB の指すファイルが無い（{}）。既定の場所を探す", value);
    }
    candidates.push_back(value);
  }
  candidates.push_back(settings.default_name);

  // Keeps the first load failure of an existing absolute file; if nothing loads, that failure is
  // reported instead of "not found". Failures of a bare name are not kept.
  std::optional<std::string> recorded;
  for (const std::string& candidate : candidates) {
    const bool absolute = !candidate.empty() && candidate.front() == '/';
    // By absolute path the file itself is loaded, and its own dependencies are found through
    // its run path and the system search; the process's search path is left as it is.
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const std::string why = dl_error_text();
      if (!recorded && absolute && is_regular_file(candidate)) {
        recorded = fmt::format("{} を読み込めない: {}", candidate, why);
      }
      continue;
    }
    const std::string path = loaded_path(module, candidate);
    auto api = bind(module);
    // A module that loads but does not bind ends the search with its error; later candidates are
    // not tried.
    if (!api) {
      ::dlclose(module);
      return SoapyLoadFailed{fmt::format("{}: {}", path, api.error())};
    }
    std::string lib_version = from_c((*api)->getLibVersion());
    std::unique_ptr<const SoapyApi> table(std::move(*api));
    return SoapyLoaded{std::make_shared<const SoapyLibrary>(module, std::move(table), path, std::move(lib_version))};
  }
  // Nothing loaded: a recorded failure of an existing file, else not found.
  if (recorded) return SoapyLoadFailed{std::move(*recorded)};
  return SoapyNotFound{};
}

const SoapyLoad& load_soapy_library() {
  // Computed once per process on the first call; changes to the environment variable after that
  // are not seen.
  static const SoapyLoad load = load_soapy_library_from(SoapyLoaderSettings::from_environment());
  return load;
}

// Turns the load result into a status whose `state` is "loaded", "error" or "not_found".
SoapyLoadStatus soapy_load_status(const SoapyLoad& load) {
  SoapyLoadStatus s;
  if (const auto* l = std::get_if<SoapyLoaded>(&load)) {
    s.state = "loaded";
    s.path = l->library->path();
    s.lib_version = l->library->lib_version();
    s.abi_version = std::string(l->library->abi_version());
  } else if (const auto* f = std::get_if<SoapyLoadFailed>(&load)) {
    s.state = "error";
    s.message = f->message;
  } else {
    s.state = "not_found";
  }
  return s;
}

SourceResult<std::vector<SoapyArgs>> soapy_enumerate(const SoapyLibrary& library) {
  const SoapyApi& api = library.api();
  std::size_t n = 0;
  SoapySDRKwargs* list = api.enumerate(&kNoArgs, &n);
  std::vector<SoapyArgs> out;
  // As with ranges, a null list without error text means no device and gives an empty result.
  if (!list) {
    std::string why = from_c(api.lastError());
    if (why.empty()) return out;  // no device
    return std::unexpected(failure("列挙", std::move(why)));
  }
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    SoapyArgs args;
    // Each device's pairs are copied into a map; a repeated key keeps its last value.
    for (std::size_t j = 0; j < list[i].size; ++j) args[from_c(list[i].keys[j])] = from_c(list[i].vals[j]);
    out.push_back(std::move(args));
  }
  api.KwargsList_clear(list, n);
  return out;
}

std::vector<SoapyArgs> soapy_filter_devices(std::vector<SoapyArgs> devices) {
  // Drops devices whose driver is "null" or "audio"; entries with no driver key are kept.
  std::erase_if(devices, [](const SoapyArgs& a) {
    const auto it = a.find("driver");
    return it != a.end() && (it->second == "null" || it->second == "audio");
  });
  return devices;
}

// Prefers the serial, then the URI, else every key=value pair joined by commas in map order;
// {driver=rtlsdr} with no serial gives "driver=rtlsdr".
std::string soapy_device_label(std::string_view serial, const SoapyArgs& args) {
  if (!serial.empty()) return "serial=" + std::string(serial);
  if (const auto it = args.find("uri"); it != args.end()) return "uri=" + it->second;
  std::string out;
  for (const auto& [k, v] : args) {
    if (!out.empty()) out += ',';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

SourceResult<std::unique_ptr<SoapyDevice>> soapy_make_device(std::shared_ptr<const SoapyLibrary> library,
                                                             const SoapyArgs& args) {
  // Every key and value is checked for NUL before anything is passed to the library.
  for (const auto& [k, v] : args) {
    if (has_nul(k) || has_nul(v)) return std::unexpected(nul_error());
  }
  const SoapyApi& api = library->api();
  // The C view only needs to live through `make`.
  const CKwargs kw(args);
  SoapySDRDevice* dev = api.make(kw.get());
  if (!dev) return std::unexpected(soapy_error(api, "デバイスを開くの"));
  // The library's shared_ptr moves into the device, which keeps the module loaded until the device
  // is destroyed.
  return std::unique_ptr<SoapyDevice>(new LibraryDevice(std::move(library), dev));
}

}  // namespace zyr::sdr::soapy
