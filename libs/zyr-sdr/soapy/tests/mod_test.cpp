/*
 * Tests the device-sharing layer built on the wrapper. SoapyRegistry claims serialize access per
 * driver and label, and requested devices are resolved against a cached enumeration.
 * Driver-specific rules, a capabilities cache with its JSON form, and query_soapy_caps are covered
 * as well. query_soapy_caps claims a device, opens it briefly, reads gains, AGC, rate ranges and
 * bias tee, and stores the answer. A source's claim makes any other claimant fail at once, while a
 * query's claim makes later claimants wait up to the registry's limit. When the device is held,
 * unplugged or fails to open, a query answers from the stored entry if there is one. TestBook
 * bundles the device cache, registry and caps cache into the context a query reads.
 */
#include "zyr-sdr/soapy/mod.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/json/writer.hpp"
#include "support/fake_soapy_control.hpp"

namespace zyr::sdr::soapy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeSoapyTest;
using testing::TestBook;

// Waits (bounded) until `cond` holds; false when it never did.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  // Polls every millisecond and returns false once the deadline passes.
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The capabilities expected from QueryTest's device: one LNA gain from 0 to 40 dB in steps of 1,
// no AGC, one fixed 2.4 MHz rate range, and the given bias flag.
SoapyCapabilities lna_caps(bool bias_t = true) {
  return SoapyCapabilities{{{"LNA", 0, 40, 1}}, false, {{2400000.0, 2400000.0}}, bias_t};
}

// ---- Registry ----------------------------------------------------------------------------

TEST(SoapyRegistry, SecondSourceIsBusyAtOnce) {
  SoapyRegistry reg(2000ms);
  auto first = reg.claim("rtlsdr", "serial=1", false);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->waited());
  // holder gives the holder's as_query flag, or nullopt when nobody holds the device.
  EXPECT_EQ(reg.holder("rtlsdr", "serial=1"), false);

  const auto t0 = Clock::now();
  auto second = reg.claim("rtlsdr", "serial=1", false);
  ASSERT_FALSE(second);
  // SoapyBusy{false} means the device was busy without a wait, because sources are never waited
  // for.
  EXPECT_EQ(second.error(), SoapyBusy{false});
  EXPECT_LT(Clock::now() - t0, 500ms) << "a source's hold is never waited for";
  auto as_query = reg.claim("rtlsdr", "serial=1", true);
  ASSERT_FALSE(as_query);
  EXPECT_EQ(as_query.error(), SoapyBusy{false});

  // Another driver or label is another device.
  EXPECT_TRUE(reg.claim("airspy", "serial=1", false));
  // The registry key is driver plus label, so these are separate devices.
  EXPECT_TRUE(reg.claim("rtlsdr", "serial=2", false));

  // Replacing the expected value destroys the claim, which releases the device.
  first = std::unexpected(SoapyBusy{});  // let the first claim go
  EXPECT_EQ(reg.holder("rtlsdr", "serial=1"), std::nullopt);
  EXPECT_TRUE(reg.claim("rtlsdr", "serial=1", false));
}

TEST(SoapyRegistry, ClaimWaitsForAQueryThatEndsInTime) {
  for (const bool as_query : {false, true}) {
    SoapyRegistry reg(3000ms);
    // Wrapped in an optional so reset() releases the query's claim at a chosen moment.
    auto held = std::make_optional(reg.claim("rtlsdr", "serial=1", true).value());
    auto waiter = std::async(std::launch::async, [&] {
      const auto t0 = Clock::now();
      auto c = reg.claim("rtlsdr", "serial=1", as_query);
      return std::make_pair(c.has_value() && c->waited(), Clock::now() - t0);
    });
    // The waiter must be blocked in the registry before release; the 50 ms sleep then gives the
    // lower bound on took.
    ASSERT_TRUE(eventually([&] { return reg.waiting() == 1; }));
    std::this_thread::sleep_for(50ms);
    held.reset();
    const auto [ok, took] = waiter.get();
    EXPECT_TRUE(ok) << "claimed after waiting, as_query=" << as_query;
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 2500ms);
  }
}

// Past the 200 ms limit the claimant gets SoapyBusy{true}, meaning it waited.
TEST(SoapyRegistry, ClaimGivesUpOnAQueryPastTheWait) {
  SoapyRegistry reg(200ms);
  auto held = reg.claim("rtlsdr", "serial=1", true);
  ASSERT_TRUE(held);
  const auto t0 = Clock::now();
  auto c = reg.claim("rtlsdr", "serial=1", false);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), SoapyBusy{true});
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(reg.holder("rtlsdr", "serial=1"), true) << "the holder keeps its claim";
}

