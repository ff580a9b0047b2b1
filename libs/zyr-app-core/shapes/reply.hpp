#pragma once
// The reply frame of the remote calls (status, content type, body built whole in memory) and
// the replies of the device, radio-state and server queries.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.hpp"
#include "zyr-app-core/shapes/read.hpp"
#include "zyr-engine/engine.hpp"
#include "zyr-engine/events.hpp"
#include "zyr-sdr/device/device.hpp"
#include "zyr-sdr/soapy/ffi.hpp"
#include "zyr-sdr/soapy/mod.hpp"

namespace zyr::app_core::shapes {

inline constexpr std::string_view kJsonContentType = "application/json";

// One complete answer: the body is compact JSON, the content type always "application/json".
struct Reply {
  std::uint16_t status = kOkStatus;
  std::string body;
  std::string_view content_type = kJsonContentType;
  bool operator==(const Reply&) const = default;
};

// ---- the frame -----------------------------------------------------------------------------

// 200 with a body already written as compact JSON.
Reply reply_json(std::string body);
// 422 with the refusal text as a JSON string.
Reply reply_refusal(std::string_view text);
// 200 with null: an operation without a result.
Reply reply_null();
// 200 with null, or 422 with the refusal text.
Reply reply_unit(std::expected<void, std::string> outcome);
// 200 with the text as a JSON string; the dispatcher sets 422 where the text is a refusal.
Reply reply_text(std::string text);
// The error answer of the console: its status and {"error": message}.
Reply error_response(ApiError error);

// A list written element by element with `write(w, element)`, as one 200 reply.
template <class T, class F>
Reply reply_list(const std::vector<T>& list, F&& write) {
  json::Writer w(json::Style::compact);
  w.begin_array();
  for (const T& e : list) write(w, e);
  w.end_array();
  return reply_json(w.take());
}

// ---- server information --------------------------------------------------------------------

// How the web console runs: inside the desktop application, or in a host without its window.
enum class ServerMode { Desktop, Headless };
// "desktop", "headless".
std::string_view server_mode_tag(ServerMode mode);

// {"version","mode","selfUpdate"}
Reply write_server_info(std::string version, ServerMode mode, bool self_update);

// ---- devices -------------------------------------------------------------------------------

// {"devices":[{"driver","serial","label","unique","soapy_driver","args"}...],"errors":[...]}
Reply write_device_list(sdr::DeviceList list);
// The tuner's gain steps in dB, each with the digits of its 32-bit value, or 422.
Reply reply_rtl_gains(std::expected<std::vector<float>, std::string> gains);

// What became of loading the SoapySDR library: state "not_found", "loaded" or "error".
using SoapyStatus = sdr::soapy::SoapyLoadStatus;
// {"state":"not_found"} | {"state":"loaded","lib_version","abi_version","path"} |
// {"state":"error","message"}
Reply write_soapy_status(SoapyStatus status);
// {"gains":[{"name","min_db","max_db","step_db"}...],"has_agc","rate_ranges":[[min,max]...],
// "bias_t"}, or 422.
Reply reply_soapy_caps(std::expected<sdr::soapy::SoapyCapabilities, std::string> caps);

// ---- radios --------------------------------------------------------------------------------

// One radio and its state, as the states query lists them (sorted by radio id).
using RadioStateEntry = engine::RadioStateItem;

// The state object: {"state":"idle"} ... {"state":"error","message":"..."}.
void write_radio_state(json::Writer& w, const engine::RadioState& state);
// [{"radio_id","state":{"state",("message")}}...]
Reply write_radio_statuses(std::vector<RadioStateEntry> entries);

}  // namespace zyr::app_core::shapes
