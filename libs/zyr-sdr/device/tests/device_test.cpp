/*
 * Tests enumerate_devices against a fake USB backend and fake Airspy and SoapySDR libraries, all
 * injected through DeviceListServices. The fixture gives each test its own backend, device cache
 * and log memory, and resets the fakes' shared state, so results and log counts do not leak
 * between tests. Tests cover each kind's entries and labels, duplicate marking, how one kind's
 * failure becomes an error line while the others still list, log deduplication, the one-line text,
 * and the JSON against a golden file.
 */
#include "zyr-sdr/device/device.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/usb/fake.hpp"
#include "support/fakes.hpp"

namespace zyr::sdr {
namespace {

using usb::fake::make_device;
constexpr std::string_view kTarget = "zyr_sdr::device";

SourceResult<airspy::AirspyLibraryPtr> airspy_absent() {
  // NotFound, together with airspy_env_set_ being false, is the case list_airspy keeps silent.
  return std::unexpected(SourceError(ErrorKind::NotFound, "libairspy を導入するか ZYR_AIRSPY_LIB で指定する: "));
}

fake_soapy::DeviceScript soapy_device(std::map<std::string, std::string> args) {
  fake_soapy::DeviceScript d;
  d.args = std::move(args);
  return d;
}

std::string read_golden(const char* name) {
  std::ifstream f(std::string(ZYR_DEVICE_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string pretty(const DeviceList& list) {
  json::Writer w(json::Style::pretty);
  write_json(w, list);
  return w.take();
}

// Each test lists on a fresh USB bus, with fresh bookkeeping and log memory; the vendor
// libraries are absent unless a test puts them in.
class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes live in shared libraries whose state outlives a single test, so it is reset first.
    testing::airspy_reset();
    testing::soapy_state().reset();
    services_.usb = &usb_;
    services_.airspy = airspy_absent;
    // Reads the member at call time, so a test can flip airspy_env_set_ between listings.
    services_.airspy_env_set = [this] { return airspy_env_set_; };
    services_.soapy = &soapy_absent_;
    services_.soapy_cache = &cache_;
    services_.log = &log_;
  }
  void with_airspy() {
    services_.airspy = [] { return SourceResult<airspy::AirspyLibraryPtr>(testing::airspy_library()); };
  }
  void with_soapy(std::vector<fake_soapy::DeviceScript> devices) {
    auto& st = testing::soapy_state();
    {
      std::lock_guard lock(st.mu);
      // Written under st.mu, the lock that guards the fake's state.
      st.devices = std::move(devices);
    }
    // Switches from the absent load to the fake library, which is loaded once per process.
    services_.soapy = &testing::soapy_load();
  }
  DeviceList list() { return enumerate_devices(services_); }

  usb::fake::FakeBackend usb_;
  soapy::SoapyLoad soapy_absent_ = soapy::SoapyNotFound{};
  soapy::SoapyDeviceCache cache_;
  DeviceListLog log_;
  bool airspy_env_set_ = false;
  DeviceListServices services_;
};

TEST_F(DeviceListTest, NothingAttachedIsLoggedOnce) {
  log::CaptureScope capture;
  EXPECT_EQ(list(), DeviceList{});
  std::vector<std::thread> others;
  // Five listings in all, four of them concurrent, produce one identical text, and DeviceListLog
  // logs it once.
  for (int i = 0; i < 4; ++i) others.emplace_back([this] { EXPECT_EQ(list(), DeviceList{}); });
  for (auto& t : others) t.join();
  EXPECT_EQ(capture.sink().count_at(log::Level::Info, "デバイス: なし", kTarget), 1u);
  // No other record, of any level, is written.
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

TEST_F(DeviceListTest, RtlSdrDongles) {
  usb_.add_device(make_device(0x0bda, 0x2838, "Realtek", "RTL2838UHIDIR", "00000001"));
  // A missing product string and an empty one both take the default name.
  usb_.add_device(make_device(0x0bda, 0x2838, "Realtek", std::nullopt, "00000002"));
  usb_.add_device(make_device(0x0bda, 0x2838, "Realtek", "", "00000003"));
  // No serial string gives an empty serial and "serial=" in the label.
  usb_.add_device(make_device(0x0bda, 0x2832, "Realtek", "Blog V4", std::nullopt));
  // Unknown ids are skipped, so this device yields no entry even though its serial repeats the
  // first one.
  usb_.add_device(make_device(0x1234, 0x5678, "Other", "Keyboard", "00000001"));  // not a dongle
  usb_.add_device(make_device(0x0bda, 0x2838, "Realtek", "Second", "00000001"));
  const auto l = list();
  ASSERT_EQ(l.devices.size(), 5u);
  const std::pair<const char*, const char*> want[] = {
      {"00000001", "RTL2838UHIDIR (serial=00000001) (native)"},
      {"00000002", "RTL-SDR (serial=00000002) (native)"},
      {"00000003", "RTL-SDR (serial=00000003) (native)"},
      {"", "Blog V4 (serial=) (native)"},
      {"00000001", "Second (serial=00000001) (native)"},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(l.devices[i].driver, DeviceDriver::Rtlsdr);
    EXPECT_EQ(l.devices[i].serial, want[i].first);
    EXPECT_EQ(l.devices[i].label, want[i].second);
    EXPECT_FALSE(l.devices[i].soapy_driver);
    EXPECT_TRUE(l.devices[i].args.empty());
  }
  // The two dongles sharing a serial are both marked.
  EXPECT_FALSE(l.devices[0].unique);
  // Entry 1 has a serial of its own, so it stays unique.
  EXPECT_TRUE(l.devices[1].unique);
  EXPECT_FALSE(l.devices[4].unique);
}

TEST_F(DeviceListTest, HackRfBoards) {
  usb_.add_device(make_device(0x1d50, 0x6089, "Great Scott Gadgets", std::nullopt, "000000000000000057B068DC2A3C4B5F"));
  // The serial text with surrounding spaces still parses, and is stored zero-padded to 32
  // lowercase digits.
  usb_.add_device(make_device(0x1d50, 0x604b, "GSG", "", " 1234 "));
  // The unparseable serial leaves the serial empty; with no product string, the name comes from
  // hackrf_board_name.
  usb_.add_device(make_device(0x1d50, 0xcc15, "Munich", std::nullopt, "not hex"));
  usb_.add_device(make_device(0x1d50, 0x6088, "GSG", "Other board", "1"));  // unsupported
  const auto l = list();
  ASSERT_EQ(l.devices.size(), 3u);
  EXPECT_EQ(l.devices[0].driver, DeviceDriver::Hackrf);
  // The serial is stored in lowercase, and the label shows only its last 8 characters.
  EXPECT_EQ(l.devices[0].serial, "000000000000000057b068dc2a3c4b5f");
  EXPECT_EQ(l.devices[0].label, "HackRF One / HackRF Pro (serial=2a3c4b5f) (native)");
  EXPECT_EQ(l.devices[1].serial, "00000000000000000000000000001234");
  EXPECT_EQ(l.devices[1].label, " (serial=00001234) (native)");  // an empty product string is kept
  EXPECT_EQ(l.devices[2].serial, "");
  EXPECT_EQ(l.devices[2].label, "rad1o (serial=) (native)");
}

TEST_F(DeviceListTest, AirspyReceiversIncludingOnesHeldOpen) {
  with_airspy();
  // The duplicate 0x10 and the unsorted order exercise list_airspy's sort and dedup.
  testing::airspy_set_devices({0x30, 0x10, 0x20, 0x10});
  // Holding one receiver open must not hide it from the listing.
  auto held = airspy::AirspyDevice::open(testing::airspy_library(), 0x20);
  ASSERT_TRUE(held) << held.error().message;
  const auto l = list();
  ASSERT_EQ(l.devices.size(), 3u);
  const char* serials[] = {"0000000000000010", "0000000000000020", "0000000000000030"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l.devices[i].driver, DeviceDriver::Airspy);
    EXPECT_EQ(l.devices[i].serial, serials[i]);
    EXPECT_EQ(l.devices[i].label, std::string("Airspy R2 / Mini (serial=") + serials[i] + ") (native)");
    EXPECT_TRUE(l.devices[i].unique);
  }
  EXPECT_TRUE(l.errors.empty());
}

TEST_F(DeviceListTest, AirspyFailures) {
  // Missing and not asked for: silent.
  EXPECT_TRUE(list().errors.empty());

  // Named but missing: the loader's text.
  airspy_env_set_ = true;
  // With the flag set, even a NotFound result from the loader is reported, prefixed with the named
  // path.
  services_.airspy = [] {
    airspy::AirspySearch s;
    s.env_path = "/nonexistent/libairspy.so.0";
    return airspy::search_airspy_library(s);
  };
  auto l = list();
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_TRUE(l.errors[0].starts_with("airspy: ZYR_AIRSPY_LIB=/nonexistent/libairspy.so.0: ")) << l.errors[0];

  // Found but broken, even when not named.
  airspy_env_set_ = false;
  services_.airspy = [] {
    return SourceResult<airspy::AirspyLibraryPtr>(
        std::unexpected(SourceError(ErrorKind::Other, "libairspy を読み込めない（/x）: bad")));
  };
  l = list();
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_EQ(l.errors[0], "airspy: libairspy を読み込めない（/x）: bad");

  // Not named, and a file the system loader's search meets that is no library: listed, not
  // taken for a library that is not installed.
  {
    char tmpl[] = "/tmp/zyr-device-loader-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    constexpr const char* kName = "libzyr-device-airspy.so.0";
    std::ofstream(dir / kName) << "not a shared object";
    const char* old = std::getenv("LD_LIBRARY_PATH");
    // The previous value, or its absence, is saved so the environment can be put back exactly.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("LD_LIBRARY_PATH", ("/nonexistent:" + dir.string()).c_str(), 1);
    services_.airspy = [] {
      airspy::AirspySearch s = airspy::airspy_search_from_environment();
      // Clearing env_path and exe_dir leaves only the system search by name.
      s.env_path.reset();
      s.exe_dir.reset();
      s.system_name = kName;
      return airspy::search_airspy_library(s);
    };
    l = list();
    // The environment is restored and the directory removed before any ASSERT, which would
    // otherwise return from the test early.
    if (saved) {
      ::setenv("LD_LIBRARY_PATH", saved->c_str(), 1);
    } else {
      ::unsetenv("LD_LIBRARY_PATH");
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(l.errors.size(), 1u);
    const std::string head =
        std::string("airspy: libairspy を読み込めない（") + kName + "）: " + (dir / kName).string() + ": ";
    EXPECT_TRUE(l.errors[0].starts_with(head)) << l.errors[0];
    // The error also appears after "なし" in the one-line text, since no device was found.
    EXPECT_TRUE(describe_device_list(l).starts_with("デバイス: なし / 列挙の失敗: " + head)) << describe_device_list(l);

    // The same search with nothing of that name anywhere stays silent.
    ::setenv("LD_LIBRARY_PATH", "/nonexistent", 1);
    l = list();
    if (saved) {
      ::setenv("LD_LIBRARY_PATH", saved->c_str(), 1);
    } else {
      ::unsetenv("LD_LIBRARY_PATH");
    }
    EXPECT_TRUE(l.errors.empty()) << l.errors[0];
  }

  with_airspy();
  // Makes the fake's list call return -1000, which shows up in the error text.
  testing::airspy_fail("airspy_list_devices", -1000);
  l = list();
  EXPECT_EQ(l.errors, std::vector<std::string>{"airspy: Airspy 列挙: other failure (-1000)"});
}

TEST_F(DeviceListTest, SoapyDevices) {
  // Of the five scripts, the one with the "null" driver is absent from the result, and the last
  // one repeats the first one's driver and serial.
  with_soapy({
      soapy_device({{"driver", "rtlsdr"}, {"serial", "00000001"}, {"label", ""}}),
      soapy_device({{"driver", "null"}, {"label", "placeholder"}}),
      soapy_device({{"driver", "hackrf"}, {"label", "HackRF One #0 57b0"}, {"serial", "57b0"}}),
      soapy_device({{"label", "no driver"}}),
      soapy_device({{"driver", "rtlsdr"}, {"serial", "00000001"}, {"label", "again"}}),
  });
  const auto l = list();
  ASSERT_TRUE(l.errors.empty()) << l.errors[0];
  ASSERT_EQ(l.devices.size(), 4u);
  // The first script's empty label falls back to its driver name.
  EXPECT_EQ(l.devices[0].label, "rtlsdr (SoapySDR)");
  EXPECT_EQ(l.devices[0].soapy_driver, "rtlsdr");
  EXPECT_EQ(l.devices[0].serial, "00000001");
  EXPECT_FALSE(l.devices[0].unique);  // same driver and serial as the last one
  EXPECT_EQ(l.devices[1].label, "HackRF One #0 57b0 (SoapySDR)");
  EXPECT_TRUE(l.devices[1].unique);
  // A script without a driver is still listed, with an empty soapy_driver and an empty serial.
  EXPECT_EQ(l.devices[2].soapy_driver, "");
  EXPECT_EQ(l.devices[2].serial, "");
  EXPECT_EQ(l.devices[2].label, "no driver (SoapySDR)");
  // Entry 3 pairs with entry 0, so both are non-unique.
  EXPECT_FALSE(l.devices[3].unique);
  EXPECT_EQ(l.devices[3].args, (std::map<std::string, std::string>{
                                   {"driver", "rtlsdr"}, {"label", "again"}, {"serial", "00000001"}}));
  // The listing is what the SoapySDR source looks devices up in afterwards.
  EXPECT_EQ(cache_.devices().size(), 4u);
  EXPECT_TRUE(cache_.find("hackrf", "serial=57b0"));
}

TEST_F(DeviceListTest, SoapyFailures) {
  // A failed load is reported with its message after the "soapy: " prefix.
  soapy_absent_ = soapy::SoapyLoadFailed{"ZYR_SOAPY_LIB はフルパスで指定する（今の値: x）"};
  EXPECT_EQ(list().errors, std::vector<std::string>{"soapy: ZYR_SOAPY_LIB はフルパスで指定する（今の値: x）"});

  with_soapy({soapy_device({{"driver", "rtlsdr"}})});
  {
    auto& st = testing::soapy_state();
    std::lock_guard lock(st.mu);
    // Loading succeeds but enumeration fails, so no SoapySDR entries are listed.
    st.enumerate_failure = "no USB";
  }
  const auto l = list();
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_TRUE(l.errors[0].starts_with("soapy: ")) << l.errors[0];
  EXPECT_TRUE(l.devices.empty());
}

TEST_F(DeviceListTest, OneKindFailingKeepsTheOthersAndWarns) {
  // One USB listing failure reaches both RTL-SDR and HackRF, since they use the same backend,
  // while Airspy still lists.
  usb_.fail_listing(usb::make_error(usb::ErrorCode::Access));
  with_airspy();
  testing::airspy_set_devices({0xab});
  log::CaptureScope capture;
  const auto l = list();
  ASSERT_EQ(l.devices.size(), 1u);
  const std::string access(usb::error_text(usb::ErrorCode::Access));
  ASSERT_EQ(l.errors.size(), 2u);
  // The errors keep the kind order: rtlsdr before hackrf.
  EXPECT_TRUE(l.errors[0].starts_with("rtlsdr: ")) << l.errors[0];
  EXPECT_NE(l.errors[0].find(access), std::string::npos) << l.errors[0];
  EXPECT_EQ(l.errors[1], "hackrf: USB error: " + access);
  const std::string line = "デバイス: Airspy R2 / Mini (serial=00000000000000ab) (native) / 列挙の失敗: " + l.errors[0] +
                           " / " + l.errors[1];
  EXPECT_EQ(describe_device_list(l), line);
  // With errors present, the line is logged at Warn.
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn, line, kTarget), 1u);

  // A changed list is logged again.
  testing::airspy_set_devices({});
  // The Airspy entry is gone, so the text changes and is logged again, while the errors stay the
  // same.
  list();
  EXPECT_EQ(capture.sink().count_containing("デバイス: なし / 列挙の失敗: "), 1u);
}

TEST(DescribeDeviceListTest, Forms) {
  DeviceList l;
  EXPECT_EQ(describe_device_list(l), "デバイス: なし");
  l.errors = {"a: x", "b: y"};
  EXPECT_EQ(describe_device_list(l), "デバイス: なし / 列挙の失敗: a: x / b: y");
  // Aggregate order: driver, serial, label, unique, soapy_driver, args.
  l.devices.push_back(DeviceEntry{DeviceDriver::Rtlsdr, "1", "A", true, std::nullopt, {}});
  l.devices.push_back(DeviceEntry{DeviceDriver::Rtlsdr, "2", "B", true, std::nullopt, {}});
  l.errors.clear();
  EXPECT_EQ(describe_device_list(l), "デバイス: A, B");
}

TEST_F(DeviceListTest, ReplyJson) {
  usb_.add_device(make_device(0x0bda, 0x2838, "Realtek", "RTL2838UHIDIR", "00000001"));
  usb_.add_device(make_device(0x1d50, 0x6089, "GSG", "HackRF One", "0000000000000000457863dc2b3c4b5f"));
  with_airspy();
  testing::airspy_set_devices({0x1234});
  with_soapy({soapy_device({{"driver", "sdrplay"}, {"label", "RSP1A \"1\""}, {"serial", "1d2f"}})});
  airspy_env_set_ = true;
  auto l = list();
  // The golden file covers all four kinds plus an error line.
  l.errors.push_back("soapy: 例");  // an error beside the devices, as a failing kind gives
  EXPECT_EQ(pretty(l), read_golden("device_list.json"));

  // The default Writer produces compact text with no spaces.
  json::Writer compact;
  write_json(compact, DeviceList{});
  EXPECT_EQ(compact.text(), R"({"devices":[],"errors":[]})");
}

}  // namespace
}  // namespace zyr::sdr
