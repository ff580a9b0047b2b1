/*
 * Tests the SoapySDR wrapper against fake shared libraries. It covers the loader, which picks an
 * override path or a default name and checks the ABI, as well as enumeration and labelling, and
 * the SoapyDevice calls, errors and stream lifecycle. FakeSoapyTest gives each test a fake state,
 * reached through fake(). That state records the calls the wrapper makes, with their direction,
 * channel and text, and holds per-operation failure texts a test can inject. alt() reads the
 * second fake's state, so a test can prove the default candidate was never probed. Error messages
 * are compared exactly, so any change to the wrapper's message text must be mirrored here.
 */
#include "zyr-sdr/soapy/ffi.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/log/log.hpp"
#include "support/fake_soapy_control.hpp"

namespace zyr::sdr::soapy {
namespace {

using testing::fake_load;
using testing::fake_state;
using testing::FakeSoapyTest;

// A path under a directory that is not expected to exist, so the loader finds no file there,
// whether it is the override or the default name.
constexpr const char* kMissing = "/nonexistent-zyr/libSoapySDR.so.0.8";

// Unwraps the fixture's process-wide fake load. It throws instead of asserting, so a load that did
// not succeed turns into a test error even inside helpers and expressions.
std::shared_ptr<const SoapyLibrary> library() {
  const auto* l = std::get_if<SoapyLoaded>(&fake_load());
  if (!l) throw std::runtime_error("the fake did not load");
  return l->library;
}

// Gives a string in every case, so it can be streamed into assertion output and compared even when
// the load did not fail.
std::string failed_message(const SoapyLoad& load) {
  const auto* f = std::get_if<SoapyLoadFailed>(&load);
  return f ? f->message : std::string("(not failed)");
}

// ---- Loading -----------------------------------------------------------------------------

class LoaderTest : public FakeSoapyTest {
 protected:
  // State of the second fake, which plays the library found by the default name; a zero
  // getABIVersion count there means the default was never tried.
  fake_soapy::State& alt() { return fake_state(ZYR_FAKE_SOAPY_ALT_LIB); }
  // The override first, the second fake standing for the library the system search would find.
  static SoapyLoaderSettings with(std::optional<std::string> override_path,
                                  std::string default_name = ZYR_FAKE_SOAPY_ALT_LIB) {
    // Aggregate order is override first, then default name; defaulting the name to the second fake
    // keeps the default candidate loadable unless a test overrides it.
    return SoapyLoaderSettings{std::move(override_path), std::move(default_name)};
  }
};

// The override loads, so the default candidate must not be touched at all.
TEST_F(LoaderTest, LoadsTheOverrideAndReportsItsVersions) {
  const SoapyLoad load = load_soapy_library_from(with(ZYR_FAKE_SOAPY_LIB));
  const auto* l = std::get_if<SoapyLoaded>(&load);
  ASSERT_NE(l, nullptr) << failed_message(load);
  EXPECT_EQ(l->library->path(), ZYR_FAKE_SOAPY_LIB);
  EXPECT_EQ(l->library->abi_version(), "0.8");
  EXPECT_EQ(l->library->lib_version(), "0.8.1-fake");
  EXPECT_EQ(alt().count("getABIVersion"), 0u);

  // The status view flattens the load result into strings, with state "loaded" plus the path and
  // both versions.
  const SoapyLoadStatus s = soapy_load_status(load);
  EXPECT_EQ(s.state, "loaded");
  EXPECT_EQ(s.path, ZYR_FAKE_SOAPY_LIB);
  EXPECT_EQ(s.lib_version, "0.8.1-fake");
  EXPECT_EQ(s.abi_version, "0.8");
}

TEST_F(LoaderTest, MissingLibVersionIsEmpty) {
  // A fake with no library version must still load; the wrapper maps the absent value to an empty
  // string rather than failing.
  fake().lib_version.reset();
  const SoapyLoad load = load_soapy_library_from(with(ZYR_FAKE_SOAPY_LIB));
  ASSERT_TRUE(std::holds_alternative<SoapyLoaded>(load));
  EXPECT_EQ(std::get<SoapyLoaded>(load).library->lib_version(), "");
}

TEST_F(LoaderTest, WrongAbiEndsTheSearchWithoutTryingTheDefault) {
  struct Case {
    std::optional<std::string> abi;
    const char* text;
  };
  // Only the exact ABI "0.8" is accepted, so "0.7", a missing ABI (shown as empty in the text) and
  // the suffixed "0.8-3" all fail with "path: text".
  for (const Case& c :
       {Case{"0.7", "ABI が 0.7。対応しているのは 0.8 だけ"}, Case{std::nullopt, "ABI が 。対応しているのは 0.8 だけ"},
        Case{"0.8-3", "ABI が 0.8-3。対応しているのは 0.8 だけ"}}) {
    fake().abi = c.abi;
    const SoapyLoad load = load_soapy_library_from(with(ZYR_FAKE_SOAPY_LIB));
    EXPECT_EQ(failed_message(load), std::string(ZYR_FAKE_SOAPY_LIB) + ": " + c.text);
    // A wrong ABI ends the search, unlike an unloadable file, which lets a later candidate be
    // tried.
    EXPECT_EQ(alt().count("getABIVersion"), 0u) << "the default was tried";
    EXPECT_EQ(soapy_load_status(load).state, "error");
    EXPECT_EQ(soapy_load_status(load).message, failed_message(load));
  }
}

TEST_F(LoaderTest, OverrideMustBeAbsolute) {
  // A bare name, "./", a relative directory and "~" are all refused; "~" is not expanded, so it
  // counts as not absolute.
  for (const char* value : {"libSoapySDR.so", "./libSoapySDR.so", "lib/libSoapySDR.so.0.8", "~/libSoapySDR.so"}) {
    const SoapyLoad load = load_soapy_library_from(with(value));
    EXPECT_EQ(failed_message(load), std::string("ZYR_SOAPY_LIB はフルパスで指定する（今の値: ") + value + "）");
  }
  // The refusal happens before any candidate is opened, so neither fake sees a call.
  EXPECT_EQ(alt().count("getABIVersion"), 0u) << "no file may be tried";
  EXPECT_EQ(fake().count("getABIVersion"), 0u);
}

// A missing override file is only a warning; the loader goes on to the default name and loads the
// second fake.
TEST_F(LoaderTest, MissingOverrideWarnsAndFallsBackToTheDefault) {
  log::CaptureScope capture;
  const SoapyLoad load = load_soapy_library_from(with(kMissing));
  ASSERT_TRUE(std::holds_alternative<SoapyLoaded>(load)) << failed_message(load);
  EXPECT_EQ(std::get<SoapyLoaded>(load).library->path(), ZYR_FAKE_SOAPY_ALT_LIB);
  // Exactly one warning with this text at kFfiTarget, so the fallback is neither silent nor logged
  // twice.
  EXPECT_EQ(capture.sink().count_at(
                log::Level::Warn,
                std::string("SoapySDR: ZYR_SOAPY_LIB の指すファイルが無い（") + kMissing + "）。既定の場所を探す",
                kFfiTarget),
            1u);
}

// SoapyNotFound needs both candidates absent and no failure recorded; the second case has no
// override and a soname the dynamic loader cannot resolve.
TEST_F(LoaderTest, NothingLoadableAndNothingRecordedIsNotFound) {
  EXPECT_TRUE(std::holds_alternative<SoapyNotFound>(load_soapy_library_from(with(kMissing, kMissing))));
  EXPECT_TRUE(std::holds_alternative<SoapyNotFound>(
      load_soapy_library_from(with(std::nullopt, "libzyr-no-such-soapy.so.0.8"))));
  EXPECT_EQ(soapy_load_status(SoapyNotFound{}).state, "not_found");
}

TEST_F(LoaderTest, ExistingFileThatCannotLoadIsRecorded) {
  // The pid in the name keeps parallel test processes from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("zyr-soapy-broken-" + std::to_string(::getpid()) + ".so");
  std::ofstream(path) << "not a shared object";
  // With the default set to kMissing, the recorded failure of the existing file is what the search
  // returns.
  const SoapyLoad load = load_soapy_library_from(with(path.string(), kMissing));
  // The file is removed before asserting, so a failed expectation does not leave it behind.
  std::filesystem::remove(path);
  const std::string msg = failed_message(load);
  // rfind(..., 0) == 0 is a prefix check, because the dlopen error text that follows varies by
  // platform.
  EXPECT_EQ(msg.rfind(path.string() + " を読み込めない: ", 0), 0u) << msg;
}

// An override that exists but cannot load does not end the search; the default still loads
// afterwards.
TEST_F(LoaderTest, LaterCandidateLoadsAfterAnUnloadableOne) {
  const auto path =
      std::filesystem::temp_directory_path() / ("zyr-soapy-broken2-" + std::to_string(::getpid()) + ".so");
  std::ofstream(path) << "junk";
  const SoapyLoad load = load_soapy_library_from(with(path.string()));
  std::filesystem::remove(path);
  ASSERT_TRUE(std::holds_alternative<SoapyLoaded>(load)) << failed_message(load);
  EXPECT_EQ(std::get<SoapyLoaded>(load).library->path(), ZYR_FAKE_SOAPY_ALT_LIB);
}

TEST_F(LoaderTest, LibraryWithoutTheEntryPointsFails) {
  // The C library is loaded in every process and has none of the symbols.
  Dl_info info{};
  // dladdr on getpid yields the path of the loaded C library, a real shared object that lacks
  // every SoapySDR symbol.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &info), 0);
  const std::string libc = info.dli_fname;
  // The override check demands an absolute path, so a relative dli_fname would test the wrong
  // refusal.
  ASSERT_EQ(libc.front(), '/');
  const std::string msg = failed_message(load_soapy_library_from(with(libc, ZYR_FAKE_SOAPY_ALT_LIB)));
  // The first symbol looked up is SoapySDR_getABIVersion, and its absence is reported before the
  // default is tried.
  EXPECT_EQ(msg.rfind(libc + ": SoapySDR のシンボル SoapySDR_getABIVersion が無い: ", 0), 0u) << msg;
  EXPECT_EQ(alt().count("getABIVersion"), 0u);
}

TEST_F(LoaderTest, EnvironmentGivesTheOverride) {
  const char* saved = std::getenv("ZYR_SOAPY_LIB");
  // The variable is saved and restored after the loop, so this test does not change the
  // environment seen by later tests.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> expected;
  };
  // Unset, empty and invalid UTF-8 values all give no override. A relative value is kept as it is
  // here, because absoluteness is checked only at load time.
  for (const Case& c :
       {Case{nullptr, std::nullopt}, Case{"", std::nullopt}, Case{"\xff\xfe", std::nullopt},
        Case{"/opt/soapy/libSoapySDR.so", "/opt/soapy/libSoapySDR.so"}, Case{"relative.so", "relative.so"}}) {
    if (c.value) {
      ::setenv("ZYR_SOAPY_LIB", c.value, 1);
    } else {
      ::unsetenv("ZYR_SOAPY_LIB");
    }
    const SoapyLoaderSettings s = SoapyLoaderSettings::from_environment();
    EXPECT_EQ(s.override_path, c.expected) << (c.value ? c.value : "(unset)");
    // The default name is the same ABI-versioned soname in every case.
    EXPECT_EQ(s.default_name, "libSoapySDR.so.0.8");
  }
  if (keep) {
    ::setenv("ZYR_SOAPY_LIB", keep->c_str(), 1);
  } else {
    ::unsetenv("ZYR_SOAPY_LIB");
  }
}

TEST_F(LoaderTest, ProcessWideLoadFollowsZyrSoapyLib) {
  const SoapyLoad& load = fake_load();
  ASSERT_TRUE(std::holds_alternative<SoapyLoaded>(load)) << failed_message(load);
  EXPECT_EQ(std::get<SoapyLoaded>(load).library->path(), ZYR_FAKE_SOAPY_LIB);
  // The process-wide load is computed once; the same address proves a second call returns the
  // cached result.
  EXPECT_EQ(&load_soapy_library(), &load) << "loaded once";
}

// ---- Enumeration and identity ------------------------------------------------------------

using EnumerateTest = FakeSoapyTest;

// Each enumerated entry is copied into a SoapyArgs before the library list is freed, and
// KwargsList_clear runs exactly once.
TEST_F(EnumerateTest, CopiesEveryEntryAndFreesTheList) {
  auto a = testing::device("rtlsdr", "0001");
  a.args["label"] = "Generic RTL2832U";
  fake().devices = {a, testing::device("null", "")};
  const auto list = soapy_enumerate(*library());
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (SoapyArgs{{"driver", "rtlsdr"}, {"label", "Generic RTL2832U"}, {"serial", "0001"}}));
  EXPECT_EQ((*list)[1], (SoapyArgs{{"driver", "null"}}));
  EXPECT_EQ(fake().count("KwargsList_clear"), 1u);
  // Enumeration is called with an empty argument text, so every device is listed.
  EXPECT_EQ(fake().calls_of("enumerate").at(0).text, "") << "empty arguments";
}

