#pragma once
// The Airspy vendor library, loaded at run time: its sixteen entry points, readable errors for
// its result codes, the gain order, and the process-wide set of receivers held open.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zyr-engine/config/records.hpp"
#include "zyr-sdr/source.hpp"
#include "zyr-sdr/tune.hpp"

namespace zyr::sdr::airspy {

// ---- The C interface as the library publishes it -------------------------------------------

struct AirspyHandle;  // the library's opaque device

// One block of samples handed to the receive callback.
struct AirspyTransfer {
  AirspyHandle* device;
  void* ctx;  // the context pointer given to airspy_start_rx
  void* samples;
  int sample_count;  // complex samples
  std::uint64_t dropped_samples;
  int sample_type;  // 0: interleaved 32-bit float I/Q
};
using AirspyRxCallback = int (*)(AirspyTransfer*);

// The library's result codes that the system tells apart.
inline constexpr int kAirspyInvalidParam = -2;
inline constexpr int kAirspyNotFound = -5;
inline constexpr int kAirspyBusy = -6;

// The source kinds have no "busy" of their own: a busy receiver is reported under this kind.
inline constexpr ErrorKind kBusyKind = ErrorKind::ResourceBusy;

// The loaded library; it stays loaded until the process ends.
struct AirspyLibrary {
  void* module = nullptr;
  int (*list_devices)(std::uint64_t* serials, int count) = nullptr;
  int (*open_sn)(AirspyHandle** device, std::uint64_t serial) = nullptr;
  int (*close)(AirspyHandle* device) = nullptr;
  int (*get_samplerates)(AirspyHandle* device, std::uint32_t* buffer, std::uint32_t len) = nullptr;
  int (*set_sample_type)(AirspyHandle* device, int sample_type) = nullptr;
  int (*set_samplerate)(AirspyHandle* device, std::uint32_t rate) = nullptr;
  int (*set_freq)(AirspyHandle* device, std::uint32_t freq_hz) = nullptr;
  int (*set_lna_gain)(AirspyHandle* device, std::uint8_t value) = nullptr;
  int (*set_mixer_gain)(AirspyHandle* device, std::uint8_t value) = nullptr;
  int (*set_vga_gain)(AirspyHandle* device, std::uint8_t value) = nullptr;
  int (*set_lna_agc)(AirspyHandle* device, std::uint8_t value) = nullptr;
  int (*set_mixer_agc)(AirspyHandle* device, std::uint8_t value) = nullptr;
  int (*set_rf_bias)(AirspyHandle* device, std::uint8_t value) = nullptr;
  int (*start_rx)(AirspyHandle* device, AirspyRxCallback callback, void* ctx) = nullptr;
  int (*is_streaming)(AirspyHandle* device) = nullptr;
  const char* (*error_name)(int code) = nullptr;
};
using AirspyLibraryPtr = std::shared_ptr<const AirspyLibrary>;

// ---- Finding and loading the library -------------------------------------------------------

// The file name of the library beside the executable and in the system loader's search.
inline constexpr std::string_view kAirspyLibraryName = "libairspy.so.0";

// Where the system loader looks for a bare file name, so that a file it found and could not
// load is told from one that is not there: the folders of LD_LIBRARY_PATH, the files its cache
// lists for this kind of program (x86-64), then its own folders.
struct LoaderPath {
  std::string library_path;  // the value of LD_LIBRARY_PATH
  std::filesystem::path cache = "/etc/ld.so.cache";
  std::vector<std::filesystem::path> system_dirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib",
                                                    "/usr/lib"};
};
// The first file named `name` on that path, in the loader's order; none when there is none.
std::optional<std::filesystem::path> find_on_loader_path(std::string_view name, const LoaderPath& where);

// Where to look. Only an absolute ZYR_AIRSPY_LIB, the executable's folder and the system
// loader's own search are used: never the working folder, never the folders of PATH.
struct AirspySearch {
  std::optional<std::string> env_path;          // the value of ZYR_AIRSPY_LIB, when set
  std::optional<std::filesystem::path> exe_dir;  // the running executable's folder
  std::string system_name{kAirspyLibraryName};   // handed to the loader's search; empty: skipped
  LoaderPath loader;                             // where that search looks
};
// The search of this process: its environment and the folder of /proc/self/exe.
AirspySearch airspy_search_from_environment();

