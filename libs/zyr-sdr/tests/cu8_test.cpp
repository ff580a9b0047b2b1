/*
 * Tests Cu8Source, which replays a recording of interleaved unsigned 8-bit I/Q bytes described by
 * a JSON sidecar. The tests cover sidecar parsing, how the file and its sidecar are found or
 * refused, and read_block with and without a ReplayControl. Recordings follow a per-byte formula,
 * so any sample can be recomputed from its index. Controlled replay is driven through ReplayState
 * fields (seek, position, paused, ended, speed), and its events come back through
 * take_replay_event. Pacing is measured on a virtual clock that advances only when the source
 * sleeps, while pause and stop tests run reads on another thread and watch when they finish.
 */
#include "zyr-sdr/cu8.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/elapsed.hpp"
#include "support/temp_dir.hpp"

namespace zyr::sdr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::write_bytes;
using testing::write_file;

// Byte i of every recording depends only on i, so expected samples can be rebuilt without storing
// the file.
std::uint8_t pattern(std::size_t i) { return std::uint8_t(i * 31 + 7); }

std::vector<std::uint8_t> recording(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = pattern(i);
  return out;
}

// Sample `index` of a recording written by `recording`.
Sample sample_at(std::uint64_t index) {
  return Sample(u8_to_float(pattern(2 * index)), u8_to_float(pattern(2 * index + 1)));
}

using testing::seconds_since;

// ---- Sidecar -----------------------------------------------------------------------------

TEST(Sidecar, ReadsTheFourKeys) {
  // Unknown keys are ignored; a missing started_utc gives nullopt and a missing preroll_samples
  // gives 0.
  auto minimal = parse_sidecar(R"({"sample_rate": 2400000, "center_hz": 429500000.5, "other": [1]})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(*minimal, (Sidecar{2400000.0, 429500000.5, std::nullopt, 0}));

  auto full = parse_sidecar(R"({"sample_rate": 1.5e6, "center_hz": 1, "started_utc": "2026-01-02T03:04:05Z",
                                "preroll_samples": 4800})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (Sidecar{1.5e6, 1.0, "2026-01-02T03:04:05Z", 4800}));

  auto nulled = parse_sidecar(R"({"sample_rate": 1, "center_hz": 1, "started_utc": null})");
  ASSERT_TRUE(nulled.has_value());
  EXPECT_FALSE(nulled->started_utc.has_value());

  // A JSON array is read by position: sample_rate and center_hz, then the optional started_utc and
  // preroll_samples.
  auto array = parse_sidecar(R"([2400000, 429000000])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, (Sidecar{2400000.0, 429000000.0, std::nullopt, 0}));
  auto array4 = parse_sidecar(R"([2400000, 429000000, "t", 7])");
  ASSERT_TRUE(array4.has_value()) << array4.error();
  EXPECT_EQ(*array4, (Sidecar{2400000.0, 429000000.0, "t", 7}));
}

struct BadSidecar {
  const char* name;
  const char* text;
  const char* fragment;  // part of the refusal text
};

class SidecarRefusal : public ::testing::TestWithParam<BadSidecar> {};

TEST_P(SidecarRefusal, IsAnError) {
  auto r = parse_sidecar(GetParam().text);
  ASSERT_FALSE(r.has_value());
  // Only a fragment of the error text is checked, so the rest of the wording may change.
  EXPECT_NE(r.error().find(GetParam().fragment), std::string::npos) << r.error();
}

