// The tuning preview against voice chains driven directly (same output, same meters), its
// sessions (continuation, reset, oldest dropped), and the two setters with their file effects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zyr-app-core/tuning.hpp"

namespace zyr::app_core::tuning {
namespace {

namespace fs = std::filesystem;
using audio_dsp::Params;
using audio_dsp::VoiceChain;

// A fixed speech-like piece: two tones under a syllable envelope, plus a little noise.
std::vector<std::int16_t> speech(std::size_t n, std::uint32_t seed = 1) {
  // Each sample depends only on its index and the running LCG state, so the same `n` and `seed`
  // give the same samples on every call; the tests rely on this to feed identical input to the
  // preview and to a chain driven directly, and use different seeds to get two distinct pieces.
  std::vector<std::int16_t> out(n);
  std::uint32_t lcg = seed;
  for (std::size_t i = 0; i < n; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    // Time in seconds at 8000 samples per second, the rate a preview piece carries; the envelope
    // swings between 0 and 1 three times a second.
    const double t = double(i) / 8000.0;
    const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
    // Worked bound: the tones peak at 3000 + 1500 = 4500 times an envelope of at most 1, and `lcg
    // >> 20` lies in 0..4095, so the noise term spans -409.6..409.4; |v| stays under about 4910,
    // well inside the int16 range.
    const double v = env * (3000.0 * std::sin(2.0 * M_PI * 440.0 * t) + 1500.0 * std::sin(2.0 * M_PI * 1230.0 * t)) +
                     double(int(lcg >> 20) - 2048) * 0.2;
    out[i] = static_cast<std::int16_t>(std::lround(v));
  }
  return out;
}

// What a directly driven chain gave for one piece: the same four values a PreviewResult carries,
// under other names.
struct Expected {
  std::vector<std::int16_t> pcm;
  float input_db, gain_db, output_db;
};
// What one piece gives on `chain`, flushed like a last piece when asked.
Expected run(VoiceChain& chain, const std::vector<std::int16_t>& pcm, bool last = false) {
  // The meters are read only after the piece and any flush, matching the point at which the
  // preview reads them.
  Expected e{chain.process(pcm), 0, 0, 0};
  if (last) {
    // 256 zeros, the same count as kFlushSamples, so a last piece here matches the preview's
    // flush.
    const std::vector<std::int16_t> zeros(256, 0);
    const auto tail = chain.process(zeros);
    e.pcm.insert(e.pcm.end(), tail.begin(), tail.end());
  }
  e.input_db = chain.input_db();
  e.gain_db = chain.gain_db();
  e.output_db = chain.output_db();
  return e;
}
// Exact float equality on purpose: the preview must run the same chain with the same history and
// parameters, so any difference at all is a mismatch.
void expect_same(const PreviewResult& r, const Expected& e) {
  EXPECT_EQ(r.pcm, e.pcm);
  EXPECT_EQ(r.inputDb, e.input_db);
  EXPECT_EQ(r.gainDb, e.gain_db);
  EXPECT_EQ(r.outputDb, e.output_db);
}

// Bypass and last stay false and caller stays empty unless a test sets them.
PreviewRequest piece(std::string session, std::vector<std::int16_t> pcm, bool reset = false) {
  PreviewRequest r;
  r.session = std::move(session);
  r.reset = reset;
  r.pcm = std::move(pcm);
  return r;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Preview : public ::testing::Test {
 protected:
  // A tuning with no file behind it, so the setters in these tests write nothing.
  std::shared_ptr<VoiceTuning> tuning = VoiceTuning::load(std::nullopt);
  // Starts without sessions; the first preview makes them, so order() is empty until then.
  state::PreviewsCell cell;
  PreviewResult go(PreviewRequest r) { return preview(cell, *tuning, std::move(r)); }
  std::vector<std::string> order() const {
    return cell.sessions ? std::vector<std::string>(cell.sessions->order.begin(), cell.sessions->order.end())
                         : std::vector<std::string>{};
  }
};

TEST_F(Preview, PieceMatchesAChainWithTheStoredParameters) {
  Params p;
  p.noise_reduction = 60.0f;
  p.low_cut_hz = 300.0f;
  p.compression = 40.0f;
  p.presence_db = 4.0f;
  // The preview reads the stored parameters on each call, so storing them before the piece is
  // enough.
  ASSERT_TRUE(set_voice_tuning(*tuning, p));

  const auto pcm = speech(800);
  VoiceChain chain(p.sanitized());
  const Expected want = run(chain, pcm);
  const PreviewResult got = go(piece("s", pcm));
  expect_same(got, want);
  // Without `last` there is no flush: 800 samples in, 800 out.
  EXPECT_EQ(got.pcm.size(), 800u);

  VoiceChain plain(Params{});
  // Shows the comparison above is not trivially true because the parameters had no effect.
  EXPECT_NE(run(plain, pcm).pcm, got.pcm);  // the stored parameters did change the sound
}

TEST_F(Preview, SizesWithLastAndBypass) {
  const auto pcm = speech(800);
  struct Case {
    bool last, bypass;
    std::size_t size;
  };
  // Sizes: 800 plain; 800 + 256 flush = 1056 with last; with bypass the untouched input comes
  // back, so 800 whether or not last is set.
  for (const Case c : {Case{false, false, 800}, Case{true, false, 1056}, Case{false, true, 800}, Case{true, true, 800}}) {
    SCOPED_TRACE(fmt::format("last={} bypass={}", c.last, c.bypass));
    VoiceChain chain{Params{}};
    const Expected want = run(chain, pcm, c.last);
    // Reset on every case, so session "s" starts from a fresh chain like the local one despite the
    // earlier iterations.
    PreviewRequest r = piece("s", pcm, true);
    r.last = c.last;
    r.bypass = c.bypass;
    const PreviewResult got = go(std::move(r));
    ASSERT_EQ(got.pcm.size(), c.size);
    if (c.bypass) {
      EXPECT_EQ(got.pcm, pcm);
    } else {
      EXPECT_EQ(got.pcm, want.pcm);
    }
    // The meters follow the processed signal, bypassed or not.
    EXPECT_EQ(got.inputDb, want.input_db);
    EXPECT_EQ(got.gainDb, want.gain_db);
    EXPECT_EQ(got.outputDb, want.output_db);
  }
}

TEST_F(Preview, EmptyPieces) {
  // An empty piece gives nothing back, while an empty last piece still yields the 256 flushed
  // samples.
  EXPECT_TRUE(go(piece("s", {})).pcm.empty());
  PreviewRequest r = piece("s", {});
  r.last = true;
  EXPECT_EQ(go(std::move(r)).pcm.size(), 256u);
}

TEST_F(Preview, SessionCarriesItsChainUntilReset) {
  const auto a = speech(640, 1), b = speech(640, 2);
  VoiceChain chain{Params{}};
  // One local chain fed a then b, to match a session that keeps its chain between pieces.
  const Expected first = run(chain, a);
  const Expected second = run(chain, b);
  expect_same(go(piece("s", a)), first);
  expect_same(go(piece("s", b)), second);

  VoiceChain fresh{Params{}};
  expect_same(go(piece("s", b, /*reset=*/true)), run(fresh, b));
  // The reset replaced "s" rather than adding a second session.
  EXPECT_EQ(order(), std::vector<std::string>{"s"});
}

TEST_F(Preview, OldestCreatedSessionIsDroppedEvenWhenRecentlyUsed) {
  const auto pcm = speech(160);
  // Four sessions fill the limit of kMaxPreviewSessions; the fifth id "e" then drops "a", the
  // oldest created, even though it was just used.
  for (const char* id : {"a", "b", "c", "d"}) go(piece(id, pcm));
  go(piece("a", pcm));  // use does not move it
  go(piece("e", pcm));
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "c", "d", "e"}));
  ASSERT_TRUE(cell.sessions);
  // The map and the order list stay in step: four ids in each.
  EXPECT_EQ(cell.sessions->sessions.size(), 4u);
  EXPECT_FALSE(cell.sessions->sessions.contains("a"));

