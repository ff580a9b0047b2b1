// The voice-tuning commands: the parameters' decoding (defaults, clamps, speed forms, null
// against absent, the array form), the stored file, and the preview sessions (kept, evicted,
// bypassed, flushed).

#include <fstream>

#include "app/tests/commands_support.hpp"
#include "zyr-app-core/tuning.hpp"

namespace zyr::app::commands::test {
namespace {

using nlohmann::json;

// Drives the voice-tuning commands and the tuning_preview command through CommandsTest's call
// helper, checking both the decoded answer values and the raw answer text. kDefaults is the exact
// compact text get_voice_tuning must return after an empty params object, so its member order is
// tested along with its values. The Tuning fixture adds three helpers: one reads the tuning back
// through the command, one copies the preview session order under the previews mutex, and one
// builds a single preview request. Preview sessions are shared state inside state_, so each
// preview call in a test can change what sessions() reports next.
constexpr std::string_view kDefaults =
    R"({"auto":true,"agc_enabled":true,"target_dbfs":-20.0,"max_boost_db":24.0,"speed":"normal","gate_dbfs":-55.0,)"
    R"("fixed_gain_db":0.0,"noise_reduction":0.0,"low_cut_hz":200.0,"high_cut_hz":4000.0,"presence_db":0.0,"compression":0.0})";

class Tuning : public CommandsTest {
 protected:
  // Reads the values back through get_voice_tuning rather than from state_, so a test sees exactly
  // what the command answers.
  json stored() { return call("get_voice_tuning").value; }
  std::vector<std::string> sessions() {
    // The previews mutex is held while the order is copied, so no preview call can change it
    // during the copy.
    std::lock_guard lock(state_->previews.mutex);
    // No session table means no preview has run yet, and the result is then an empty list.
    if (!state_->previews.sessions) return {};
    // The order container is copied as it stands. Front is the oldest: after A, B, C, D, the next
    // new session drops A.
    return {state_->previews.sessions->order.begin(), state_->previews.sessions->order.end()};
  }
  // Every member of the named object form is always sent, because PreviewRequestDecoding shows
  // that leaving out session or last is refused.
  Answer preview(const std::string& session, bool reset, std::vector<int> pcm, bool bypass = false, bool last = false) {
    return call("tuning_preview",
                {{"req", {{"session", session}, {"reset", reset}, {"pcm", pcm}, {"bypass", bypass}, {"last", last}}}});
  }
};

TEST_F(Tuning, EmptyParamsStoreTheDefaultsInTheirOrder) {
  // Non-default values are stored first, so the later comparison proves that an empty object
  // resets every member instead of keeping earlier ones.
  ASSERT_EQ(call("set_voice_tuning", {{"params", {{"auto", false}, {"speed", "fast"}}}}), ok(nullptr));
  EXPECT_EQ(stored()["speed"], "fast");
  ASSERT_EQ(call("set_voice_tuning", {{"params", json::object()}}), ok(nullptr));
  // The raw text is compared with kDefaults, which checks the values and also the member order of
  // the answer.
  EXPECT_EQ(call("get_voice_tuning").raw, kDefaults);
  // The reset is persisted to the data folder as well as answered.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "data" / "voice_tuning.json"));
}

TEST_F(Tuning, ValuesAreDecodedAndClamped) {
  struct Case {
    json params;
    std::string key;
    json stored;  // null: refused with the argument error
  };
  // These cases show the clamps. target_dbfs 0 gives -10 and -30 is kept. low_cut_hz 30 gives 0
  // and 70 gives 100. high_cut_hz 3950 gives 4000 and 3850 gives 3800. noise_reduction 150 gives
  // 100. 1e39 gives -20, the kDefaults value. speed accepts a lowercase string or an object with
  // exactly one null member. Unknown keys are ignored. An array fills members by position in
  // kDefaults order, and a short one leaves the rest untouched. A null value, a wrong type, a
  // thirteen-element array or a bare string is refused.
  const Case cases[] = {
      {{{"target_dbfs", 0}}, "target_dbfs", -10.0},
      {{{"target_dbfs", -30}}, "target_dbfs", -30.0},
      {{{"low_cut_hz", 30}}, "low_cut_hz", 0.0},
      {{{"low_cut_hz", 70}}, "low_cut_hz", 100.0},
      {{{"high_cut_hz", 3950}}, "high_cut_hz", 4000.0},
      {{{"high_cut_hz", 3850}}, "high_cut_hz", 3800.0},
      {{{"noise_reduction", 150}}, "noise_reduction", 100.0},
      {{{"target_dbfs", 1e39}}, "target_dbfs", -20.0},
      {{{"speed", "slow"}}, "speed", "slow"},
      {{{"speed", {{"fast", nullptr}}}}, "speed", "fast"},
      {{{"unknown", 1}, {"auto", false}}, "auto", false},
      {json::array({false, false, -18}), "target_dbfs", -18.0},
      {json::array({false}), "agc_enabled", true},
      {{{"speed", "Slow"}}, "speed", nullptr},
      {{{"speed", {{"slow", 1}}}}, "speed", nullptr},
      {{{"speed", json::object()}}, "speed", nullptr},
      {{{"speed", {{"slow", nullptr}, {"fast", nullptr}}}}, "speed", nullptr},
      {{{"speed", 2}}, "speed", nullptr},
      {{{"auto", nullptr}}, "auto", nullptr},
      {{{"target_dbfs", nullptr}}, "target_dbfs", nullptr},
      {{{"auto", 1}}, "auto", nullptr},
      {{{"gate_dbfs", "-50"}}, "gate_dbfs", nullptr},
      {json::array({true, true, -20, 24, "normal", -55, 0, 0, 200, 4000, 0, 0, 1}), "auto", nullptr},
      {"defaults", "auto", nullptr},
  };
  // Each case starts from a known state with target_dbfs at -25, which is not a default, so a
  // refused case shows up as that value surviving.
  for (const auto& c : cases) {
    ASSERT_EQ(call("set_voice_tuning", {{"params", {{"auto", true}, {"speed", "normal"}, {"target_dbfs", -25}}}}), ok(nullptr));
    auto a = call("set_voice_tuning", {{"params", c.params}});
    // A null expectation marks a refused case. The error must name the params argument, and
    // target_dbfs must still read -25, which proves a rejected call stored nothing.
    if (c.stored.is_null()) {
      ASSERT_FALSE(a.ok) << c.params.dump();
      EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `params` for command `set_voice_tuning`: ")) << a;
      EXPECT_EQ(stored()["target_dbfs"], -25.0) << c.params.dump();
    } else {
      EXPECT_EQ(a, ok(nullptr)) << c.params.dump();
      EXPECT_EQ(stored()[c.key], c.stored) << c.params.dump();
    }
  }
  // With no params member at all, the failure is the shell's missing-key text, not the
  // invalid-args text.
  EXPECT_EQ(call("set_voice_tuning"), failed(shell::missing_key_text("set_voice_tuning", "params")));
}

TEST_F(Tuning, AFailedWriteKeepsTheStoredValues) {
  ASSERT_EQ(call("set_voice_tuning", {{"params", {{"gate_dbfs", -60}}}}), ok(nullptr));
  const fs::path file = dir_ / "data" / "voice_tuning.json";
  // The counter is read after the first successful write, so the later checks show that neither
  // the failed write nor either clear_caller_gains call moves it.
  const std::uint64_t counter = state_->voice_tuning->change_counter();
  fs::remove(file);
  // A non-empty directory now sits at the file's path, so writing there fails, and the error text
  // starts with that path.
  fs::create_directories(file / "occupied");
  auto a = call("set_voice_tuning", {{"params", {{"gate_dbfs", -40}}}});
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(a.value.get<std::string>().starts_with(file.string() + ": ")) << a;
  EXPECT_EQ(stored()["gate_dbfs"], -60.0);
  EXPECT_EQ(state_->voice_tuning->change_counter(), counter);
  // clear_caller_gains writes the same file, so it fails in the same way and with the same prefix.
  auto cleared = call("clear_caller_gains");
  ASSERT_FALSE(cleared.ok);
  EXPECT_TRUE(cleared.value.get<std::string>().starts_with(file.string() + ": ")) << cleared;

  // Once the directory is removed, clearing succeeds and leaves a file whose caller_gains member
  // is an empty object.
  fs::remove_all(file);
  EXPECT_EQ(call("clear_caller_gains"), ok(nullptr));
  std::ifstream in(file);
  const json written = json::parse(in);
  EXPECT_EQ(written["caller_gains"], json::object());
  // The counter is still unchanged after a successful clear, so clearing caller gains is not
  // counted as a tuning change.
  EXPECT_EQ(state_->voice_tuning->change_counter(), counter);
}

TEST_F(Tuning, PreviewRequestDecoding) {
  const json good = {{"session", "s"}, {"reset", true}, {"pcm", {1, 2}}, {"bypass", true}, {"last", false}};
  auto with = [&](const char* key, json v) {
    json r = good;
    r[key] = std::move(v);
    return r;
  };
  auto without = [&](const char* key) {
    json r = good;
    r.erase(key);
    return r;
  };
  // caller may be null, absent, or an integer from 0 to 65535. 65536, -1, 1.5 and even 1.0 are
  // refused, and so is a pcm sample of 32768 or a float. Unknown members are ignored. The array
  // form needs exactly six elements in this order: session, reset, caller, pcm, bypass, last.
  const std::pair<json, bool> cases[] = {
      {good, true},
      {with("caller", nullptr), true},
      {with("caller", 65535), true},
      {with("other", "x"), true},
      {json::array({"s", true, nullptr, {1, 2}, true, false}), true},
      {json::array({"s", true, 7, json::array(), false, false}), true},
      {with("caller", 65536), false},
      {with("caller", -1), false},
      {with("caller", 1.5), false},
      {with("caller", 1.0), false},
      {with("pcm", {32768}), false},
      {with("pcm", {1.0}), false},
      {with("reset", nullptr), false},
      {without("session"), false},
      {without("last"), false},
      {json::array({"s", true, nullptr, {1, 2}, true}), false},
      {json::array({"s", true, nullptr, {1, 2}, true, false, 1}), false},
  };
  for (const auto& [req, accepted] : cases) {
    auto a = call("tuning_preview", {{"req", req}});
    EXPECT_EQ(a.ok, accepted) << req.dump() << " → " << a;
    if (!accepted) {
      EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `req` for command `tuning_preview`: ")) << a;
    }
  }
  // The error for a missing member must name that member.
  auto missing = call("tuning_preview", {{"req", without("session")}});
  EXPECT_NE(missing.value.get<std::string>().find("session"), std::string::npos) << missing;
}

TEST_F(Tuning, PreviewSessionsKeepFourAndDropTheOldest) {
  // Four sessions fill the table. Sessions are dropped in creation order, not by last use.
  for (std::string s : {"A", "B", "C", "D"}) ASSERT_TRUE(preview(s, false, {0, 0}).ok);
  EXPECT_EQ(sessions(), (std::vector<std::string>{"A", "B", "C", "D"}));
  // Using A again does not make it younger: E drops it.
  ASSERT_TRUE(preview("A", false, {1}).ok);
  ASSERT_TRUE(preview("E", false, {1}).ok);
  EXPECT_EQ(sessions(), (std::vector<std::string>{"B", "C", "D", "E"}));
  // A comes back as a new session; a reset of C renews it in place among the newest.
  ASSERT_TRUE(preview("A", false, {1}).ok);
  // A's earlier state was dropped, so A is appended as the newest and C becomes the oldest.
  EXPECT_EQ(sessions(), (std::vector<std::string>{"C", "D", "E", "A"}));
  ASSERT_TRUE(preview("C", true, {1}).ok);
  EXPECT_EQ(sessions(), (std::vector<std::string>{"D", "E", "A", "C"}));
}

TEST_F(Tuning, BypassEchoesTheInputAndLastFlushesTheTail) {
  std::vector<int> pcm(400);
  // This gives a deterministic spread of samples over -10000..9999, because (i*7919) % 20000 is in
  // 0..19999. It is loud enough that the input level lies above the -120 floor.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int((i * 7919) % 20000) - 10000;
  auto echoed = preview("s", true, pcm, /*bypass=*/true, /*last=*/true);
  ASSERT_TRUE(echoed.ok) << echoed;
  // Bypass returns the input samples unchanged, even with last set.
  EXPECT_EQ(echoed.value["pcm"], json(pcm));
  EXPECT_TRUE(echoed.value["inputDb"].is_number());
  EXPECT_GT(echoed.value["inputDb"].get<double>(), -120.0);

  auto flushed = preview("t", true, pcm, false, /*last=*/true);
  ASSERT_TRUE(flushed.ok);
  // Without bypass, last=true flushes the tail, so 400 samples in give 656 out, 256 more than the
  // input.
  EXPECT_EQ(flushed.value["pcm"].size(), pcm.size() + 256);
  // After the flush, an empty follow-up on the same session yields no samples.
  EXPECT_EQ(preview("t", false, {}, false, false).value["pcm"], json::array());

  // A new session that has seen less than one block: levels at the floor; members in order.
  auto fresh = preview("u", true, {5, 5, 5});
  ASSERT_TRUE(fresh.ok);
  // The raw text must begin with the pcm member, so pcm is serialized first.
  EXPECT_TRUE(fresh.raw.starts_with(R"({"pcm":[)")) << fresh.raw;
  EXPECT_EQ(fresh.value["inputDb"], -120.0);
  EXPECT_EQ(fresh.value["outputDb"], -120.0);
  // The raw text is searched so that the member order is checked as well: inputDb, then gainDb,
  // then outputDb.
  EXPECT_LT(fresh.raw.find("\"inputDb\""), fresh.raw.find("\"gainDb\""));
  EXPECT_LT(fresh.raw.find("\"gainDb\""), fresh.raw.find("\"outputDb\""));
}

}  // namespace
}  // namespace zyr::app::commands::test