// Each case is named after its name field, and zero and negative rates must echo the bad value in
// the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SidecarRefusal,
    ::testing::Values(
        BadSidecar{"fractional_preroll", R"({"sample_rate": 1, "center_hz": 1, "preroll_samples": 1.5})", "u64"},
        BadSidecar{"negative_preroll", R"({"sample_rate": 1, "center_hz": 1, "preroll_samples": -1})", "u64"},
        BadSidecar{"missing_rate", R"({"center_hz": 1})", "missing field `sample_rate`"},
        BadSidecar{"missing_centre", R"({"sample_rate": 1})", "missing field `center_hz`"},
        BadSidecar{"rate_not_a_number", R"({"sample_rate": "2400000", "center_hz": 1})", "f64"},
        BadSidecar{"repeated_key", R"({"sample_rate": 1, "sample_rate": 2, "center_hz": 1})",
                   "duplicate field `sample_rate`"},
        BadSidecar{"trailing_text", R"({"sample_rate": 1, "center_hz": 1} x)", "line 1"},
        BadSidecar{"not_json", "", "line 1"},
        BadSidecar{"array_too_short", "[2400000]", "Sidecar"},
        BadSidecar{"zero_rate", R"({"sample_rate": 0, "center_hz": 1})", "sample_rate は正の数でなければならない: 0"},
        BadSidecar{"negative_rate", R"({"sample_rate": -2400000, "center_hz": 1})",
                   "sample_rate は正の数でなければならない: -2400000"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Opening -----------------------------------------------------------------------------

struct Opening : ::testing::Test {
  TempDir dir;
  std::filesystem::path cu8 = dir / "rec.cu8";
  // 64 bytes make the 32 samples that length_samples is later expected to report.
  void SetUp() override { write_bytes(cu8, recording(64)); }
};

TEST_F(Opening, PrefersTheSidecarThatKeepsTheExtension) {
  write_file(dir / "rec.json", R"({"sample_rate": 1000, "center_hz": 1})");
  auto only_json = Cu8Source::open(cu8);
  ASSERT_TRUE(only_json.has_value()) << only_json.error().message;
  EXPECT_EQ((*only_json)->sample_rate(), 1000.0);

  // With rec.json and rec.cu8.json both present, rec.cu8.json is used, as the 2000 rate below
  // shows.
  write_file(dir / "rec.cu8.json", R"({"sample_rate": 2000, "center_hz": 2, "preroll_samples": 9,
                                       "started_utc": "s"})");
  auto both = Cu8Source::open(cu8);
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_EQ((*both)->sample_rate(), 2000.0);
  EXPECT_EQ((*both)->center_hz(), 2.0);
  EXPECT_EQ((*both)->preroll_samples(), 9u);
  EXPECT_EQ((*both)->started_utc(), std::optional<std::string>("s"));
  EXPECT_EQ((*both)->length_samples(), 32u);
}

TEST_F(Opening, WithoutASidecarIsNotFound) {
  auto r = Cu8Source::open(cu8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(r.error().message, cu8.string() + " のサイドカー JSON が無い");
}

TEST_F(Opening, AMalformedSidecarIsInvalidData) {
  write_file(dir / "rec.cu8.json", R"({"sample_rate": 0, "center_hz": 1})");
  auto r = Cu8Source::open(cu8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
}

TEST_F(Opening, AHugeSidecarIsInvalidDataAndNotReadWhole) {
  write_file(dir / "rec.cu8.json", R"({"sample_rate": 1000, "center_hz": 1})");
  // Zero bytes pad the valid JSON out to 2 MiB (2 << 20), above the 1048576-byte limit, so the
  // size alone must cause the refusal.
  std::filesystem::resize_file(dir / "rec.cu8.json", std::uintmax_t(2) << 20);
  auto r = Cu8Source::open(cu8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, (dir / "rec.cu8.json").string() + ": 大きすぎる（1048576 バイトを超えている）");
}

TEST_F(Opening, OnlyRegularFilesAreOpened) {
  // A named pipe without a writer would block the open (and every read) for good.
  const auto fifo = dir / "pipe.cu8";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(dir / "pipe.cu8.json", R"({"sample_rate": 1000, "center_hz": 1})");
  auto r = Cu8Source::open(fifo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, fifo.string() + " は通常のファイルではない");

  // A FIFO in the sidecar's place is refused with the same message.
  const auto side_fifo = dir / "rec.cu8.json";
  ASSERT_EQ(::mkfifo(side_fifo.c_str(), 0600), 0);
  auto s = Cu8Source::open(cu8);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, side_fifo.string() + " は通常のファイルではない");

  // A directory is refused as InvalidInput even when no sidecar is involved.
  auto d = Cu8Source::open_without_sidecar(dir.path(), 1000, 1);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, ErrorKind::InvalidInput);
}

TEST_F(Opening, WithoutSidecarTakesTheGivenValues) {
  auto r = Cu8Source::open_without_sidecar(cu8, 48000, 154e6);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->sample_rate(), 48000.0);
  EXPECT_EQ((*r)->center_hz(), 154e6);
  EXPECT_FALSE((*r)->started_utc().has_value());
  EXPECT_EQ((*r)->preroll_samples(), 0u);
  auto missing = Cu8Source::open_without_sidecar(dir / "none.cu8", 48000, 1);
  ASSERT_FALSE(missing.has_value());
  // The message is the system's error text for a missing file.
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// ---- Reading -----------------------------------------------------------------------------

// A recording of `bytes` bytes at `rate`, opened, with or without a control.
struct Replay : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Cu8Source> src;
  std::shared_ptr<ReplayControl> control;
  SampleBlock block;

  // Writes the recording and a sidecar with the given rate and opens it; when asked, it seeds the
  // control with the source's length and position before installing it.
  void open(std::size_t bytes, double rate, bool with_control) {
    write_bytes(dir / "rec.cu8", recording(bytes));
    write_file(dir / "rec.cu8.json", fmt_rate(rate));
    auto r = Cu8Source::open(dir / "rec.cu8");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    src = std::move(*r);
    if (with_control) {
      control = std::make_shared<ReplayControl>();
      control->state.length = src->length_samples();
      control->state.position = src->position();
      src->install_control(control);
    }
  }
  // std::to_string prints six decimals, e.g. 2400000 becomes 2400000.000000, which is still a JSON
  // number.
  static std::string fmt_rate(double rate) {
    return "{\"sample_rate\": " + std::to_string(rate) + ", \"center_hz\": 429000000}";
  }
  void expect_samples_from(std::uint64_t first) {
    for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], sample_at(first + i)) << i;
  }
  // Sets seek and position together and clears ended, as a controller requesting a jump would.
  void seek(std::uint64_t target) {
    control->with([&](ReplayState& st) {
      st.seek = target;
      st.position = target;
      st.ended = false;
    });
  }
  // Starts a read on another thread.
  std::future<SourceResult<std::size_t>> read_async() {
    // std::launch::async forces a new thread, so the test can observe the read blocking.
    return std::async(std::launch::async, [this] { return src->read_block(block); });
  }
};