// The default fake lists no devices and sets no error, so the result is a successful empty list.
TEST_F(EnumerateTest, NoneWithoutErrorIsAnEmptyList) {
  const auto list = soapy_enumerate(*library());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// A failed enumeration carries the library's last error as ErrorKind::Other, prefixed with the
// operation text.
TEST_F(EnumerateTest, FailureCarriesTheLastError) {
  fake().enumerate_failure = "USB が死んだ";
  auto r = soapy_enumerate(*library());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().message, "SoapySDR: 列挙に失敗した: USB が死んだ");
}

TEST_F(EnumerateTest, InvalidUtf8FromTheLibraryIsReplaced) {
  auto d = testing::device("rtlsdr", "");
  d.args["label"] = "bad\xff";
  fake().devices = {d};
  const auto list = soapy_enumerate(*library());
  ASSERT_TRUE(list);
  // The invalid byte 0xFF is replaced by U+FFFD, encoded as EF BF BD, so strings from the library
  // are always valid UTF-8.
  EXPECT_EQ(list->at(0).at("label"), "bad\xEF\xBF\xBD");
}

// Only a driver that is exactly "null" or "audio" is dropped; the comparison is case-sensitive,
// entries without a driver stay, and order is kept.
TEST(SoapyFilter, DropsOnlyNullAndAudio) {
  const std::vector<SoapyArgs> in = {{{"driver", "null"}},   {{"driver", "audio"}}, {{"driver", "Audio"}},
                                     {{"driver", "rtlsdr"}}, {{"label", "x"}},      {{"driver", "nullx"}}};
  const auto out = soapy_filter_devices(in);
  const std::vector<SoapyArgs> expected = {
      {{"driver", "Audio"}}, {{"driver", "rtlsdr"}}, {{"label", "x"}}, {{"driver", "nullx"}}};
  EXPECT_EQ(out, expected);
}

