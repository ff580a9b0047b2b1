// Call WAV files: names, the header after every append, clashes, idle closing, failures, and
// a file left by a writer that never closed it.

#include "zyr-engine/recording/wav.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <numeric>

#include <fmt/format.h>

#include "support/rec_fixtures.hpp"

namespace zyr::engine {
namespace {

using namespace rectest;

// Reads a little-endian 32-bit value starting at byte offset at.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// Checks a whole file against a PCM WAV of exactly `samples`.
void expect_valid_wav(const fs::path& p, const std::vector<std::int16_t>& samples) {
  const auto b = read_bytes(p);
  // The 44-byte header plus 2 bytes per sample; for example, 1000 samples give a 2044-byte file.
  ASSERT_EQ(b.size(), 44 + 2 * samples.size()) << p;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // The RIFF size counts everything after the first 8 bytes: the 36 remaining header bytes plus
  // the data.
  EXPECT_EQ(u32_at(b, 4), 36 + 2 * samples.size());
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u32_at(b, 20), 0x00010001u);  // PCM, mono
  EXPECT_EQ(u32_at(b, 24), 8000u);
  // Byte rate is 8000 samples per second times 2 bytes per sample.
  EXPECT_EQ(u32_at(b, 28), 16000u);
  EXPECT_EQ(u32_at(b, 32), 0x00100002u);  // block align 2, 16 bits
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32_at(b, 40), 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    ASSERT_EQ(std::int16_t(b[44 + 2 * i] | b[45 + 2 * i] << 8), samples[i]) << i;
}

TEST(WavHeader, SizesAndTheCap) {
  auto h = wav_header(0);
  std::vector<std::uint8_t> v(h.begin(), h.end());
  EXPECT_EQ(u32_at(v, 4), 36u);
  EXPECT_EQ(u32_at(v, 40), 0u);
  // 2^33 data bytes do not fit in 32 bits. The data size saturates at 4,294,967,259 so that 36
  // plus it equals 4,294,967,295, which still fits in the RIFF field.
  h = wav_header(std::uint64_t(1) << 33);
  v.assign(h.begin(), h.end());
  EXPECT_EQ(u32_at(v, 40), 4294967259u);
  EXPECT_EQ(u32_at(v, 4), 4294967295u);
}

TEST(WavName, Shapes) {
  // The optional numbers appear as _c<n> and -d<n>. Counter 1 adds nothing and counter 2 adds _2.
  // In the channel, a space becomes '_' and a colon is dropped.
  EXPECT_EQ(voice_wav_name("2024-05-01", "ch1", "123456", 101, 2001, 1), "2024-05-01_ch1_voice_123456_c101-d2001.wav");
  EXPECT_EQ(voice_wav_name("2024-05-01", "ch1", "123456", std::nullopt, 2001, 1), "2024-05-01_ch1_voice_123456-d2001.wav");
  EXPECT_EQ(voice_wav_name("2024-05-01", "ch1", "123456", 7, std::nullopt, 1), "2024-05-01_ch1_voice_123456_c7.wav");
  EXPECT_EQ(voice_wav_name("2024-05-01", "a b:c", "000000", std::nullopt, std::nullopt, 2),
            "2024-05-01_a_bc_voice_000000_2.wav");
}

class Wavs : public ::testing::Test {
 protected:
  // Every WavFiles made here shares the fixture's manual clock, so tests move time for all writers
  // at once.
  WavFiles make(std::uint8_t boundary = 0, std::string dir = {}, bool audio = true) {
    OutputConfig cfg;
    cfg.day_boundary_hour = boundary;
    cfg.write_audio = audio;
    cfg.dir = dir.empty() ? tmp.str() : dir;
    return WavFiles(cfg, cfg.dir, clock);
  }
  ZoneGuard zone;
  TempDir tmp;
  // Starts at a fixed local time, which is why names carry 123456.
  std::shared_ptr<time::ManualClock> clock = std::make_shared<time::ManualClock>(jst(2024, 5, 1, 12, 34, 56));
};

TEST_F(Wavs, NamesCarryDayTimeAndParties) {
  auto w = make(4);
  clock->set(jst(2024, 5, 1, 2, 0, 0));
  // create returns an error only on failure, so a false value means the file was opened.
  ASSERT_FALSE(WavWriter::create(w, "ch1", std::nullopt, 2001));
  // With a boundary hour of 4, a call at 02:00 is filed under the previous day's date.
  EXPECT_EQ(w.find("ch1")->name(), "2024-04-30_ch1_voice_020000-d2001.wav");
  // close_wav returns the closed file's name; a second close of the same channel returns nothing.
  EXPECT_EQ(w.close_wav("ch1"), "2024-04-30_ch1_voice_020000-d2001.wav");
  EXPECT_FALSE(w.close_wav("ch1"));
  EXPECT_TRUE(fs::exists(tmp.path() / "2024-04-30_ch1_voice_020000-d2001.wav"));
}

TEST_F(Wavs, HeaderIsRightAfterEveryAppend) {
  auto w = make();
  ASSERT_FALSE(WavWriter::create(w, "ch1", 101, 2001));
  const auto path = tmp.path() / "2024-05-01_ch1_voice_123456_c101-d2001.wav";
  expect_valid_wav(path, {});
  std::vector<std::int16_t> all(1000);
  std::iota(all.begin(), all.end(), -500);
  std::vector<std::int16_t> so_far;
  // Appends four chunks of 250 samples and checks the whole file after each one, so the header is
  // already correct mid-call.
  for (std::size_t at = 0; at < all.size(); at += 250) {
    std::vector<std::int16_t> part(all.begin() + at, all.begin() + at + 250);
    ASSERT_FALSE(w.append_samples("ch1", part));
    so_far.insert(so_far.end(), part.begin(), part.end());
    expect_valid_wav(path, so_far);
  }
  const auto b = read_bytes(path);
  // 1000 samples give 2000 data bytes, 2036 for RIFF and 2044 in total.
  EXPECT_EQ(u32_at(b, 4), 2036u);
  EXPECT_EQ(u32_at(b, 40), 2000u);
  EXPECT_EQ(b.size(), 2044u);
  EXPECT_FALSE(w.close_wav("ch1") == std::nullopt);
  expect_valid_wav(path, all);
}

TEST_F(Wavs, ClashingNamesGetCounters) {
  auto w = make();
  // Three create/close rounds on one channel give the bare name, then _2, then _3.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(WavWriter::create(w, "ch1", std::nullopt, std::nullopt));
    (void)w.close_wav("ch1");
  }
  // Another channel whose safe name is the same clashes with the same files.
  ASSERT_FALSE(WavWriter::create(w, "ch:1", std::nullopt, std::nullopt));
  // The fourth clash gets _4.
  EXPECT_EQ(w.find("ch:1")->name(), "2024-05-01_ch1_voice_123456_4.wav");
  EXPECT_EQ(file_names(tmp.path()),
            (std::vector<std::string>{"2024-05-01_ch1_voice_123456.wav", "2024-05-01_ch1_voice_123456_2.wav",
                                      "2024-05-01_ch1_voice_123456_3.wav", "2024-05-01_ch1_voice_123456_4.wav"}));
}

