// Sanitizing the voice settings: every field's edges, non-finite values, idempotence, the
// effective gain-control settings and the equality used to skip re-application.

#include "zyr-audio-dsp/params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/limits.hpp"

namespace zyr::audio_dsp {
namespace {

using test::kInf;
using test::kNan;

// Pairs each float setting with a printable name so that a test can read or write any of them
// through a pointer to member.
struct Field {
  const char* name;
  float Params::*member;
};

// Holds nine fields, and their order is the order of `want` in NonFiniteNumbersBecomeDefaults.
const Field kFields[] = {
    {"target_dbfs", &Params::target_dbfs},
    {"max_boost_db", &Params::max_boost_db},
    {"gate_dbfs", &Params::gate_dbfs},
    {"fixed_gain_db", &Params::fixed_gain_db},
    {"noise_reduction", &Params::noise_reduction},
    {"low_cut_hz", &Params::low_cut_hz},
    {"high_cut_hz", &Params::high_cut_hz},
    {"presence_db", &Params::presence_db},
    {"compression", &Params::compression},
};

struct Case {
  float Params::*member;
  float in;
  float out;
};

// Some rows snap rather than clamp: a low cut under 50 becomes 0 (off) and 50 to 99 becomes 100; a
// high cut above 3800 becomes 3800 up to 3900, and 4000 above that. Infinities give the field's
// default, e.g. 24 for max_boost_db.
const Case kCases[] = {
    {&Params::target_dbfs, -40, -30},       {&Params::target_dbfs, -30, -30},
    {&Params::target_dbfs, -10, -10},       {&Params::target_dbfs, 0, -10},
    {&Params::target_dbfs, -17.5f, -17.5f}, {&Params::max_boost_db, -1, 0},
    {&Params::max_boost_db, 0, 0},          {&Params::max_boost_db, 36, 36},
    {&Params::max_boost_db, 40, 36},        {&Params::max_boost_db, kInf, 24},
    {&Params::max_boost_db, -kInf, 24},     {&Params::gate_dbfs, -80, -70},
    {&Params::gate_dbfs, -70, -70},         {&Params::gate_dbfs, -30, -30},
    {&Params::gate_dbfs, -20, -30},         {&Params::fixed_gain_db, 30, 24},
    {&Params::fixed_gain_db, 24, 24},       {&Params::fixed_gain_db, -12, -12},
    {&Params::fixed_gain_db, -13, -12},     {&Params::noise_reduction, -1, 0},
    {&Params::noise_reduction, 100, 100},   {&Params::noise_reduction, 101, 100},
    {&Params::low_cut_hz, -5, 0},           {&Params::low_cut_hz, 0, 0},
    {&Params::low_cut_hz, 49.9f, 0},        {&Params::low_cut_hz, 50, 100},
    {&Params::low_cut_hz, 99, 100},         {&Params::low_cut_hz, 100, 100},
    {&Params::low_cut_hz, 100.5f, 100.5f},  {&Params::low_cut_hz, 150, 150},
    {&Params::low_cut_hz, 500, 500},        {&Params::low_cut_hz, 600, 500},
    {&Params::high_cut_hz, 1000, 2000},     {&Params::high_cut_hz, 2000, 2000},
    {&Params::high_cut_hz, 3800, 3800},     {&Params::high_cut_hz, 3800.5f, 3800},
    {&Params::high_cut_hz, 3850, 3800},     {&Params::high_cut_hz, 3900, 3800},
    {&Params::high_cut_hz, 3900.5f, 4000},  {&Params::high_cut_hz, 4000, 4000},
    {&Params::high_cut_hz, 5000, 4000},     {&Params::high_cut_hz, -kInf, 4000},
    {&Params::presence_db, -1, 0},          {&Params::presence_db, 9, 9},
    {&Params::presence_db, 12, 9},          {&Params::compression, -1, 0},
    {&Params::compression, 100, 100},       {&Params::compression, 250, 100},
};

const char* name_of(float Params::*member) {
  for (const Field& f : kFields) {
    if (f.member == member) return f.name;
  }
  // "?" appears only in failure messages, for a member that is missing from kFields.
  return "?";
}

TEST(ParamsTest, EdgeValuesOfEveryField) {
  for (const Case& c : kCases) {
    Params p;
    p.*c.member = c.in;
    const Params s = p.sanitized();
    EXPECT_EQ(s.*c.member, c.out) << name_of(c.member) << " " << c.in;
    // Only that field may change.
    Params rest = s;
    // Resetting only the tested field to its default and comparing the whole record proves that
    // sanitizing touched nothing else.
    rest.*c.member = Params{}.*c.member;
    EXPECT_EQ(rest, Params{}) << name_of(c.member);
    // Each clamped result must already be a fixed point, so sanitizing twice never moves a value
    // again.
    EXPECT_EQ(s.sanitized(), s) << name_of(c.member) << " " << c.in;
  }
}

TEST(ParamsTest, NonFiniteNumbersBecomeDefaults) {
  Params p;
  for (const Field& f : kFields) p.*f.member = kNan;
  // The flags and speed are set away from their defaults, to show that sanitizing leaves non-float
  // fields as they are.
  p.auto_ = false;
  p.agc_enabled = false;
  p.speed = Speed::Fast;
  const Params s = p.sanitized();
  // These are the defaults, listed in kFields order: NaN falls back rather than being clamped.
  const float want[] = {-20, 24, -55, 0, 0, 200, 4000, 0, 0};
  for (std::size_t i = 0; i < std::size(kFields); ++i)
    EXPECT_EQ(s.*kFields[i].member, want[i]) << kFields[i].name;
  EXPECT_FALSE(s.auto_);
  EXPECT_FALSE(s.agc_enabled);
  EXPECT_EQ(s.speed, Speed::Fast);
  for (const Field& f : kFields) {
    Params q;
    q.*f.member = kInf;
    EXPECT_EQ(q.sanitized().*f.member, Params{}.*f.member) << f.name;
    q.*f.member = -kInf;
    EXPECT_EQ(q.sanitized().*f.member, Params{}.*f.member) << f.name;
  }
}

TEST(ParamsTest, SanitizingIsIdempotentOverASweep) {
  for (const Field& f : kFields) {
    // A step of 0.5 is exact in float across this range, so the sweep hits (6000 + 200) / 0.5 + 1
    // = 12401 values per field without drift.
    for (float v = -200.0f; v <= 6000.0f; v += 0.5f) {
      Params p;
      p.*f.member = v;
      const Params s = p.sanitized();
      ASSERT_EQ(s.sanitized(), s) << f.name << " " << v;
    }
  }
}

TEST(ParamsTest, EffectiveGainControl) {
  Params p;
  p.auto_ = true;
  p.agc_enabled = false;
  p.target_dbfs = -12;
  p.max_boost_db = 3;
  p.gate_dbfs = -40;
  p.speed = Speed::Slow;
  // With auto_ on, the record's target, boost, gate, speed and agc_enabled are all overridden by
  // fixed values, including a 200 ms time that neither Slow (400) nor Fast (100) gives.
  AgcSettings a = p.effective_agc();
  EXPECT_TRUE(a.on);
  EXPECT_EQ(a.target_dbfs, -20);
  EXPECT_EQ(a.max_boost_db, 24);
  EXPECT_EQ(a.gate_dbfs, -55);
  EXPECT_EQ(a.ms, 200);

  p.auto_ = false;
  // With auto_ off, the record's values pass through and `on` follows agc_enabled alone.
  a = p.effective_agc();
  EXPECT_FALSE(a.on);
  EXPECT_EQ(a.target_dbfs, -12);
  EXPECT_EQ(a.max_boost_db, 3);
  EXPECT_EQ(a.gate_dbfs, -40);
  EXPECT_EQ(a.ms, 400);
  p.agc_enabled = true;
  p.speed = Speed::Fast;
  EXPECT_TRUE(p.effective_agc().on);
  EXPECT_EQ(p.effective_agc().ms, 100);
}

TEST(ParamsTest, EqualityComparesEveryFieldAndNanNeverMatches) {
  Params a;
  Params b;
  EXPECT_EQ(a, b);
  b.target_dbfs = -21;  // ignored by the gain control while auto is on, still a difference
  EXPECT_NE(a, b);
  b = a;
  b.speed = Speed::Slow;
  EXPECT_NE(a, b);
  b = a;
  b.compression = kNan;
  // Equality compares floats with ==, so a record holding NaN is unequal even to itself.
  EXPECT_NE(b, b);
}

TEST(ParamsTest, SpeedNames) {
  EXPECT_EQ(speed_name(Speed::Slow), "slow");
  EXPECT_EQ(speed_name(Speed::Normal), "normal");
  EXPECT_EQ(speed_name(Speed::Fast), "fast");
  EXPECT_EQ(speed_from_name("fast"), Speed::Fast);
  // Lookup is case-sensitive and gives nullopt for any name it does not know.
  EXPECT_EQ(speed_from_name("Fast"), std::nullopt);
  EXPECT_EQ(speed_ms(Speed::Slow), 400);
}

}  // namespace
}  // namespace zyr::audio_dsp