TEST(SoapyLabel, SerialThenUriThenAllPairs) {
  struct Case {
    std::string serial;
    SoapyArgs args;
    std::string label;
  };
  // A non-empty serial gives "serial=..."; otherwise a uri gives "uri=..."; otherwise all pairs
  // are joined as key=value with commas in key order, so b,a becomes "a=1,b=2"; no args give "".
  for (const Case& c : std::vector<Case>{
           {"", {{"uri", "x"}, {"driver", "d"}}, "uri=x"},
           {"", {{"b", "2"}, {"a", "1"}}, "a=1,b=2"},
           {"ABC", {{"uri", "x"}, {"a", "1"}}, "serial=ABC"},
           {"", {}, ""},
           {"", {{"driver", "rtlsdr"}, {"serial", "7"}}, "driver=rtlsdr,serial=7"},
       }) {
    EXPECT_EQ(soapy_device_label(c.serial, c.args), c.label);
  }
}

// ---- Device operations -------------------------------------------------------------------

class DeviceTest : public FakeSoapyTest {
 protected:
  void SetUp() override {
    FakeSoapyTest::SetUp();
    // One rtlsdr device with serial S1 and two rate ranges. Its gains include one with a NaN
    // minimum and one with a NaN step, to exercise how bad ranges are handled.
    auto d = testing::device("rtlsdr", "S1", {{1e6, 2e6}, {2.4e6, 2.4e6}});
    d.gains = {
        {"LNA", 0, 40, 1}, {"BAD", std::numeric_limits<double>::quiet_NaN(), 10, 1}, {"VGA", 0, 15, std::nan("")}};
    d.has_gain_mode = true;
    fake().devices = {d};
  }
  // Throws on failure so tests can use the device directly; the fixture keeps the library alive
  // through the shared pointer.
  std::unique_ptr<SoapyDevice> open() {
    auto d = soapy_make_device(library(), {{"driver", "rtlsdr"}, {"serial", "S1"}});
    if (!d) throw std::runtime_error(d.error().message);
    return std::move(*d);
  }
  // Sets the text the fake reports when that operation runs; what an empty text means depends on
  // how the wrapper reads that operation's result.
  void fail(const std::string& op, const std::string& text) { fake().devices[0].failures[op] = text; }
};