TEST_F(Replay, WithoutControlTheFileIsReadOnce) {
  // One full block, then 1000 samples, then one byte that makes no sample.
  open(2 * (kBlockSamples + 1000) + 1, 2400000, false);  // the odd last byte is no sample
  auto a = src->read_block(block);
  ASSERT_EQ(a, SourceResult<std::size_t>(kBlockSamples));
  expect_samples_from(0);
  auto b = src->read_block(block);
  ASSERT_EQ(b, SourceResult<std::size_t>(1000));
  ASSERT_EQ(block.size(), 1000u);
  expect_samples_from(kBlockSamples);
  // Without a control, 0 marks the end and produces no replay event.
  EXPECT_EQ(src->read_block(block), SourceResult<std::size_t>(0));
  EXPECT_FALSE(src->take_replay_event().has_value());
  EXPECT_EQ(src->dropped_count(), 0u);
  EXPECT_EQ(src->set_gain(GainSetting{GainSetting::RtlSdr{}}).error().message, "このソースはゲイン変更に対応していない");
}

TEST_F(Replay, TheEndIsToldOnceThenTheSourceWaits) {
  // The 1000 samples fit in one short block; the next read returns 0, reports ReplayEnded once,
  // and leaves the state paused and ended.
  open(2 * 1000, 2400000, true);
  ASSERT_EQ(src->read_block(block), SourceResult<std::size_t>(1000));
  EXPECT_EQ(control->state.position, 1000u);
  EXPECT_FALSE(src->take_replay_event().has_value());
  ASSERT_EQ(src->read_block(block), SourceResult<std::size_t>(0));
  EXPECT_EQ(src->take_replay_event(), std::optional<ReplayEvent>(ReplayEnded{}));
  EXPECT_TRUE(control->state.paused);
  EXPECT_TRUE(control->state.ended);

  // Paused at the end: the next read waits until it is stopped.
  StopFlag stop;
  src->set_stop_flag(stop);
  auto pending = read_async();
  // No result after 100 ms shows that the read is waiting; 30 s is only an upper bound for the
  // stop to take effect.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  stop.set();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "停止の要求");
  EXPECT_TRUE(block.empty());
}

TEST_F(Replay, SeekMovesAndIsToldOnce) {
  open(2 * 5000, 2400000, true);
  seek(1234);
  // Reading starts at the seek target, so a 5000-sample file yields 5000 - 1234 = 3766 samples.
  ASSERT_EQ(src->read_block(block), SourceResult<std::size_t>(5000 - 1234));
  expect_samples_from(1234);
  EXPECT_EQ(src->take_replay_event(), std::optional<ReplayEvent>(ReplaySeeked{1234}));
  EXPECT_FALSE(src->take_replay_event().has_value());
  EXPECT_EQ(control->state.position, 5000u);
}

TEST_F(Replay, SeekToOrPastTheEndTellsSeekedThenEnded) {
  open(2 * 5000 + 1, 2400000, true);
  // 5000 equals the length and 999999 lies past it; both are clamped to 5000, so one read reports
  // Seeked and the next reports Ended.
  for (std::uint64_t target : {5000u, 999999u}) {
    seek(target);
    control->with([](ReplayState& st) { st.paused = false; });
    ASSERT_EQ(src->read_block(block), SourceResult<std::size_t>(0));
    EXPECT_EQ(src->take_replay_event(), std::optional<ReplayEvent>(ReplaySeeked{5000})) << target;  // clamped
    EXPECT_FALSE(control->state.paused);
    ASSERT_EQ(src->read_block(block), SourceResult<std::size_t>(0));
    EXPECT_EQ(src->take_replay_event(), std::optional<ReplayEvent>(ReplayEnded{})) << target;
    EXPECT_TRUE(control->state.ended);
  }
  // And back into the file after the end.
  seek(10);
  control->with([](ReplayState& st) { st.paused = false; });
  ASSERT_EQ(src->read_block(block), SourceResult<std::size_t>(4990));
  expect_samples_from(10);
  EXPECT_FALSE(control->state.ended);
}