// Loads one file and resolves the sixteen entry points. NotFound when the file does not exist
// (the search goes on), Other when it exists but cannot be loaded or lacks an entry point. A
// bare name exists when `loader` holds a file of that name; the message then names that file.
SourceResult<AirspyLibraryPtr> resolve_airspy_symbols(const std::string& path, const LoaderPath& loader = {});
// One full search, uncached.
SourceResult<AirspyLibraryPtr> search_airspy_library(const AirspySearch& search);

// A load outcome computed once: concurrent first callers wait for one search, later callers
// get the library or a fresh copy of the stored failure.
class AirspyLibraryCell {
 public:
  SourceResult<AirspyLibraryPtr> get(const std::function<SourceResult<AirspyLibraryPtr>()>& search);

 private:
  std::once_flag once_;
  SourceResult<AirspyLibraryPtr> outcome_ = std::unexpected(SourceError());
};

// The library of this process: searched for on the first call, never again.
SourceResult<AirspyLibraryPtr> load_airspy_library();

// ---- Calls and their results ---------------------------------------------------------------

// Success for 0; otherwise "Airspy {op}: {name} ({code})", the kind following the code.
SourceResult<void> airspy_error_text(const AirspyLibrary& lib, std::string_view op, int code);

// Each offered rate as a range holding that rate alone, in the library's order.
std::vector<RateRange> airspy_sample_rates(std::span<const std::uint32_t> rates);

// Both automatic controls off, the LNA, mixer and VGA stages, then the automatic controls as
// wanted; stops at the first failure. Stages out of range are refused before any call.
SourceResult<void> apply_airspy_gain(const AirspyLibrary& lib, AirspyHandle* device, const engine::AirspyGain& gain);
// "Airspy のゲインは LNA 0〜14、MIX / VGA 0〜15 の段数で指定する" when a stage is out of range.
SourceResult<void> check_airspy_gain(const engine::AirspyGain& gain);

// "AirspyGain { lna: 10, mixer: 5, vga: 7, lna_agc: false, mixer_agc: true }".
std::string airspy_gain_debug(const engine::AirspyGain& gain);
// A serial as 16 lowercase hexadecimal digits.
std::string airspy_serial_text(std::uint64_t serial);

// ---- Receivers ------------------------------------------------------------------------------

// One open receiver. Its serial is in the process-wide open set from open until close.
class AirspyDevice {
 public:
  // Refuses a serial this process holds ("Airspy {} は使用中") without asking the library.
  static SourceResult<AirspyDevice> open(AirspyLibraryPtr lib, std::uint64_t serial);

  AirspyDevice(AirspyDevice&& o) noexcept;
  AirspyDevice& operator=(AirspyDevice&& o) noexcept;
  AirspyDevice(const AirspyDevice&) = delete;
  AirspyDevice& operator=(const AirspyDevice&) = delete;
  ~AirspyDevice() { close(); }

  // Closes once (a failure is logged as a warning) and frees the serial; later calls do nothing.
  // The library's streaming ends with it: no callback runs after it returns.
  void close();

  const AirspyLibrary& library() const { return *lib_; }
  AirspyHandle* handle() const { return handle_; }
  std::uint64_t serial() const { return serial_; }
  bool is_open() const { return handle_ != nullptr; }

 private:
  AirspyDevice(AirspyLibraryPtr lib, std::uint64_t serial, AirspyHandle* handle)
      : lib_(std::move(lib)), serial_(serial), handle_(handle) {}

  AirspyLibraryPtr lib_;
  std::uint64_t serial_ = 0;
  AirspyHandle* handle_ = nullptr;
};

// The serials this process holds open, ascending.
std::vector<std::uint64_t> open_airspy_serials();

// The receivers the library reports (at most as many as it first counted) followed by those
// this process holds open, which the library leaves out. Failures: "Airspy 列挙: ...".
SourceResult<std::vector<std::uint64_t>> list_airspy_serials(const AirspyLibrary& lib);

}  // namespace zyr::sdr::airspy