TEST_F(DeviceTest, MakePassesTheArguments) {
  auto d = open();
  // Arguments reach make joined as key=value pairs, and destroying the wrapper calls unmake.
  EXPECT_EQ(fake().calls_of("make").at(0).text, "driver=rtlsdr,serial=S1");
  d.reset();
  EXPECT_EQ(fake().ops().back(), "unmake");
}

TEST_F(DeviceTest, MakeFailureAndNulArguments) {
  auto r = soapy_make_device(library(), {{"driver", "airspy"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SoapySDR: デバイスを開くのに失敗した: no device matches");

  for (const SoapyArgs& args :
       {SoapyArgs{{"driver", std::string("rtl\0sdr", 7)}}, SoapyArgs{{std::string("k\0", 2), "v"}}}) {
    auto n = soapy_make_device(library(), args);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(n.error().message, "SoapySDR へ渡す文字列に NUL がある");
  }
  // Only the first, NUL-free call reached make.
  EXPECT_EQ(fake().count("make"), 1u) << "the library is not called with a NUL text";
}

TEST_F(DeviceTest, RatesAndGainsAreReadAndFreed) {
  log::CaptureScope capture;
  auto d = open();
  const auto ranges = d->rate_ranges();
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0].minimum, 1e6);
  EXPECT_EQ((*ranges)[0].maximum, 2e6);
  EXPECT_EQ((*ranges)[1].minimum, 2.4e6);
  // The rate range array is copied and then freed once.
  EXPECT_EQ(fake().count("free"), 1u);

  const auto gains = d->gain_elements();
  ASSERT_TRUE(gains);
  // BAD, whose minimum is NaN, is dropped with a warning, while VGA's NaN step becomes 0 and the
  // element is kept.
  const std::vector<GainElement> expected = {{"LNA", 0, 40, 1}, {"VGA", 0, 15, 0}};
  EXPECT_EQ(*gains, expected);
  EXPECT_EQ(
      capture.sink().count_at(log::Level::Warn, "SoapySDR: ゲイン要素 BAD の範囲が数でないので無視する", kFfiTarget),
      1u);
  // The gain name list is cleared once after it is read.
  EXPECT_EQ(fake().count("Strings_clear"), 1u);
  EXPECT_TRUE(d->has_gain_mode());
}

TEST_F(DeviceTest, EmptyListsAndListFailures) {
  fake().devices[0].rate_ranges.clear();
  fake().devices[0].gains.clear();
  auto d = open();
  EXPECT_TRUE(d->rate_ranges().value().empty());
  EXPECT_TRUE(d->gain_elements().value().empty());

  fail("getSampleRateRange", "range boom");
  // For list calls, an empty result with no error text is an empty list.
  fail("listGains", "");  // none with an empty text is an empty list, not a failure
  EXPECT_EQ(d->rate_ranges().error().message, "SoapySDR: レートの範囲の取得に失敗した: range boom");
  EXPECT_TRUE(d->gain_elements().value().empty());
  fail("listGains", "gain boom");
  EXPECT_EQ(d->gain_elements().error().message, "SoapySDR: ゲイン要素の一覧の取得に失敗した: gain boom");
}

TEST_F(DeviceTest, StatusCallsFailWithTheirOperationText) {
  auto d = open();
  struct Case {
    std::string op;
    std::function<SourceResult<void>(SoapyDevice&)> call;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"setSampleRate", [](SoapyDevice& x) { return x.set_sample_rate(1e6); }, "サンプルレートの設定"},
      {"setFrequency", [](SoapyDevice& x) { return x.set_frequency(1e8); }, "周波数の設定"},
      {"setFrequencyCorrection", [](SoapyDevice& x) { return x.set_frequency_correction(1); }, "周波数補正の設定"},
      {"setGainMode", [](SoapyDevice& x) { return x.set_gain_mode(true); }, "AGC の切り替え"},
      {"setGainElement", [](SoapyDevice& x) { return x.set_gain_element("LNA", 3); }, "ゲイン要素 LNA の設定"},
      {"writeSetting", [](SoapyDevice& x) { return x.write_setting("biastee", "true"); }, "設定 biastee の書き込み"},
  };
  // Each setter first succeeds, then fails with the injected text, then fails with an empty text;
  // the last case falls back to a fixed "reason unknown" text.
  for (const Case& c : cases) {
    EXPECT_TRUE(c.call(*d)) << c.op;
    fail(c.op, "E-" + c.op);
    auto r = c.call(*d);
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().message, "SoapySDR: " + c.text + "に失敗した: E-" + c.op);
    fail(c.op, "");
    EXPECT_EQ(c.call(*d).error().message, "SoapySDR: " + c.text + "に失敗した: 理由は不明");
    // Failures are cleared so one case's injected error does not affect the next.
    fake().devices[0].failures.clear();
  }
}