TEST(SoapyRegistry, MovedClaimReleasesOnce) {
  SoapyRegistry reg;
  auto c = reg.claim("d", "l", false);
  ASSERT_TRUE(c);
  // Moving transfers the release duty; the moved-from claim no longer owns the device.
  SoapyClaim moved = std::move(*c);
  EXPECT_EQ(moved.driver(), "d");
  EXPECT_EQ(moved.label(), "l");
  c = std::unexpected(SoapyBusy{});
  EXPECT_EQ(reg.holder("d", "l"), false) << "the moved-from claim released nothing";
}

// ---- Resolution and rules ----------------------------------------------------------------

class ResolveTest : public FakeSoapyTest {
 protected:
  const SoapyLibrary& lib() { return *require_soapy_library(testing::fake_load()).value(); }
  SoapyDeviceCache cache;
};

TEST_F(ResolveTest, CacheHitDoesNotEnumerate) {
  cache.replace({{{"driver", "rtlsdr"}, {"serial", "1"}, {"label", "cached"}}});
  // A cached entry matching driver and serial is returned without enumerating.
  auto e = resolve_soapy_device(lib(), cache, "rtlsdr", "1", {});
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->at("label"), "cached");
  EXPECT_EQ(fake().count("enumerate"), 0u);
}

TEST_F(ResolveTest, MissEnumeratesAndReplacesTheCache) {
  cache.replace({{{"driver", "old"}}});
  fake().devices = {testing::device("rtlsdr", "1"), testing::device("null", ""), testing::device("hackrf", "2")};
  // On a miss, the wrapper enumerates, drops the null driver and replaces the whole cache; extra
  // request args are ignored when a serial is given.
  auto e = resolve_soapy_device(lib(), cache, "hackrf", "2", {{"ignored", "x"}});
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(*e, (SoapyArgs{{"driver", "hackrf"}, {"serial", "2"}}));
  const std::vector<SoapyArgs> filtered = {{{"driver", "rtlsdr"}, {"serial", "1"}},
                                           {{"driver", "hackrf"}, {"serial", "2"}}};
  EXPECT_EQ(cache.devices(), filtered);
}