  // "a" comes back as a new session, from a fresh chain, and pushes out "b".
  VoiceChain fresh{Params{}};
  // Matching a fresh chain shows the old history of "a" was lost when it was dropped.
  expect_same(go(piece("a", pcm)), run(fresh, pcm));
  EXPECT_EQ(order(), (std::vector<std::string>{"c", "d", "e", "a"}));

  // A reset re-creates the session at the end of the order.
  go(piece("c", pcm, true));
  EXPECT_EQ(order(), (std::vector<std::string>{"d", "e", "a", "c"}));
}

TEST_F(Preview, NewSessionStartsWithTheCallersLearnedGain) {
  // The stored value is read back through caller_gain rather than assumed from the arguments.
  tuning->learn_gain(7, 3.0f);
  ASSERT_TRUE(tuning->caller_gain(7));
  const float learned = *tuning->caller_gain(7);
  const auto pcm = speech(320);

  PreviewRequest r = piece("k", pcm);
  r.caller = 7;
  VoiceChain known{Params{}};
  // The expected chain gets the same learned gain a new session is started with.
  known.set_caller_gain(learned);
  const PreviewResult with_caller = go(std::move(r));
  expect_same(with_caller, run(known, pcm));

  // Without a caller (or one never heard) the chain starts with its default gain.
  for (std::optional<std::uint16_t> caller : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{8}}) {
    // Reset each time so "n" is created anew and the caller is consulted again.
    PreviewRequest q = piece("n", pcm, true);
    q.caller = caller;
    VoiceChain plain{Params{}};
    plain.set_caller_gain(std::nullopt);
    expect_same(go(std::move(q)), run(plain, pcm));
  }
  // An empty reset piece just reports a fresh chain's meters; its gain differing from the learned
  // one shows the learned gain took effect.
  EXPECT_NE(with_caller.gainDb, go(piece("n", {}, true)).gainDb);
}

