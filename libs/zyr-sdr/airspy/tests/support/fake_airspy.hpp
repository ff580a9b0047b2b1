#pragma once
// The tests' handle on the fake Airspy library: the same loaded copy the binding uses (found by
// its absolute path), its script functions, and a temporary folder helper.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fake/fake_control.h"

namespace zyr::sdr::airspy::testing {

// The fake's absolute path and that of a copy built without airspy_is_streaming.
std::string fake_library_path();
std::string partial_library_path();

// The script functions of the fake, resolved once from its loaded copy.
struct FakeAirspy {
  decltype(&fake_airspy_reset) reset;
  decltype(&fake_airspy_set_devices) set_devices_raw;
  decltype(&fake_airspy_set_list_results) set_list_results;
  decltype(&fake_airspy_fail) fail;
  decltype(&fake_airspy_open_null) open_null;
  decltype(&fake_airspy_set_rates) set_rates_raw;
  decltype(&fake_airspy_set_error_name) set_error_name;
  decltype(&fake_airspy_call_count) call_count;
  decltype(&fake_airspy_call) call;
  decltype(&fake_airspy_clear_calls) clear_calls;
  decltype(&fake_airspy_push) push_raw;
  decltype(&fake_airspy_wait_delivered) wait_delivered;
  decltype(&fake_airspy_continuous) continuous;
  decltype(&fake_airspy_set_streaming) set_streaming;
  decltype(&fake_airspy_callbacks) callbacks;
  decltype(&fake_airspy_is_open) is_open;

  void set_devices(const std::vector<std::uint64_t>& serials) const { set_devices_raw(serials.data(), int(serials.size())); }
  void set_rates(const std::vector<std::uint32_t>& rates, int reported = -1) const {
    set_rates_raw(rates.data(), int(rates.size()), reported);
  }
  // Every call recorded so far.
  std::vector<std::string> calls() const;
  // Pushes samples whose I values are `first`, `first` + 1, ... and Q values 0.
  void push_ramp(std::uint64_t serial, int count, float first, int sample_type = 0, std::uint64_t dropped = 0) const;
};
const FakeAirspy& fake();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zyr::sdr::airspy::testing