TEST_F(ResolveTest, NotFoundStillRefreshesTheCache) {
  cache.replace({{{"driver", "old"}}});
  fake().devices = {testing::device("rtlsdr", "1")};
  // The cache is refreshed even when the device is not found, and the error is NotFound.
  auto e = resolve_soapy_device(lib(), cache, "rtlsdr", "9", {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(e.error().message, "SoapySDR の列挙に無いデバイスは開けない（driver=rtlsdr）");
  EXPECT_EQ(cache.devices().size(), 1u);
  EXPECT_EQ(cache.devices()[0].at("serial"), "1");
}

TEST_F(ResolveTest, IdentityRules) {
  auto uri = testing::device("remote", "");
  uri.args["uri"] = "tcp://h";
  uri.args["label"] = "x";
  fake().devices = {testing::device("rtlsdr", "1"), uri, testing::device("", "")};
  // A device with a serial asked for by other arguments: the labels differ.
  EXPECT_FALSE(resolve_soapy_device(lib(), cache, "rtlsdr", "", {{"driver", "rtlsdr"}, {"serial", "1"}}));
  // Drivers compare exactly.
  EXPECT_FALSE(resolve_soapy_device(lib(), cache, "RTLSDR", "1", {}));
  // An empty driver never matches, even an entry with an empty driver.
  auto empty = resolve_soapy_device(lib(), cache, "", "", {{"driver", ""}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "SoapySDR の列挙に無いデバイスは開けない（driver=）");
  // The uri names the device whatever else the request holds.
  auto by_uri = resolve_soapy_device(lib(), cache, "remote", "", {{"uri", "tcp://h"}, {"other", "y"}});
  ASSERT_TRUE(by_uri);
  EXPECT_EQ(by_uri->at("label"), "x");
}

TEST_F(ResolveTest, EnumerationFailureIsTheError) {
  fake().enumerate_failure = "bus";
  auto e = resolve_soapy_device(lib(), cache, "rtlsdr", "1", {});
  ASSERT_FALSE(e);
  // An enumeration failure is returned as the error instead of a not-found.
  EXPECT_EQ(e.error().message, "SoapySDR: 列挙に失敗した: bus");
}

TEST(SoapyRules, KwargsAndBiasKeys) {
  const SoapyArgs matched = {{"driver", "x"}, {"serial", "1234"}, {"label", "L"}, {"tuner", "R820T"}};
  // kwargs keep the requested driver, plus the serial when non-empty, otherwise the matched uri;
  // other matched keys are dropped.
  EXPECT_EQ(soapy_kwargs("rtlsdr", "1234", matched), (SoapyArgs{{"driver", "rtlsdr"}, {"serial", "1234"}}));
  EXPECT_EQ(soapy_kwargs("rtlsdr", "", {{"driver", "other"}, {"uri", "u"}}),
            (SoapyArgs{{"driver", "rtlsdr"}, {"uri", "u"}}));

  struct Case {
    const char* driver;
    std::optional<std::string_view> key;
  };
  // airspy and rtlsdr use "biastee" and hackrf uses "bias_tx"; the match is case-sensitive and
  // other drivers have no key.
  for (const Case& c :
       {Case{"airspy", "biastee"}, Case{"rtlsdr", "biastee"}, Case{"hackrf", "bias_tx"}, Case{"Airspy", std::nullopt},
        Case{"lime", std::nullopt}, Case{"uhd", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(soapy_bias_setting_key(c.driver), c.key) << c.driver;
  }
}

TEST(SoapyCapsCache, StoresByDriverAndLabel) {
  SoapyCapsCache cache;
  // The serial forms the label, so the extra args do not change the key; a second store replaces
  // the entry.
  store_soapy_caps(cache, "rtlsdr", "1", {{"a", "b"}}, lna_caps());
  EXPECT_EQ(cached_soapy_caps(cache, "rtlsdr", "1", {}), lna_caps()) << "the serial is the label";
  EXPECT_EQ(cached_soapy_caps(cache, "hackrf", "1", {}), std::nullopt);
  store_soapy_caps(cache, "rtlsdr", "1", {}, lna_caps(false));
  EXPECT_EQ(cached_soapy_caps(cache, "rtlsdr", "1", {}), lna_caps(false)) << "replaced";
}

TEST(SoapyCapsJson, MembersInOrder) {
  json::Writer w;
  SoapyCapabilities caps{{{"LNA", 0, 49.6, 0.5}}, true, {{250000, 3200000}, {2400000, 2400000}}, false};
  write_json(w, caps);
  // Members come out in a fixed order, and numbers are always written with a decimal point.
  EXPECT_EQ(w.text(), R"({"gains":[{"name":"LNA","min_db":0.0,"max_db":49.6,"step_db":0.5}],"has_agc":true,)"
                      R"("rate_ranges":[[250000.0,3200000.0],[2400000.0,2400000.0]],"bias_t":false})");
}

// ---- Capabilities query ------------------------------------------------------------------

class QueryTest : public FakeSoapyTest {
 protected:
  void SetUp() override {
    FakeSoapyTest::SetUp();
    auto d = testing::device("rtlsdr", "1");
    d.gains = {{"LNA", 0, 40, 1}};
    fake().devices = {d};
  }
  SourceResult<SoapyCapabilities> query(const std::string& driver = "rtlsdr", const std::string& serial = "1",
                                        const SoapyArgs& args = {}) {
    // Runs against the TestBook context, so the caches and registry are private to the test.
    return query_soapy_caps(book.ctx(), driver, serial, args);
  }
  TestBook book{1000ms};
};

TEST_F(QueryTest, ReadsTheDeviceAndStoresTheAnswer) {
  auto caps = query();
  ASSERT_TRUE(caps) << caps.error().message;
  EXPECT_EQ(*caps, lna_caps());
  EXPECT_EQ(fake().calls_of("make").at(0).text, "driver=rtlsdr,serial=1");
  EXPECT_EQ(fake().ops().back(), "unmake") << "the device is closed again";
  EXPECT_EQ(cached_soapy_caps(book.caps, "rtlsdr", "1", {}), lna_caps());
  // The query's claim is released after it reads the device.
  EXPECT_EQ(book.registry.holder("rtlsdr", "serial=1"), std::nullopt) << "the claim is let go";
  for (const char* op :
       {"setSampleRate", "setFrequency", "setGainElement", "setGainMode", "writeSetting", "setupStream"}) {
    EXPECT_EQ(fake().count(op), 0u) << op << ": a query changes nothing";
  }
}

// uhd has no bias key, so bias_t is false; AGC follows the device's gain mode.
TEST_F(QueryTest, BiasTeeOnlyForTheKnownDrivers) {
  auto d = testing::device("uhd", "u1");
  d.has_gain_mode = true;
  fake().devices.push_back(d);
  auto caps = query("uhd", "u1");
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->bias_t);
  EXPECT_TRUE(caps->has_agc);
  EXPECT_TRUE(caps->gains.empty());
}

// A missing or failed library is an error even when a cached answer exists.
TEST_F(QueryTest, MissingOrBrokenLibraryWhateverIsCached) {
  store_soapy_caps(book.caps, "rtlsdr", "1", {}, lna_caps());
  const SoapyLoad missing = SoapyNotFound{};
  auto r = query_soapy_caps(SoapyContext{missing, book.devices, book.registry, book.caps}, "rtlsdr", "1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(r.error().message, "SoapySDR が見つからない");

  const SoapyLoad broken = SoapyLoadFailed{"x.so: ABI が 0.7。対応しているのは 0.8 だけ"};
  r = query_soapy_caps(SoapyContext{broken, book.devices, book.registry, book.caps}, "rtlsdr", "1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SoapySDR を読み込めない: x.so: ABI が 0.7。対応しているのは 0.8 だけ");
}

// A source's hold is never waited for; without a cached entry the query fails, and with one it
// answers quickly without opening the device.
TEST_F(QueryTest, DeviceHeldByASourceIsAnsweredFromTheCache) {
  auto held = soapy_claim_device(book.registry, "rtlsdr", "1", {}, false);
  ASSERT_TRUE(held);
  auto r = query();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "このデバイスは使用中で、能力をまだ読めていない");

  store_soapy_caps(book.caps, "rtlsdr", "1", {}, lna_caps(false));
  const auto t0 = Clock::now();
  r = query();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, lna_caps(false));
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(fake().count("make"), 0u) << "the device is not touched";
}

TEST_F(QueryTest, TwoQueriesAtOnceOpenTheDeviceOnce) {
  // The first query stays inside make until the second one waits for it.
  std::atomic<int> makes{0};
  // The first make blocks until the second query is waiting in the registry, so the second query
  // must wait and can then use the stored answer.
  fake().make_hook = [&] {
    if (makes++ == 0) eventually([&] { return book.registry.waiting() == 1; });
  };
  auto first = std::async(std::launch::async, [&] { return query(); });
  ASSERT_TRUE(eventually([&] { return makes.load() == 1; }));
  auto second = std::async(std::launch::async, [&] { return query(); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(fake().count("make"), 1u);
}

TEST_F(QueryTest, WaitingQueryReadsItselfWhenTheFirstStoredNothing) {
  std::atomic<int> makes{0};
  fake().make_hook = [&] {
    if (makes++ == 0) eventually([&] { return book.registry.waiting() == 1; });
  };
  // The first query fails during listGains and stores nothing, so the waiting query opens the
  // device itself and fails the same way.
  fake().devices[0].failures["listGains"] = "first fails";
  auto first = std::async(std::launch::async, [&] { return query(); });
  ASSERT_TRUE(eventually([&] { return makes.load() == 1; }));
  auto second = std::async(std::launch::async, [&] { return query(); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "SoapySDR: ゲイン要素の一覧の取得に失敗した: first fails");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, a.error().message);
  EXPECT_EQ(fake().count("make"), 2u) << "nothing was stored, so the second query read the device itself";
}

TEST_F(QueryTest, UnpluggedDeviceAnswersWithTheEarlierEntry) {
  ASSERT_TRUE(query());
  fake().devices.clear();
  // The device cache is emptied so the query enumerates afresh; the device is gone, yet the
  // earlier caps entry answers.
  book.devices.replace({});
  auto r = query();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, lna_caps());
  EXPECT_GE(fake().count("enumerate"), 2u) << "a fresh enumeration was made";

  // A serial with no stored entry still fails as not found.
  auto never = query("rtlsdr", "404");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "SoapySDR の列挙に無いデバイスは開けない（driver=rtlsdr）");
}

TEST_F(QueryTest, OpenFailureFallsBackToTheCache) {
  fake().devices[0].failures["make"] = "usb claim failed";
  auto r = query();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SoapySDR: デバイスを開くのに失敗した: usb claim failed");
  // After an open failure, a stored entry is returned instead, and the claim is still released.
  store_soapy_caps(book.caps, "rtlsdr", "1", {}, lna_caps(false));
  r = query();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, lna_caps(false));
  EXPECT_EQ(book.registry.holder("rtlsdr", "serial=1"), std::nullopt);
}

TEST_F(QueryTest, ProcessWideQuery) {
  // The serial is unique to this test, because the process-wide caches are shared across tests.
  fake().devices[0].args["serial"] = "process-wide-1";
  auto r = query_soapy_caps("rtlsdr", "process-wide-1", {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, lna_caps());
  EXPECT_EQ(cached_soapy_caps(soapy_caps_cache(), "rtlsdr", "process-wide-1", {}), lna_caps());
}

}  // namespace
}  // namespace zyr::sdr::soapy
