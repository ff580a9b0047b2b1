// Decoding through the voice component: exact PCM from the test guest, the pool of idle
// instances across calls and threads, and every guest failure with its log line and effect.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "support/guests.hpp"
#include "zyr-engine/voice/voice_component.hpp"

namespace zyr::engine {
namespace {

using voice_test::command_word;
using voice_test::guest;
using voice_test::GuestState;
using voice_test::ramp_pcm;
using voice_test::word_pcm;
using Cmd = voice_test::Command;

constexpr std::string_view kTarget = "zyr_engine::voice_component";
constexpr std::string_view kNoDecoder = "追加ファイルを使えない（この通話は音声なし）: ";
constexpr std::string_view kStopped =
    "追加ファイルの処理が止まった（この通話の音声を止め、次の通話は新しいインスタンスで始める）: ";

class DecoderTest : public ::testing::Test {
 protected:
  void load(std::string_view name, GuestBounds bounds = {}) {
    auto c = VoiceComponent::compile(guest(name), bounds);
    ASSERT_TRUE(c) << c.error().text();
    component_ = *c;
    factory_ = std::make_shared<ComponentFactory>(component_);
  }
  void SetUp() override { load("voice"); }

  std::vector<log::Record> warnings() {
    std::vector<log::Record> out;
    for (auto& r : logs_.sink().records())
      if (r.level == log::Level::Warn && r.target == kTarget) out.push_back(r);
    return out;
  }
  // Decodes an ordinary word with no cipher data.
  static Pcm word(VoiceDecoder& d, std::uint64_t w, std::uint8_t phase = 0) {
    return d.decode_word(w, phase, std::nullopt, std::nullopt, 0);
  }