// The query returns the fake's boolean and becomes an error only when a last-error text is
// present.
TEST_F(DeviceTest, FrequencyCorrectionQueryFailsOnALastError) {
  auto d = open();
  EXPECT_EQ(d->has_frequency_correction().value(), true);
  fake().devices[0].has_frequency_correction = false;
  EXPECT_EQ(d->has_frequency_correction().value(), false);
  fail("hasFrequencyCorrection", "nope");
  EXPECT_EQ(d->has_frequency_correction().error().message, "SoapySDR: 周波数補正の対応の問い合わせに失敗した: nope");
}

TEST_F(DeviceTest, EveryChannelCallAddressesReceiveChannelZero) {
  auto d = open();
  (void)d->rate_ranges();
  (void)d->set_sample_rate(2.4e6);
  (void)d->sample_rate();
  (void)d->set_frequency(1e8);
  (void)d->has_frequency_correction();
  (void)d->set_frequency_correction(2);
  (void)d->gain_elements();
  (void)d->has_gain_mode();
  (void)d->set_gain_mode(false);
  (void)d->set_gain_element("LNA", 1);
  std::size_t checked = 0;
  // The fake's call log is shared with the library side, so it is read under its mutex.
  std::lock_guard lock(fake().mu);
  for (const auto& c : fake().calls) {
    // Calls not tied to a channel are recorded with dir -1 and skipped.
    if (c.dir == -1) continue;
    EXPECT_EQ(c.dir, 1) << c.op;
    EXPECT_EQ(c.ch, 0) << c.op;
    ++checked;
  }
  // The lower bound keeps the loop from passing when few or no channel calls were recorded.
  EXPECT_GE(checked, 11u);
  for (const auto& c : fake().calls) {
    if (c.op == "setFrequency") {
      EXPECT_EQ(c.text, "") << "empty arguments";
    }
  }
}

