// The receiver queries over fake input-layer calls: the listing of two dongles that share a
// serial, failed tasks, and the answers of the gain and capability queries.
#include <gtest/gtest.h>

#include <stdexcept>

#include "task_commands_support.hpp"
#include "platform/usb/fake.hpp"

namespace zyr::app::commands::task_test {
namespace {

// Runs the receiver commands over fake inputs: fake_queries builds a ReceiverQueries whose
// enumerate, rtl_gains and soapy_caps read one shared FakeInputs, so a test can add USB devices or
// set fail after the fixture is built, and the next command sees the change. enumerate runs the
// real device enumeration over a fake USB backend, with airspy and Soapy both absent. rtl_gains
// knows only serial 00000001. soapy_caps refuses the driver busy and sets agc from the args. With
// fail set, the first two throw, and the tests read that back as a failed task.
struct FakeInputs {
  usb::fake::FakeBackend usb;
  // Soapy starts as not found, so the enumeration lists only the USB devices.
  sdr::soapy::SoapyLoad soapy_absent = sdr::soapy::SoapyNotFound{};
  sdr::soapy::SoapyDeviceCache cache;
  sdr::DeviceListLog log;
  // When true, enumerate and rtl_gains throw; soapy_caps ignores it.
  bool fail = false;
};

ReceiverQueries fake_queries(std::shared_ptr<FakeInputs> in) {
  ReceiverQueries q;
  // Each lambda captures the shared pointer, so the inputs stay alive as long as the queries do,
  // and stay visible to the test through in_.
  q.enumerate = [in] {
    if (in->fail) throw std::runtime_error("USB が消えた");
    sdr::DeviceListServices s;
    s.usb = &in->usb;
    s.airspy = []() -> sdr::SourceResult<sdr::airspy::AirspyLibraryPtr> {
      return std::unexpected(sdr::SourceError(sdr::ErrorKind::NotFound, "airspy なし"));
    };
    s.airspy_env_set = [] { return false; };
    s.soapy = &in->soapy_absent;
    s.soapy_cache = &in->cache;
    s.log = &in->log;
    return sdr::enumerate_devices(s);
  };
  q.rtl_gains = [in](const std::string& serial) -> sdr::SourceResult<std::vector<float>> {
    if (in->fail) throw std::runtime_error("壊れた");
    if (serial != "00000001") return std::unexpected(sdr::SourceError(sdr::ErrorKind::NotFound, "見つからない: " + serial));
    return std::vector<float>{0.0f, 0.9f, 49.6f};
  };
  q.soapy_caps = [in](const std::string& driver, const std::string&, const std::map<std::string, std::string>& args)
      -> sdr::SourceResult<sdr::soapy::SoapyCapabilities> {
    if (driver == "busy") return std::unexpected(sdr::SourceError(sdr::ErrorKind::Other, "このデバイスは使用中で、能力をまだ読めていない"));
    sdr::soapy::SoapyCapabilities caps;
    // has_agc follows only the presence of the agc key, not its value.
    caps.has_agc = args.count("agc") != 0;
    return caps;
  };
  return q;
}

class ReceiverCommands : public CommandTest {
 protected:
  // The default argument makes one FakeInputs per test, shared by the queries and in_; empty
  // engine hooks are passed.
  explicit ReceiverCommands(std::shared_ptr<FakeInputs> in = std::make_shared<FakeInputs>())
      : CommandTest({}, fake_queries(in)), in_(std::move(in)) {}
  std::shared_ptr<FakeInputs> in_;
};

TEST_F(ReceiverCommands, DonglesSharingASerialAreBothNotUnique) {
  // With no device added, the listing is empty and has no errors.
  EXPECT_EQ(call("list_devices").value, json::parse(R"({"devices":[],"errors":[]})"));
  in_->usb.add_device(usb::fake::make_device(0x0bda, 0x2838, "Realtek", "RTL2838UHIDIR", "00000001"));
  in_->usb.add_device(usb::fake::make_device(0x0bda, 0x2838, "Realtek", "Second", "00000001"));
  // An unknown argument is ignored.
  auto listed = call("list_devices", {{"ignored", 1}});
  ASSERT_TRUE(listed.ok);
  // Both entries are unique false because they share serial 00000001, and each label keeps its own
  // product name.
  EXPECT_EQ(listed.value, json::parse(R"j({"devices":[{"driver":"rtlsdr","serial":"00000001","label":"RTL2838UHIDIR (serial=00000001) (native)",)j"
            R"j("unique":false,"soapy_driver":null,"args":{}},)j"
            R"j({"driver":"rtlsdr","serial":"00000001","label":"Second (serial=00000001) (native)",)j"
            R"j("unique":false,"soapy_driver":null,"args":{}}],"errors":[]})j"));
}

TEST_F(ReceiverCommands, FailedTasksKeepTheListingsShapeAndNameTheTask) {
  in_->fail = true;
  log::CaptureScope capture;
  auto listed = call("list_devices");
  ASSERT_TRUE(listed.ok);
  // A thrown enumerate still answers ok in the devices/errors shape, with the exception's message
  // wrapped in the one error.
  EXPECT_EQ(listed.value["devices"], json::array());
  ASSERT_EQ(listed.value["errors"].size(), 1u);
  const std::string error = listed.value["errors"][0];
  EXPECT_TRUE(error.starts_with("列挙が中断しました: task ")) << error;
  EXPECT_TRUE(error.ends_with(" panicked with message USB が消えた")) << error;
  EXPECT_EQ(count_starting(capture, log::Level::Error, "列挙が中断しました: ", "zyr_app::commands"), 1u);
  // rtl_gains answers a failed task as a refused call, not as a listing.
  auto gains = call("rtl_gains", {{"serial", "00000001"}});
  EXPECT_FALSE(gains.ok);
  EXPECT_TRUE(gains.value.get<std::string>().starts_with("task ")) << gains.value;
  EXPECT_TRUE(gains.value.get<std::string>().ends_with(" panicked with message 壊れた")) << gains.value;
}

TEST_F(ReceiverCommands, GainStepsAndCapabilities) {
  EXPECT_EQ(call("rtl_gains", {{"serial", "00000001"}}).value, json::parse("[0.0,0.9,49.6]"));
  auto absent = call("rtl_gains", {{"serial", "00000009"}});
  EXPECT_FALSE(absent.ok);
  EXPECT_EQ(absent.value, "見つからない: 00000009");
  // A missing serial fails to decode before the query runs.
  EXPECT_EQ(call("rtl_gains").value, "invalid args `serial` for command `rtl_gains`: command rtl_gains missing required key serial");
  auto caps = call("soapy_caps", {{"driver", "rtlsdr"}, {"serial", ""}, {"args", {{"agc", "1"}}}});
  // The fields that the fake leaves at their defaults come back empty or false.
  EXPECT_EQ(caps.value, json::parse(R"({"gains":[],"has_agc":true,"rate_ranges":[],"bias_t":false})"));
  EXPECT_EQ(call("soapy_caps", {{"driver", "busy"}, {"serial", ""}, {"args", json::object()}}).value,
            "このデバイスは使用中で、能力をまだ読めていない");
  // An args value that is not a string fails to decode.
  auto bad = call("soapy_caps", {{"driver", "rtlsdr"}, {"serial", ""}, {"args", {{"n", 1}}}});
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `args` for command `soapy_caps`: ")) << bad.value;
}

}  // namespace
}  // namespace zyr::app::commands::task_test
