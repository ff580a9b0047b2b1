// Compiling the voice component: the first instance left in the pool, independent components,
// and the refusals of modules that break the guest interface, with the texts the status shows.

#include <gtest/gtest.h>

#include <string>

#include "support/guests.hpp"
#include "zyr-engine/voice/voice_component.hpp"

namespace zyr::engine {
namespace {

using voice_test::guest;
using voice_test::GuestState;
using voice_test::word_pcm;

// Turns a compile result into one comparable string: "(compiled)" on success, otherwise the
// error's user-facing text. Tests can then compare whole messages, and an unexpected success shows
// up as a mismatch.
std::string compile_failure(std::span<const std::uint8_t> bytes) {
  auto c = VoiceComponent::compile(bytes);
  if (c) return "(compiled)";
  return c.error().text();
}

// A successful compile keeps the instance it made for its checks, so the pool holds exactly one
// idle instance.
TEST(CompileTest, GoodModuleLeavesOneIdleInstance) {
  auto c = VoiceComponent::compile(guest("voice"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->idle_instances(), 1u);
}

// Compiling the same bytes twice gives two distinct objects, each with its own idle instance.
// Later steps show b keeps working after a is gone.
TEST(CompileTest, SameBytesTwiceGiveIndependentComponents) {
  const auto bytes = guest("voice");
  auto a = VoiceComponent::compile(bytes);
  auto b = VoiceComponent::compile(bytes);
  ASSERT_TRUE(a && b);
  ASSERT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->idle_instances(), 1u);
  EXPECT_EQ((*b)->idle_instances(), 1u);

  // b moves into the factory before a is reset. The decode below must therefore match word_pcm for
  // a default GuestState with a released.
  ComponentFactory fb(std::move(*b));
  a->reset();
  auto d = fb.new_decoder();
  EXPECT_EQ(d->decode_word(42, 3, std::nullopt, std::nullopt, 0), word_pcm(42, 3, -1, -1, 0, GuestState{}));
}

TEST(CompileTest, BytesThatAreNoBinaryModule) {
  const std::vector<std::uint8_t> empty;
  const std::string text = "(module (memory (export \"memory\") 1))";
  const std::vector<std::uint8_t> wat(text.begin(), text.end());
  // Neither empty input nor module source in text form is a binary module. Only the prefix is
  // checked because the parser's own detail follows it.
  for (const auto& bytes : {empty, wat}) {
    const std::string failure = compile_failure(bytes);
    EXPECT_TRUE(failure.starts_with("追加ファイルを読み込めません: failed to parse the WebAssembly module: ")) << failure;
  }
}

TEST(CompileTest, AnyImportIsRefusedByName) {
  // The guest's single import is refused by its full name, wrapped as LoadFailed text.
  EXPECT_EQ(compile_failure(guest("imports")),
            "追加ファイルを読み込めません: unknown import: `env::log_line` has not been defined");
}

TEST(CompileTest, FirstInstanceFaultsArePassedOnUnchanged) {
  {
    // An unexpected abi_version result is kept as AbiMismatch (file 2, application 1), not folded
    // into LoadFailed like the faults below.
    auto c = VoiceComponent::compile(guest("abi2"));
    ASSERT_FALSE(c);
    const auto* abi = c.error().get_if<VoiceComponentError::AbiMismatch>();
    ASSERT_NE(abi, nullptr);
    EXPECT_EQ(abi->file, 2u);
    EXPECT_EQ(abi->app, 1u);
    EXPECT_EQ(c.error().text(), "追加ファイルの ABI が違います（ファイル 2、本体 1）");
  }
  struct Case {
    const char* guest;
    std::string expected;  // the whole text, or its start when the runtime's words follow
    // When prefix is true, only the part after "failed" is searched for, because the runtime
    // appends its own detail.
    bool prefix;
  };
  const std::string failed = "追加ファイルを読み込めません: ";
  const Case cases[] = {
      {"no_memory", failed + "memory を輸出していません", false},
      {"memory_global", failed + "memory を輸出していません", false},
      {"alloc_null", failed + "alloc が null を返しました", false},
      {"abi_trap", failed + "error while executing `abi_version`", true},
      {"lost_3params",
       failed + "type mismatch of exported function `voice_decode_lost`: expected (i32, i32) -> (i32), found (i32, "
                "i32, i32) -> (i32)",
       false},
      {"free_result",
       failed + "type mismatch of exported function `voice_decoder_free`: expected (i32) -> (), found (i32) -> (i32)",
       false},
      {"no_pcm_ptr", failed + "failed to find function export `voice_pcm_ptr`: the module has no export of that name",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    auto r = VoiceComponent::compile(guest(c.guest));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<VoiceComponentError::LoadFailed>());
    const std::string text = r.error().text();
    if (c.prefix) {
      // The expected fragment may sit anywhere in the text, but the text must still begin with the
      // common LoadFailed wording.
      EXPECT_NE(text.find(c.expected.substr(failed.size())), std::string::npos) << text;
      EXPECT_TRUE(text.starts_with(failed)) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

// A start, version or allocation call that never returns ends at the per-call bound (the
// component's own, not a test's), and the compilation fails like any failed instance.
TEST(CompileTest, AnInstanceThatNeverFinishesFailsTheCompilation) {
  // Each guest loops in a different call. The message must name that call and end with the
  // instruction-budget trap.
  const struct {
    const char* guest;
    const char* call;
  } cases[] = {{"start_spin", "the start function"}, {"spin_abi", "`abi_version`"}, {"spin_alloc", "`alloc`"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    auto r = VoiceComponent::compile(guest(c.guest));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<VoiceComponentError::LoadFailed>());
    const std::string text = r.error().text();
    EXPECT_TRUE(text.starts_with("追加ファイルを読み込めません: ")) << text;
    EXPECT_NE(text.find(std::string("error while executing ") + c.call), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(": wasm trap: instruction budget of the call exhausted")) << text;
  }
}

TEST(CompileTest, TrapWhileInstantiatingNamesTheTrap) {
  auto r = VoiceComponent::compile(guest("abi_trap"));
  ASSERT_FALSE(r);
  // abi_trap traps in abi_version, and the trap kind is carried through to the status text.
  EXPECT_NE(r.error().text().find(": wasm trap: unreachable"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace zyr::engine