// NUL is refused for gain names and setting values before the library is called.
TEST_F(DeviceTest, NulTextsAreRefusedBeforeTheLibrary) {
  auto d = open();
  EXPECT_EQ(d->set_gain_element(std::string("L\0", 2), 1).error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(d->write_setting("k", std::string("t\0", 2)).error().message, "SoapySDR へ渡す文字列に NUL がある");
  EXPECT_EQ(fake().count("setGainElement") + fake().count("writeSetting"), 0u);
}

TEST_F(DeviceTest, StreamStartsOnceAndClosesInOrder) {
  auto d = open();
  Sample buf[16];
  // Reading before start_stream returns kSoapyStreamError without calling the library.
  EXPECT_EQ(d->read_stream(buf, 1000), kSoapyStreamError);
  EXPECT_EQ(fake().count("readStream"), 0u);

  ASSERT_TRUE(d->start_stream());
  // A second start is a no-op, so the stream is set up and activated once.
  ASSERT_TRUE(d->start_stream());
  EXPECT_EQ(fake().count("setupStream"), 1u);
  EXPECT_EQ(fake().calls_of("setupStream").at(0).text, "CF32 chans=0 args=");
  EXPECT_EQ(fake().calls_of("setupStream").at(0).dir, 1);
  EXPECT_EQ(fake().calls_of("activateStream").size(), 1u);
  EXPECT_EQ(fake().calls_of("activateStream").at(0).text, "0,0,0");

  // The read fills the 16-element buffer; the fake writes (i, -i) at index i, so buf[3] proves the
  // data landed in the caller's buffer.
  EXPECT_EQ(d->read_stream(buf, 250000), 16);
  EXPECT_EQ(buf[3], Sample(3.0f, -3.0f));
  const auto read = fake().calls_of("readStream").at(0);
  // The fake records the timeout in value and the element count in ch.
  EXPECT_EQ(read.value, 250000.0);
  EXPECT_EQ(read.ch, 16) << "element count";

  // The log is cleared so ops() shows only the teardown sequence.
  fake().calls.clear();
  d.reset();
  // Teardown deactivates, then closes the stream, then unmakes the device.
  EXPECT_EQ(fake().ops(), (std::vector<std::string>{"deactivateStream", "closeStream", "unmake"}));
  EXPECT_EQ(fake().calls_of("deactivateStream").at(0).text, "0,0");
}

// A stream that was set up but never activated is closed without being deactivated.
TEST_F(DeviceTest, StreamSetUpButNeverActivatedIsOnlyClosed) {
  fail("activateStream", "busy");
  auto d = open();
  auto r = d->start_stream();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SoapySDR: ストリームの開始に失敗した: busy");
  fake().calls.clear();
  d.reset();
  EXPECT_EQ(fake().ops(), (std::vector<std::string>{"closeStream", "unmake"}));
}

// With no stream set up, reads return kSoapyStreamError and teardown only unmakes.
TEST_F(DeviceTest, StreamSetupFailure) {
  fail("setupStream", "no stream");
  auto d = open();
  EXPECT_EQ(d->start_stream().error().message, "SoapySDR: ストリームを張るのに失敗した: no stream");
  Sample buf[4];
  EXPECT_EQ(d->read_stream(buf, 1000), kSoapyStreamError);
  fake().calls.clear();
  d.reset();
  EXPECT_EQ(fake().ops(), (std::vector<std::string>{"unmake"}));
}

TEST_F(DeviceTest, ReadStreamHandsBackCodesAndTheLastError) {
  fake().devices[0].reads = {-4, -7};
  fail("readStream", "gone");
  auto d = open();
  ASSERT_TRUE(d->start_stream());
  Sample buf[8];
  // Negative read codes pass through as they are; -4 equals kSoapyOverflow, and the library's last
  // error stays readable afterwards.
  EXPECT_EQ(d->read_stream(buf, 10), kSoapyOverflow);
  EXPECT_EQ(d->read_stream(buf, 10), -7);
  EXPECT_EQ(d->last_error_text(), "gone");
}

}  // namespace
}  // namespace zyr::sdr::soapy