TEST_F(Wavs, ClashLimitIsAFailure) {
  auto w = make();
  write_text(tmp.path() / "2024-05-01_ch1_voice_123456.wav", "");
  // Takes the bare name and _2 through _1000, so every candidate is used.
  for (int n = 2; n <= 1000; ++n) write_text(tmp.path() / fmt::format("2024-05-01_ch1_voice_123456_{}.wav", n), "");
  auto e = WavWriter::create(w, "ch1", std::nullopt, std::nullopt);
  ASSERT_TRUE(e);
  // The error carries the last name tried; no file is opened.
  EXPECT_EQ(e->path, (tmp.path() / "2024-05-01_ch1_voice_123456_1000.wav").string());
  EXPECT_FALSE(w.is_open("ch1"));
}

TEST_F(Wavs, IdleFilesCloseAt30s) {
  auto w = make();
  ASSERT_FALSE(WavWriter::create(w, "ch1", std::nullopt, std::nullopt));
  ASSERT_FALSE(w.append_samples("ch1", std::vector<std::int16_t>(80, 1)));
  // At 29,999 ms of idleness the file stays open.
  clock->advance(std::chrono::milliseconds(29999));
  EXPECT_TRUE(w.close_idle().empty());
  EXPECT_TRUE(w.is_open("ch1"));
  // At exactly 30,000 ms it is closed. A clean close reports no errors, so the list is still
  // empty.
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(w.close_idle().empty());
  EXPECT_FALSE(w.is_open("ch1"));
}

