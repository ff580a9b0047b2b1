/*
 * Pins the exact body, status and content type of each JSON reply the shapes layer builds, all
 * checked through expect_reply. A success reply is 200. A std::unexpected text becomes a 422 whose
 * body is that text as a JSON string, and an ApiError keeps its own status, with the message under
 * an error key. The cases fix member order, string escaping and float forms: 32-bit shortest
 * digits, a trailing .0 on whole numbers, and null for NaN and infinity. They also fix which
 * optional members appear in each state.
 */
#include "zyr-app-core/shapes/reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/expect_reply.hpp"

namespace zyr::app_core::shapes {
namespace {

using testing::expect_reply;

// reply_null and a successful reply_unit both give the JSON null literal.
TEST(ReplyFrame, NullUnitTextAndErrors) {
  expect_reply(reply_null(), 200, "null");
  expect_reply(reply_unit({}), 200, "null");
  expect_reply(reply_unit(std::unexpected(std::string("無線機 r1 が無い"))), 422, R"("無線機 r1 が無い")");
  expect_reply(reply_text("1.2.3"), 200, R"("1.2.3")");
  expect_reply(error_response(argument_error("missing field `radioId`")), 400,
               R"({"error":"引数が合いません: missing field `radioId`"})");
  expect_reply(error_response(ApiError{500, "処理が中断しました"}), 500, R"({"error":"処理が中断しました"})");
}

TEST(ReplyFrame, StringsEscapeOnlyWhatJsonNeeds) {
  // Quote, backslash, the short control escapes, \u00xx for the rest; solidus, DEL and
  // Japanese text unchanged.
  const std::string text = "a\"b\\c\nd\x1b\b\f\r\t/\x7f受信";
  // The expected body is a C++ literal, so each JSON backslash is doubled here. The \x7f byte and
  // the Japanese bytes appear raw in it, because the writer leaves them unescaped.
  expect_reply(reply_refusal(text), 422, "\"a\\\"b\\\\c\\nd\\u001b\\b\\f\\r\\t/\x7f受信\"");
}

// Members come out in the fixed order version, mode, selfUpdate rather than sorted by key, and the
// mode enum is written in lower case.
TEST(ServerInfoReply, MembersInOrder) {
  expect_reply(write_server_info("0.9.1", ServerMode::Headless, true), 200,
               R"({"version":"0.9.1","mode":"headless","selfUpdate":true})");
  expect_reply(write_server_info("0.9.1", ServerMode::Desktop, false), 200,
               R"({"version":"0.9.1","mode":"desktop","selfUpdate":false})");
}

// An empty list still writes both arrays. Duplicate entries are kept as given, a missing
// soapy_driver is written as null, and the args object comes out in ascending key order (driver
// before serial) whatever order the pairs were added in.
TEST(DeviceListReply, EmptyAndMixedListings) {
  expect_reply(write_device_list({}), 200, R"({"devices":[],"errors":[]})");

  sdr::DeviceList list;
  list.devices.push_back({sdr::DeviceDriver::Rtlsdr, "0001", "RTL 0001", false, std::nullopt, {}});
  list.devices.push_back({sdr::DeviceDriver::Rtlsdr, "0001", "RTL 0001", false, std::nullopt, {}});
  list.devices.push_back({sdr::DeviceDriver::Rtlsdr, "0002", "RTL 0002", true, std::nullopt, {}});
  list.devices.push_back({sdr::DeviceDriver::Soapy, "S9", "Soapy S9", true, "lime",
                          {{"serial", "S9"}, {"driver", "lime"}}});
  list.errors = {"HackRF: 開けない"};
  expect_reply(write_device_list(std::move(list)), 200,
               R"({"devices":[)"
               R"({"driver":"rtlsdr","serial":"0001","label":"RTL 0001","unique":false,"soapy_driver":null,"args":{}},)"
               R"({"driver":"rtlsdr","serial":"0001","label":"RTL 0001","unique":false,"soapy_driver":null,"args":{}},)"
               R"({"driver":"rtlsdr","serial":"0002","label":"RTL 0002","unique":true,"soapy_driver":null,"args":{}},)"
               R"({"driver":"soapy","serial":"S9","label":"Soapy S9","unique":true,"soapy_driver":"lime",)"
               R"("args":{"driver":"lime","serial":"S9"}}],"errors":["HackRF: 開けない"]})");
}

TEST(RtlGainsReply, StepsKeepTheir32BitDigits) {
  // A gain table in tenths of a dB, divided as 32-bit floats.
  std::vector<float> steps;
  // Dividing in float gives values such as 0.9f, which is not exactly 0.9. The writer must print
  // the shortest digits of the 32-bit value, 0.9, instead of the longer digits the same value
  // shows once widened to double.
  for (int tenths : {0, 9, 14, 27, 496}) steps.push_back(static_cast<float>(tenths) / 10.0f);
  expect_reply(reply_rtl_gains(steps), 200, "[0.0,0.9,1.4,2.7,49.6]");
  expect_reply(reply_rtl_gains(std::vector<float>{}), 200, "[]");
  // A non-finite step is written as null, since JSON has no NaN.
  expect_reply(reply_rtl_gains(std::vector<float>{std::numeric_limits<float>::quiet_NaN()}), 200, "[null]");
  expect_reply(reply_rtl_gains(std::unexpected(std::string("デバイスを開けない"))), 422, R"("デバイスを開けない")");
}

// state is a plain string, and each optional member is written only when set, so not_found carries
// state alone.
TEST(SoapyStatusReply, EachStateCarriesItsOwnMembers) {
  SoapyStatus not_found;
  not_found.state = "not_found";
  expect_reply(write_soapy_status(not_found), 200, R"({"state":"not_found"})");

  SoapyStatus loaded;
  loaded.state = "loaded";
  loaded.lib_version = "0.8.1";
  loaded.abi_version = "0.8-3";
  loaded.path = "/usr/lib/libSoapySDR.so.0.8";
  expect_reply(write_soapy_status(loaded), 200,
               R"({"state":"loaded","lib_version":"0.8.1","abi_version":"0.8-3","path":"/usr/lib/libSoapySDR.so.0.8"})");

  SoapyStatus error;
  error.state = "error";
  error.message = "undefined symbol";
  expect_reply(write_soapy_status(error), 200, R"({"state":"error","message":"undefined symbol"})");
}

// An infinite step_db becomes null and 1e16 takes the exponent form 1e+16, while 2000000.0 and
// 20000000.0 stay in fixed form with a .0 suffix. A rate range is written as a two-element array.
TEST(SoapyCapsReply, GainsRangesAndFloatForms) {
  sdr::soapy::SoapyCapabilities empty;
  expect_reply(reply_soapy_caps(empty), 200, R"({"gains":[],"has_agc":false,"rate_ranges":[],"bias_t":false})");

  sdr::soapy::SoapyCapabilities caps;
  caps.gains.push_back({"LNA", 0.0, 30.0, 1.5});
  caps.gains.push_back({"VGA", -12.0, 1e16, std::numeric_limits<double>::infinity()});
  caps.has_agc = true;
  caps.rate_ranges.push_back({2000000.0, 20000000.0});
  caps.bias_t = true;
  expect_reply(reply_soapy_caps(caps), 200,
               R"({"gains":[{"name":"LNA","min_db":0.0,"max_db":30.0,"step_db":1.5},)"
               R"({"name":"VGA","min_db":-12.0,"max_db":1e+16,"step_db":null}],"has_agc":true,)"
               R"("rate_ranges":[[2000000.0,20000000.0]],"bias_t":true})");
  expect_reply(reply_soapy_caps(std::unexpected(std::string("見つからない"))), 422, R"("見つからない")");
}

// Entries keep their given order rather than being sorted by radio_id, so r10 comes before r2. A
// state with a message nests that message beside state, with its quote and newline escaped.
TEST(RadioStatesReply, NestedStateObjects) {
  expect_reply(write_radio_statuses({}), 200, "[]");
  std::vector<RadioStateEntry> entries{
      {"r10", engine::RadioState::reconnecting("再接続中 \"x\"\n")},
      {"r2", engine::RadioState::running()},
      {"r3", engine::RadioState::idle()},
      {"r4", engine::RadioState::opening()},
      {"r5", engine::RadioState::error("開けない")},
  };
  expect_reply(write_radio_statuses(std::move(entries)), 200,
               R"([{"radio_id":"r10","state":{"state":"reconnecting","message":"再接続中 \"x\"\n"}},)"
               R"({"radio_id":"r2","state":{"state":"running"}},)"
               R"({"radio_id":"r3","state":{"state":"idle"}},)"
               R"({"radio_id":"r4","state":{"state":"opening"}},)"
               R"({"radio_id":"r5","state":{"state":"error","message":"開けない"}}])");
}

}  // namespace
}  // namespace zyr::app_core::shapes