TEST_F(Replay, ASeekWhilePausedWaitsForTheResume) {
  open(2 * 5000, 2400000, true);
  control->with([](ReplayState& st) { st.paused = true; });
  // While paused, the seek target shows in position, but no samples are read until the resume.
  seek(5);
  auto pending = read_async();
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(control->with([](ReplayState& st) { return st.position; }), 5u);
  control->with([](ReplayState& st) { st.paused = false; });
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(pending.get(), SourceResult<std::size_t>(4995));
  expect_samples_from(5);
  EXPECT_EQ(src->take_replay_event(), std::optional<ReplayEvent>(ReplaySeeked{5}));
}

TEST_F(Replay, AStopBeforeTheReadIsInterrupted) {
  open(2 * 5000, 2400000, true);
  StopFlag stop;
  stop.set();
  src->set_stop_flag(stop);
  auto r = src->read_block(block);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "停止の要求");
  EXPECT_EQ(src->position(), 0u);
}

// A block lasts 40 ms at real time.
constexpr double kPacedRate = double(kBlockSamples) / 0.04;

// Time that passes only when the source sleeps, so pacing is measured without the machine's
// load in it.
class VirtualPaceClock final : public PaceClock {
 public:
  // now_ starts at the clock's epoch and moves only in sleep_for, so elapsed time equals exactly
  // what the source asked to sleep.
  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_for(Clock::duration d) override {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    // No real time passes here, so yield gives other threads a turn.
    std::this_thread::yield();
  }

 private:
  std::mutex mu_;
  Clock::time_point now_{};
};

// Runs the Replay fixture once per speed value.
class Pacing : public Replay, public ::testing::WithParamInterface<float> {};

TEST_P(Pacing, BlocksArriveAtTheChosenSpeed) {
  const float speed = GetParam();
  open(2 * 3 * kBlockSamples, kPacedRate, true);
  auto clock = std::make_shared<VirtualPaceClock>();
  src->set_pace_clock(clock);
  // The speed is set before set_anchor_now, so pacing starts from the anchor at that speed.
  control->state.speed = speed;
  src->set_anchor_now();
  const auto t0 = clock->now();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(src->read_block(block), SourceResult<std::size_t>(kBlockSamples));
    // Each block is handed over when it is due, not before and not after.
    const double took = std::chrono::duration<double>(clock->now() - t0).count();
    // At kPacedRate each block holds 0.04 s of signal, so block i is due at i * 0.04 / speed; e.g.
    // block 3 at speed 2 is due at 0.06 s.
    const double due = speed == 0.0f ? 0.0 : i * 0.04 / speed;  // 0: as fast as possible
    // The narrow window, from 1e-9 below to 1e-6 above, allows only for floating-point rounding of
    // the durations.
    EXPECT_GE(took, due - 1e-9) << i;
    EXPECT_LT(took, due + 1e-6) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, Pacing, ::testing::Values(0.5f, 1.0f, 2.0f, 4.0f, 0.0f));

TEST_F(Replay, APauseDoesNotLeadToABurst) {
  open(2 * 4 * kBlockSamples, kPacedRate, true);
  src->set_anchor_now();
  ASSERT_EQ(src->read_block(block), SourceResult<std::size_t>(kBlockSamples));
  control->with([](ReplayState& st) { st.paused = true; });
  auto pending = read_async();
  // 300 ms of pause is several blocks' worth; if that time were counted, the following reads would
  // return at once.
  std::this_thread::sleep_for(300ms);
  const auto resumed = Clock::now();
  control->with([](ReplayState& st) { st.paused = false; });
  ASSERT_EQ(pending.get(), SourceResult<std::size_t>(kBlockSamples));
  ASSERT_EQ(src->read_block(block), SourceResult<std::size_t>(kBlockSamples));
  // Two blocks after the resume must take at least 80 ms of real time, with 5% slack for timer
  // granularity.
  EXPECT_GE(seconds_since(resumed), 2 * 0.04 * 0.95);  // real time again, from the resume
}

TEST_F(Replay, StopEndsTheWaitForADistantBlock) {
  open(2 * kBlockSamples, 1.0, true);  // one sample a second: the block is due in three days
  StopFlag stop;
  src->set_stop_flag(stop);
  src->set_anchor_now();
  auto pending = read_async();
  std::this_thread::sleep_for(50ms);
  stop.set();
  // Being ready within 30 s shows that the stop interrupted the pacing sleep instead of waiting
  // for the block to be due.
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
}

}  // namespace
}  // namespace zyr::sdr
