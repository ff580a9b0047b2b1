/*
 * Checks the shared pieces of the source layer: the 8-bit I/Q byte conversion, what an `IqSource`
 * provides when a subclass overrides only its required members, how stop-flag copies share one
 * state, how each gain configuration kind becomes a `GainSetting`, and how `SourceError::os` wraps
 * errno values.
 */
#include "zyr-sdr/source.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace zyr::sdr {
namespace {

TEST(ConvertU8, MapsBytesAroundTheMiddle) {
  // Five bytes make two whole I/Q pairs, because the fifth byte has no partner; each byte maps as
  // (b - 127.5) / 127.5, so 0 gives -1 and 255 gives 1.
  const std::uint8_t bytes[] = {0, 255, 127, 128, 200};
  std::vector<Sample> out(4);
  ASSERT_EQ(convert_u8_pairs(bytes, out), 2u);  // the odd last byte is no sample
  EXPECT_EQ(out[0], Sample(-1.0f, 1.0f));
  EXPECT_EQ(out[1], Sample((127.0f - 127.5f) / 127.5f, (128.0f - 127.5f) / 127.5f));
  std::vector<Sample> one(1);
  EXPECT_EQ(convert_u8_pairs(bytes, one), 1u);  // never more than the output holds
}

// The least a source provides; everything else comes from the interface.
class MinimalSource final : public IqSource {
 public:
  // Reports an empty block and zero samples, which is enough for the inherited defaults below to
  // be exercised.
  SourceResult<std::size_t> read_block(SampleBlock& out) override {
    out.clear();
    return 0;
  }
  double sample_rate() const override { return 1.0; }
  double center_hz() const override { return 0.0; }
  std::uint64_t dropped_count() const override { return 0; }
  void set_stop_flag(StopFlag) override {}
};

TEST(IqSourceDefaults, RefuseGainDropCallbackHaveNoEvents) {
  MinimalSource src;
  // The default `set_gain` refuses with `Unsupported` and the exact message checked below.
  auto r = src.set_gain(GainSetting{GainSetting::RtlSdr{}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(r.error().message, "このソースはゲイン変更に対応していない");

  // After the move, the lambda's capture holds the only strong reference, so `watch` expiring
  // shows that the default `set_link_callback` destroyed the callback at once.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  src.set_link_callback([held = std::move(held)](const LinkEvent&) { ++*held; });
  EXPECT_TRUE(watch.expired());  // dropped at once, never called

  EXPECT_FALSE(src.take_replay_event().has_value());
}

// A copied `StopFlag` sees a `set` made through the original, and an absent flag never reads as a
// stop request.
TEST(StopFlag, CopiesShareOneFlag) {
  StopFlag engine_side;
  std::optional<StopFlag> source_side = engine_side;
  EXPECT_FALSE(stop_requested(source_side));
  engine_side.set();
  EXPECT_TRUE(stop_requested(source_side));
  EXPECT_FALSE(stop_requested(std::nullopt));
}

// Each kind keeps only its gain fields and drops the other flags. A Soapy gain list given in
// another order compares equal, and `None` yields no setting.
TEST(GainSetting, FromEveryConfigKind) {
  using G = engine::GainConfig;
  engine::RtlGain manual{engine::RtlGain::ManualDb{19.7f}};
  EXPECT_EQ(GainSetting::from_config(G{G::RtlSdr{manual, true, false}}), (GainSetting{GainSetting::RtlSdr{manual}}));
  EXPECT_EQ(GainSetting::from_config(G{G::HackRf{true, 16, 20, true}}), (GainSetting{GainSetting::HackRf{true, 16, 20}}));
  engine::AirspyGain a{5, 6, 7, true, false};
  EXPECT_EQ(GainSetting::from_config(G{G::Airspy{a, true}}), (GainSetting{GainSetting::Airspy{a}}));
  G soapy{G::Soapy{true, {{"TIA", 3.0}, {"LNA", 10.0}}, false}};
  EXPECT_EQ(GainSetting::from_config(soapy), (GainSetting{GainSetting::Soapy{true, {{"LNA", 10.0}, {"TIA", 3.0}}}}));
  EXPECT_EQ(GainSetting::from_config(G{G::SpyServer{12}}), (GainSetting{GainSetting::SpyServer{12}}));
  EXPECT_FALSE(GainSetting::from_config(G{G::None{}}).has_value());
}

TEST(SourceError, WrapsOperatingSystemErrors) {
  // The message is the C library's text for ENOENT, and the raw code is kept in `os_code`.
  const SourceError e = SourceError::os(ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::NotFound);
  EXPECT_EQ(e.message, "No such file or directory");
  EXPECT_EQ(e.os_code, ENOENT);
  EXPECT_EQ(SourceError::os(EINTR).kind, ErrorKind::Other);  // Interrupted means a stop request only
}

}  // namespace
}  // namespace zyr::sdr