TEST_F(Preview, ChangedParametersReachARunningSession) {
  const auto a = speech(640, 3), b = speech(640, 4);
  VoiceChain chain{Params{}};
  expect_same(go(piece("s", a)), run(chain, a));
  Params p;
  p.fixed_gain_db = 6.0f;
  ASSERT_TRUE(set_voice_tuning(*tuning, p));
  // The preview applies the sanitized parameters to a running chain without rebuilding it, so the
  // local chain does the same and keeps its history.
  chain.apply_params(p.sanitized(), false);
  expect_same(go(piece("s", b)), run(chain, b));
}

// A tuning backed by a file in a private folder.
class Setters : public ::testing::Test {
 protected:
  Setters() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep concurrent runs apart; the folder is cleared before and
    // after.
    dir = fs::temp_directory_path() / fmt::format("zyr-tuning-{}-{}", ::getpid(), info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    tuning = VoiceTuning::load(dir / "voice_tuning.json");
  }
  ~Setters() override { fs::remove_all(dir); }
  fs::path file() const { return dir / "voice_tuning.json"; }
  Params stored() { return tuning->params(); }
  engine::voice_tuning::CallerGains gains() {
    auto l = tuning->lock();
    return l.caller_gains();
  }
  fs::path dir;
  std::shared_ptr<VoiceTuning> tuning;
};