  log::CaptureScope logs_;
  std::shared_ptr<VoiceComponent> component_;
  std::shared_ptr<ComponentFactory> factory_;
};

TEST_F(DecoderTest, WordsBecomeTheGuestsPcm) {
  auto d = factory_->new_decoder();
  // The first call finds the instance compilation made.
  EXPECT_EQ(component_->idle_instances(), 0u);
  const std::uint64_t w1 = 0x0123456789ABCDEFull;
  EXPECT_EQ(d->decode_word(w1, 5, std::nullopt, std::nullopt, 0x00030002u), word_pcm(w1, 5, -1, -1, 0x00030002u, {1, 0}));
  EXPECT_EQ(d->decode_word(0xFFFFFFFFFFFFFFFFull, 15, 3, 63, 0xFFFFFFFFu),
            word_pcm(0xFFFFFFFFFFFFFFFFull, 15, 3, 63, 0xFFFFFFFFu, {1, 1}));
  EXPECT_EQ(d->decode_word(0, 0, 0, 0, 0), word_pcm(0, 0, 0, 0, 0, {1, 2}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DecoderTest, LostWordsAndEmptyResults) {
  auto d = factory_->new_decoder();
  // A count of 0 gives no samples and no voice_pcm_ptr call.
  EXPECT_TRUE(d->decode_lost(0).empty());
  EXPECT_EQ(d->decode_lost(5), (Pcm{5, 0, 0}));
  EXPECT_TRUE(d->decode_word(command_word(Cmd::count, 0), 0, std::nullopt, std::nullopt, 0).empty());
  // One voice_pcm_ptr call so far: the lost words above.
  EXPECT_EQ(word(*d, 77), word_pcm(77, 0, -1, -1, 0, {1, 1}));
  // Counts beyond 32 bits reach the guest as the largest 32-bit value.
  EXPECT_EQ(d->decode_lost(std::numeric_limits<std::size_t>::max()), (Pcm{-1, -1, 2}));
  EXPECT_EQ(d->decode_lost(std::size_t(0x10000)), (Pcm{0, 1, 3}));
  EXPECT_FALSE(static_cast<ComponentDecoder&>(*d).is_silent());
}

TEST_F(DecoderTest, SampleCountAndPlaceLimits) {
  auto d = factory_->new_decoder();
  EXPECT_EQ(word(*d, command_word(Cmd::count, 655360)), ramp_pcm(655360));
  EXPECT_EQ(word(*d, command_word(Cmd::at_end, 1000)), ramp_pcm(1000));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DecoderTest, MemoryGrowthIsFollowed) {
  auto d = factory_->new_decoder();
  // Past the 64 MiB reservation: the sample sits in the last page of the grown memory.
  const Pcm grown = word(*d, command_word(Cmd::grow, 1100));
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_GT(std::uint16_t(grown[0]), 1100u);
  EXPECT_EQ(word(*d, 9), word_pcm(9, 0, -1, -1, 0, {1, 1}));
  EXPECT_EQ(word(*d, command_word(Cmd::at_end, 3)), ramp_pcm(3));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DecoderTest, PoolReusesInstancesLastInFirstOut) {
  {
    auto d = factory_->new_decoder();
    EXPECT_EQ(word(*d, 1), word_pcm(1, 0, -1, -1, 0, {1, 0}));
  }
  EXPECT_EQ(component_->idle_instances(), 1u);
  {
    // The same instance again: its second decoder.
    auto d = factory_->new_decoder();
    EXPECT_EQ(word(*d, 1), word_pcm(1, 0, -1, -1, 0, {2, 1}));
  }
  {
    // Two calls at once: the second one makes a fresh instance.
    auto a = factory_->new_decoder();
    auto b = factory_->new_decoder();
    EXPECT_EQ(word(*a, 2), word_pcm(2, 0, -1, -1, 0, {3, 2}));
    EXPECT_EQ(word(*b, 2), word_pcm(2, 0, -1, -1, 0, {1, 0}));
  }
  EXPECT_EQ(component_->idle_instances(), 2u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DecoderTest, DecodersKeepTheirComponentAlive) {
  std::weak_ptr<VoiceComponent> weak = component_;
  auto d = factory_->new_decoder();
  component_.reset();
  factory_.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(word(*d, 5), word_pcm(5, 0, -1, -1, 0, {1, 0}));
  d.reset();
  EXPECT_TRUE(weak.expired());
}

struct Failure {
  const char* name;
  std::uint64_t word;
  std::string reason;  // the reason in the log line, or its start when the runtime's text follows
  bool prefix;
};

TEST_F(DecoderTest, GuestFailuresSilenceTheCall) {
  const Failure cases[] = {
      {"trap", command_word(Cmd::trap, 0), "error while executing `voice_decode_word`", true},
      {"negative count", command_word(Cmd::count, std::uint32_t(-3)), "合成が失敗を返した（-3）", false},
      {"too many samples", command_word(Cmd::count, 655361), "PCM のサンプル数が多すぎる（655361）", false},
      {"null address", command_word(Cmd::null_ptr, 0), "PCM の場所が null", false},
      {"pcm_ptr traps", command_word(Cmd::ptr_trap, 0), "error while executing `voice_pcm_ptr`", true},
      {"one byte past the end", command_word(Cmd::past_end, 10), "PCM の場所がメモリの外（", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load("voice");
    logs_.sink().clear();
    {
      auto d = factory_->new_decoder();
      EXPECT_EQ(word(*d, 3), word_pcm(3, 0, -1, -1, 0, {1, 0}));
      EXPECT_TRUE(word(*d, c.word).empty());
      EXPECT_TRUE(static_cast<ComponentDecoder&>(*d).is_silent());
      // Every later word of the call is silent, and nothing more is logged.
      EXPECT_TRUE(word(*d, 4).empty());
      EXPECT_TRUE(d->decode_lost(2).empty());
      const auto w = warnings();
      ASSERT_EQ(w.size(), 1u);
      ASSERT_TRUE(w[0].message.starts_with(kStopped)) << w[0].message;
      const std::string reason = w[0].message.substr(kStopped.size());
      if (c.prefix) {
        EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
      } else {
        EXPECT_EQ(reason, c.reason);
      }
    }
    // The failed instance is gone; the next call starts on a fresh one.
    EXPECT_EQ(component_->idle_instances(), 0u);
    EXPECT_EQ(warnings().size(), 1u);
    {
      auto d = factory_->new_decoder();
      EXPECT_EQ(word(*d, 6), word_pcm(6, 0, -1, -1, 0, {1, 0}));
    }
  }
}

TEST_F(DecoderTest, TrapTextCarriesItsCauses) {
  auto d = factory_->new_decoder();
  EXPECT_TRUE(d->decode_lost(0).empty());
  EXPECT_TRUE(word(*d, command_word(Cmd::trap, 0)).empty());
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].message.ends_with(": wasm trap: unreachable")) << w[0].message;
}

TEST_F(DecoderTest, PcmEndingOneBytePastMemoryNamesAddressAndCount) {
  auto d = factory_->new_decoder();
  // The guest reports its memory size through a grown page count.
  const Pcm pages = word(*d, command_word(Cmd::grow, 0));
  ASSERT_EQ(pages.size(), 1u);
  const std::uint64_t end = std::uint64_t(std::uint16_t(pages[0])) * 65536;
  EXPECT_TRUE(word(*d, command_word(Cmd::past_end, 10)).empty());
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, std::string(kStopped) + "PCM の場所がメモリの外（" + std::to_string(end - 20 + 1) +
                              " から 10 サンプル）");
}

TEST_F(DecoderTest, InputBufferOutsideMemory) {
  load("alloc_outside");
  auto d = factory_->new_decoder();
  EXPECT_TRUE(d->decode_lost(0).empty());
  EXPECT_TRUE(word(*d, 1).empty());
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].message.starts_with(std::string(kStopped) + "out of bounds memory access")) << w[0].message;
  d.reset();
  EXPECT_EQ(component_->idle_instances(), 0u);
}

TEST_F(DecoderTest, RefusedOrTrappingStartGivesASilentDecoder) {
  const struct {
    const char* guest;
    std::string reason;
    bool prefix;
  } cases[] = {
      {"new_zero", "合成器を作れない（rate を受けない）", false},
      {"new_trap", "error while executing `voice_decoder_new`", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    load(c.guest);
    logs_.sink().clear();
    auto d = factory_->new_decoder();
    EXPECT_EQ(component_->idle_instances(), 0u);
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_TRUE(w[0].message.starts_with(kNoDecoder)) << w[0].message;
    const std::string reason = w[0].message.substr(kNoDecoder.size());
    EXPECT_TRUE(c.prefix ? reason.starts_with(c.reason) : reason == c.reason) << reason;
    // No guest calls: nothing comes back, nothing more is logged, nothing returns to the pool.
    EXPECT_TRUE(word(*d, 1).empty());
    EXPECT_TRUE(d->decode_lost(1).empty());
    d.reset();
    EXPECT_EQ(component_->idle_instances(), 0u);
    EXPECT_EQ(warnings().size(), 1u);
  }
}

TEST_F(DecoderTest, TrappingFreeIsSilentAndDropsTheInstance) {
  {
    auto d = factory_->new_decoder();
    EXPECT_TRUE(word(*d, command_word(Cmd::arm_free_trap, 0)).empty());
    EXPECT_FALSE(static_cast<ComponentDecoder&>(*d).is_silent());
  }
  EXPECT_EQ(component_->idle_instances(), 0u);
  EXPECT_TRUE(logs_.sink().records().empty());
}

// Guests that never return from one of the calls of a decoder, or that grow their memory
// without end: the call ends at its bound (the component's own), the instance is dropped as
// after any trap, the call goes on without audio, and the next call starts afresh.
TEST_F(DecoderTest, CallsOverTheirBoundsEndAndSilenceTheCall) {
  // A smaller budget than the component's keeps the ten calls below quick; the default one
  // ends the loops of the compilation tests and of the whole-engine test.
  const GuestBounds bounds{.instructions_per_call = 20'000'000};
  const std::string budget = "wasm trap: instruction budget of the call exhausted";
  const struct {
    const char* guest;
    std::string_view line;  // the warning's start
    std::string cause;      // its end
  } cases[] = {
      {"spin_new", kNoDecoder, budget},
      {"spin_lost", kStopped, budget},
      {"spin_word", kStopped, budget},
      {"spin_ptr", kStopped, budget},
      {"word_grow", kStopped, "wasm trap: linear memory would grow past its limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    load(c.guest, bounds);
    logs_.sink().clear();
    for (int call = 0; call < 2; ++call) {
      auto d = factory_->new_decoder();
      EXPECT_TRUE(d->decode_lost(0).empty());
      EXPECT_TRUE(word(*d, 7).empty());
      EXPECT_TRUE(static_cast<ComponentDecoder&>(*d).is_silent());
      EXPECT_TRUE(word(*d, 8).empty());  // silent from here on: no second bound to sit out
    }
    const auto w = warnings();
    ASSERT_EQ(w.size(), 2u);  // once per call
    for (const auto& r : w) {
      EXPECT_TRUE(r.message.starts_with(c.line)) << r.message;
      EXPECT_TRUE(r.message.ends_with(c.cause)) << r.message;
    }
    EXPECT_EQ(component_->idle_instances(), 0u);
  }
  // An end call that never returns drops its instance without a word, like a trapping one.
  load("spin_free", bounds);
  logs_.sink().clear();
  {
    auto d = factory_->new_decoder();
    EXPECT_EQ(word(*d, 3), word_pcm(3, 0, -1, -1, 0, {1, 0}));
  }
  EXPECT_EQ(component_->idle_instances(), 0u);
  EXPECT_TRUE(logs_.sink().records().empty());
}

// Bounds are the component's to set: a small budget ends a call sooner, and ordinary decoding
// stays far inside the default one.
TEST_F(DecoderTest, BoundsAreTheComponentsOwn) {
  // Enough to start an instance and a decoder, not to decode a word (a loop of 148 samples).
  load("voice", GuestBounds{.instructions_per_call = 100});
  auto d = factory_->new_decoder();
  ASSERT_FALSE(static_cast<ComponentDecoder&>(*d).is_silent());
  EXPECT_TRUE(word(*d, 7).empty());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].message.ends_with("instruction budget of the call exhausted")) << warnings()[0].message;

  load("voice", GuestBounds{.memory_bytes = 4 * 65536});
  logs_.sink().clear();
  auto e = factory_->new_decoder();
  EXPECT_EQ(word(*e, command_word(Cmd::grow, 1)).size(), 1u);  // within the limit
  EXPECT_TRUE(word(*e, command_word(Cmd::grow, 4)).empty());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(warnings()[0].message.ends_with("linear memory would grow past its limit")) << warnings()[0].message;
}

TEST_F(DecoderTest, ConcurrentCallsOnSeveralThreads) {
  constexpr int kThreads = 4, kCalls = 12, kWords = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        auto d = factory_->new_decoder();
        for (int i = 0; i < kWords; ++i) {
          const std::uint64_t w = (std::uint64_t(t) << 40) ^ (std::uint64_t(call) << 20) ^ std::uint64_t(i * 2654435761u);
          if (!d->decode_lost(0).empty()) ++mismatches;
          const Pcm pcm = d->decode_word(w, std::uint8_t(i % 16), std::uint8_t(t), std::nullopt, std::uint32_t(i));
          // The instance's history is not known here; everything else is.
          Pcm expected = word_pcm(w, i % 16, t, -1, std::uint32_t(i), {1, 0});
          if (pcm.size() != 160) {
            ++mismatches;
            continue;
          }
          expected[5] = pcm[5];
          expected[6] = pcm[6];
          expected[7] = pcm[7];
          if (pcm != expected) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GE(component_->idle_instances(), 1u);
  EXPECT_LE(component_->idle_instances(), std::size_t(kThreads));
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
}  // namespace zyr::engine
