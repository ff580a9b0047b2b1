// Property: random configurations (random texts, full-width integers, random finite floats,
// every variant) read back equal from both written forms.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/json/writer.hpp"
#include "support/config_json.hpp"

namespace zyr::engine {
namespace {

// Produces random configuration records from one seeded 64-bit Mersenne Twister. Every method
// draws from the shared engine, so the draw order inside config() decides which values appear, and
// a given seed yields the same sequence of configurations on every run.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Joins zero to five pieces picked from the table. The pieces mix quotes, backslashes, control
  // bytes and multi-byte UTF-8, which exercises string escaping in both writers. An empty string
  // results when below(6) gives 0.
  std::string text() {
    static const char* const kPieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01",
                                          "\x1f", "\x7f", "é", "日本", "😀", "-", "_", "ｶ"};
    std::string s;
    const auto n = below(6);
    for (std::uint64_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
    return s;
  }
  bool flag() { return below(2) == 1; }
  std::uint64_t u64() { return rng_(); }
  template <class T>
  T unsigned_of() {
    return static_cast<T>(rng_());
  }
  // One draw in three takes an integer in -1000..1000 and divides it by 8. For example, remainder
  // 5 gives (5 - 1000) / 8 = -124.375, which is exact in binary. Otherwise a raw 64-bit pattern is
  // reinterpreted as a double, and NaN or infinity is drawn again because JSON has no number form
  // for them.
  double f64() {
    for (;;) {
      const double d = below(3) == 0 ? static_cast<double>(static_cast<std::int64_t>(rng_() % 2001) - 1000) / 8
                                     : std::bit_cast<double>(rng_());
      if (std::isfinite(d)) return d;
    }
  }
  // Same scheme in single precision, but the division is by 10. Values such as -99.9 are therefore
  // not exact in binary and must survive the float-to-double widening of the stored form.
  float f32() {
    for (;;) {
      const float f = below(3) == 0 ? static_cast<float>(static_cast<int>(rng_() % 2001) - 1000) / 10
                                    : std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
      if (std::isfinite(f)) return f;
    }
  }
  // Modulo reduction of one draw. n must be nonzero, and every caller in this class passes a
  // nonzero constant or table size.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  RtlGain rtl_gain() {
    if (flag()) return RtlGain{RtlGain::Auto{}};
    return RtlGain{RtlGain::ManualDb{f32()}};
  }

  // Picks one of six gain kinds: values 0 to 4 name a kind and 5 falls to None.
  GainConfig gain() {
    switch (below(6)) {
      case 0:
        return {GainConfig::RtlSdr{rtl_gain(), flag(), flag()}};
      case 1:
        return {GainConfig::HackRf{flag(), unsigned_of<std::uint8_t>(), unsigned_of<std::uint8_t>(), flag()}};
      case 2:
        return {GainConfig::Airspy{AirspyGain{unsigned_of<std::uint8_t>(), unsigned_of<std::uint8_t>(),
                                              unsigned_of<std::uint8_t>(), flag(), flag()},
                                   flag()}};
      // Soapy gets zero to three elements with random names. A repeated name overwrites the
      // earlier map entry, so fewer entries may remain.
      case 3: {
        GainConfig::Soapy s{flag(), {}, flag()};
        for (auto n = below(4); n > 0; --n) s.elements[text()] = f64();
        return {s};
      }
      case 4:
        return {GainConfig::SpyServer{unsigned_of<std::uint32_t>()}};
      default:
        return {GainConfig::None{}};
    }
  }

  // Picks one of seven device kinds, and 6 reaches SpyServer through default. The fourth RtlTcp
  // member is a random flag, so runs cover both the written and the omitted launch_driver member.
  DeviceSelector device() {
    switch (below(7)) {
      case 0:
        return {DeviceSelector::RtlSdr{text()}};
      case 1:
        return {DeviceSelector::HackRf{text()}};
      case 2:
        return {DeviceSelector::Airspy{text()}};
      case 3:
        return {DeviceSelector::Cu8{text()}};
      case 4: {
        DeviceSelector::Soapy s{text(), text(), {}};
        for (auto n = below(4); n > 0; --n) s.args[text()] = text();
        return {s};
      }
      case 5:
        return {DeviceSelector::RtlTcp{text(), unsigned_of<std::uint16_t>(), flag(), flag()}};
      default:
        return {DeviceSelector::SpyServer{text(), unsigned_of<std::uint16_t>()}};
    }
  }

  // Builds zero to three radios with a full-range center frequency and sample rate, an optional
  // preset and up to three monitored names. It then draws random display and output settings.
  AppConfig config() {
    AppConfig c;
    for (auto n = below(4); n > 0; --n) {
      RadioConfig r;
      r.id = text();
      r.label = text();
      r.device = device();
      r.center_hz = u64();
      r.sample_rate = unsigned_of<std::uint32_t>();
      r.ppm = f64();
      r.gain = gain();
      if (flag()) r.preset = text();
      for (auto m = below(4); m > 0; --m) r.monitored.push_back(text());
      c.radios.push_back(std::move(r));
    }
    c.display = DisplayConfig{flag(), {f32(), f32()}};
    c.output = OutputConfig{text(), flag(), flag(), flag(), unsigned_of<std::uint8_t>(), flag(),
                            TcpSinkConfig{flag(), text(), unsigned_of<std::uint16_t>(), flag(), flag()}};
    return c;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(RoundTrip, RandomConfigurationsReadBackEqualFromBothForms) {
  // A fixed seed keeps any failing configuration reproducible.
  Generator gen(0xC0FF1611);
  for (int i = 0; i < 2000; ++i) {
    const AppConfig c = gen.config();

    // Stored path: value tree, pretty text, parse, deserialize. Each assertion prints the text it
    // failed on.
    auto tree = c.serialize();
    ASSERT_TRUE(tree.has_value());
    const std::string stored = json::write_pretty(*tree);
    auto stored_back = json::parse(stored);
    ASSERT_TRUE(stored_back.has_value()) << stored;
    auto from_stored = AppConfig::deserialize(*stored_back);
    ASSERT_TRUE(from_stored.has_value()) << from_stored.error() << "\n" << stored;
    EXPECT_EQ(*from_stored, c) << stored;

    // Reply path: declared-order text from write_json goes through the same parser and
    // deserializer.
    json::Writer w;
    write_json(w, c);
    auto reply_back = json::parse(w.text());
    ASSERT_TRUE(reply_back.has_value()) << w.text();
    auto from_reply = AppConfig::deserialize(*reply_back);
    ASSERT_TRUE(from_reply.has_value()) << from_reply.error() << "\n" << w.text();
    EXPECT_EQ(*from_reply, c) << w.text();
    // ASSERT failures already end the test. This stops the loop after the first EXPECT mismatch,
    // so one bad configuration does not produce thousands of reports.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zyr::engine