TEST_F(Wavs, ClockGoingBackClosesNothing) {
  auto w = make();
  ASSERT_FALSE(WavWriter::create(w, "ch1", std::nullopt, std::nullopt));
  // A backward step makes the idle time negative, which never reaches the 30 s limit.
  clock->advance(-std::chrono::hours(1));
  (void)w.close_idle();
  EXPECT_TRUE(w.is_open("ch1"));
}

TEST_F(Wavs, AudioOffCreatesNothing) {
  auto off = make(0, {}, false);
  // With audio off, create reports no error but opens nothing and writes no file.
  EXPECT_FALSE(WavWriter::create(off, "ch1", std::nullopt, std::nullopt));
  EXPECT_FALSE(off.is_open("ch1"));
  EXPECT_TRUE(file_names(tmp.path()).empty());
}

TEST_F(Wavs, FolderThatCannotBeMadeGivesOneErrorThen30sOfSilence) {
  const auto blocked = tmp.path() / "out";
  // A plain file named "out" stops the output folder from being created.
  write_text(blocked, "x");
  auto w = make(0, blocked.string());
  auto e = WavWriter::create(w, "ch1", std::nullopt, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, (blocked / "2024-05-01_ch1_voice_123456.wav").string());
  clock->advance(std::chrono::seconds(29));
  // Within 30 s of a failure, further creates stay silent and open nothing.
  EXPECT_FALSE(WavWriter::create(w, "ch1", std::nullopt, std::nullopt));
  EXPECT_FALSE(w.is_open("ch1"));
  clock->advance(std::chrono::seconds(1));
  // At 30 s the failure is reported again.
  EXPECT_TRUE(WavWriter::create(w, "ch1", std::nullopt, std::nullopt));
}

TEST_F(Wavs, UnsetFolderIsAWriterError) {
  OutputConfig cfg;
  // An empty folder fails at create with its own message instead of a path error.
  WavFiles w(cfg, "", clock);
  auto e = WavWriter::create(w, "ch1", std::nullopt, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "出力先が設定されていない");
  EXPECT_FALSE(w.is_open("ch1"));
}

TEST_F(Wavs, DroppedWriterLeavesAValidFile) {
  const auto path = tmp.path() / "2024-05-01_ch1_voice_123456.wav";
  std::vector<std::int16_t> pcm(1000);
  std::iota(pcm.begin(), pcm.end(), 0);
  {
    auto w = make();
    ASSERT_FALSE(WavWriter::create(w, "ch1", std::nullopt, std::nullopt));
    ASSERT_FALSE(w.append_samples("ch1", std::span(pcm).first(600)));
    ASSERT_FALSE(w.append_samples("ch1", std::span(pcm).subspan(600)));
  }  // dropped without finish
  expect_valid_wav(path, pcm);
}

TEST_F(Wavs, KilledProcessMidCallLeavesAValidFile) {
  const auto path = tmp.path() / "2024-05-01_ch1_voice_123456.wav";
  std::vector<std::int16_t> pcm(1000);
  std::iota(pcm.begin(), pcm.end(), 100);
  // The child writes and then kills itself, so no destructor runs; exit codes 2–4 mark which step
  // failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto w = make();
    if (WavWriter::create(w, "ch1", std::nullopt, std::nullopt)) ::_exit(2);
    if (w.append_samples("ch1", std::span(pcm).first(300))) ::_exit(3);
    if (w.append_samples("ch1", std::span(pcm).subspan(300))) ::_exit(4);
    ::kill(::getpid(), SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A signalled status shows the child reached the kill rather than exiting early on a failed
  // step.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  expect_valid_wav(path, pcm);
}

TEST_F(Wavs, FinishAllEmptiesTheTableAndKeepsKeptErrorsFirst) {
  auto w = make();
  ASSERT_FALSE(WavWriter::create(w, "a", std::nullopt, std::nullopt));
  ASSERT_FALSE(WavWriter::create(w, "b", std::nullopt, std::nullopt));
  // keep stores an error for finish_all to return ahead of any errors from closing. Closing a and
  // b gives none here, so only the kept one comes back.
  w.keep(WriterError{"p", "m"});
  auto errors = w.finish_all();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, "p");
  EXPECT_FALSE(w.is_open("a"));
  EXPECT_FALSE(w.is_open("b"));
}

}  // namespace
}  // namespace zyr::engine