TEST_F(Setters, CounterGrowsOnlyWhenAMemberChanges) {
  const std::uint64_t start = tuning->change_counter();
  ASSERT_TRUE(set_voice_tuning(*tuning, stored()));
  EXPECT_EQ(tuning->change_counter(), start);
  // Even with nothing changed the file is written again, so it must equal the serialized current
  // state.
  EXPECT_EQ(read_text(file()), engine::voice_tuning::to_json(stored(), gains()));  // rewritten all the same

  Params p = stored();
  p.speed = audio_dsp::Speed::Fast;
  ASSERT_TRUE(set_voice_tuning(*tuning, p));
  EXPECT_EQ(tuning->change_counter(), start + 1);
  EXPECT_EQ(stored(), p);

  // Two members changed in one call still raise the counter by only one.
  p.auto_ = false;
  p.gate_dbfs = -50.0f;
  ASSERT_TRUE(set_voice_tuning(*tuning, p));
  EXPECT_EQ(tuning->change_counter(), start + 2);
}

TEST_F(Setters, ParametersAreStoredSanitizedAndGainsKept) {
  tuning->learn_gain(12, 5.0f);
  const auto learned = gains();
  ASSERT_EQ(learned.size(), 1u);
  Params p;
  // Values out of range and NaN; the stored equality below can only hold if sanitizing replaces
  // the NaN, since NaN never equals itself.
  p.noise_reduction = 250.0f;
  p.target_dbfs = NAN;
  ASSERT_TRUE(set_voice_tuning(*tuning, p));
  EXPECT_EQ(stored(), p.sanitized());
  EXPECT_EQ(gains(), learned);
  EXPECT_EQ(read_text(file()), engine::voice_tuning::to_json(p.sanitized(), learned));
}

TEST_F(Setters, ClearCallerGainsKeepsParametersAndCounter) {
  Params p;
  p.presence_db = 3.0f;
  ASSERT_TRUE(set_voice_tuning(*tuning, p));
  tuning->learn_gain(1, 2.0f);
  tuning->learn_gain(2, -4.0f);
  const std::uint64_t counter = tuning->change_counter();
  ASSERT_TRUE(clear_caller_gains(*tuning));
  EXPECT_TRUE(gains().empty());
  EXPECT_EQ(stored(), p.sanitized());
  // Clearing gains leaves the counter alone; it moves only with parameter changes.
  EXPECT_EQ(tuning->change_counter(), counter);
  EXPECT_EQ(read_text(file()), engine::voice_tuning::to_json(p.sanitized(), {}));
  // Read back from the file, the gains stay gone.
  auto reloaded = VoiceTuning::load(file());
  auto l = reloaded->lock();
  EXPECT_TRUE(l.caller_gains().empty());
  EXPECT_EQ(l.params(), p.sanitized());
}

TEST_F(Setters, UnwritableFileLeavesTheTuningAsItWas) {
  tuning->learn_gain(3, 4.0f);
  const Params before = stored();
  const auto gains_before = gains();
  const std::uint64_t counter = tuning->change_counter();
  fs::remove(file());
  // A folder sitting at the file's path makes the save fail; both setters save first and return
  // before touching memory.
  fs::create_directories(file() / "blocker");  // a folder where the file must go

  Params p;
  p.fixed_gain_db = 9.0f;
  auto set = set_voice_tuning(*tuning, p);
  ASSERT_FALSE(set);
  EXPECT_FALSE(set.error().empty());
  auto cleared = clear_caller_gains(*tuning);
  ASSERT_FALSE(cleared);
  EXPECT_FALSE(cleared.error().empty());

  EXPECT_EQ(stored(), before);
  EXPECT_EQ(gains(), gains_before);
  EXPECT_EQ(tuning->change_counter(), counter);
}

TEST_F(Setters, NoFileMeansNothingWrittenAndSuccess) {
  auto memory_only = VoiceTuning::load(std::nullopt);
  Params p;
  p.compression = 20.0f;
  ASSERT_TRUE(set_voice_tuning(*memory_only, p));
  EXPECT_EQ(memory_only->params(), p.sanitized());
  EXPECT_TRUE(clear_caller_gains(*memory_only));
}

}  // namespace
}  // namespace zyr::app_core::tuning
