/*
 * Builds the complete replies of the remote calls. Each one writes compact JSON into a
 * json::Writer, takes the text, and wraps it with a status in a Reply. Successes go out as 200
 * through reply_json, refusals as 422 with their text as a JSON string, and console errors with
 * the error's own status and an {"error":...} object. The device, SoapySDR, server and radio-state
 * replies only choose which keys to write; their values come from the sdr and engine writers or
 * from the records they are given.
 */
#include "zyr-app-core/shapes/reply.hpp"

#include <utility>

namespace zyr::app_core::shapes {

namespace {

std::string json_string(std::string_view text) {
  std::string out;
  // Reserves room for the text plus its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  json::append_string(out, text);
  return out;
}

}  // namespace

Reply reply_json(std::string body) { return Reply{kOkStatus, std::move(body)}; }

// The body is the bare JSON string, so the text bad becomes "bad" with status 422.
Reply reply_refusal(std::string_view text) { return Reply{kRefusalStatus, json_string(text)}; }

// The literal null is already valid JSON, so no writer is needed.
Reply reply_null() { return Reply{kOkStatus, "null"}; }

Reply reply_unit(std::expected<void, std::string> outcome) {
  if (!outcome) return reply_refusal(outcome.error());
  return reply_null();
}

// Quotes the text the same way as a refusal, but with status 200.
Reply reply_text(std::string text) { return Reply{kOkStatus, json_string(text)}; }

Reply error_response(ApiError error) {
  json::Writer w(json::Style::compact);
  w.begin_object();
  w.key("error");
  w.string(error.message);
  w.end_object();
  // The status is taken from the error as given, not from kRefusalStatus.
  return Reply{error.status, w.take()};
}

std::string_view server_mode_tag(ServerMode mode) {
  // Any mode other than Headless writes "desktop".
  return mode == ServerMode::Headless ? "headless" : "desktop";
}

Reply write_server_info(std::string version, ServerMode mode, bool self_update) {
  json::Writer w(json::Style::compact);
  w.begin_object();
  w.key("version");
  w.string(version);
  w.key("mode");
  w.string(server_mode_tag(mode));
  w.key("selfUpdate");
  w.boolean(self_update);
  w.end_object();
  return reply_json(w.take());
}

Reply write_device_list(sdr::DeviceList list) {
  json::Writer w(json::Style::compact);
  sdr::write_json(w, list);
  return reply_json(w.take());
}

Reply reply_rtl_gains(std::expected<std::vector<float>, std::string> gains) {
  if (!gains) return reply_refusal(gains.error());
  json::Writer w(json::Style::compact);
  w.begin_array();
  // Each gain is written through the writer's 32-bit float form.
  for (float g : *gains) w.f32(g);
  w.end_array();
  return reply_json(w.take());
}

Reply write_soapy_status(SoapyStatus status) {
  json::Writer w(json::Style::compact);
  w.begin_object();
  w.key("state");
  w.string(status.state);
  // Only the states "loaded" and "error" add keys; any other state, such as "not_found", writes
  // the state alone.
  if (status.state == "loaded") {
    w.key("lib_version");
    w.string(status.lib_version);
    w.key("abi_version");
    w.string(status.abi_version);
    w.key("path");
    w.string(status.path);
  } else if (status.state == "error") {
    w.key("message");
    w.string(status.message);
  }
  w.end_object();
  return reply_json(w.take());
}

Reply reply_soapy_caps(std::expected<sdr::soapy::SoapyCapabilities, std::string> caps) {
  if (!caps) return reply_refusal(caps.error());
  json::Writer w(json::Style::compact);
  sdr::soapy::write_json(w, *caps);
  return reply_json(w.take());
}

void write_radio_state(json::Writer& w, const engine::RadioState& state) {
  w.begin_object();
  w.key("state");
  w.string(state.word());
  // A message is written only for the reconnecting and error states; every other state carries
  // just its word.
  if (state.is_reconnecting() || state.is_error()) {
    w.key("message");
    w.string(state.message());
  }
  w.end_object();
}

Reply write_radio_statuses(std::vector<RadioStateEntry> entries) {
  return reply_list(entries, [](json::Writer& w, const RadioStateEntry& e) {
    w.begin_object();
    w.key("radio_id");
    w.string(e.id);
    w.key("state");
    // The state object comes from write_radio_state, so each entry nests {"state":...} inside its
    // "state" key.
    write_radio_state(w, e.state);
    w.end_object();
  });
}

}  // namespace zyr::app_core::shapes
