// The command frame (argument texts, extra members, a blocking job that never runs) and the
// output-file commands over a fixture output folder.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "platform/runtime/pool.hpp"
#include "task_commands_support.hpp"

namespace zyr::app::commands::task_test {
namespace {

// Runs the output-file commands against a fixture folder built in the constructor. The folder
// holds a frames file with a CRLF line and an unterminated tail, an events file, a wav at top
// level, another wav under replay, and a text file that must not be listed. Tests go through
// CommandTest's call, which returns an ok flag with either a JSON value or raw bytes, or through
// window_->invoke with h_.await_reply when replies must arrive on their own. The whole-file reads
// share the read budget in state_. After the runtime's blocking pool is shut down, every blocking
// job handed to it is dropped, and the last test relies on this.
class FileCommands : public CommandTest {
 protected:
  FileCommands() {
    store_config();
    write_file(out() / "2024-05-01_t61.frames.jsonl", "ab\r\ncd\nef");
    write_file(out() / "2024-05-01_t61.events.jsonl", "x\ny\n");
    write_file(out() / "2024-05-01_t61_voice_120000.wav", wav_);
    write_file(out() / "replay" / "2024-05-02_t102_voice_130000_c12.wav", "RIFF");
    write_file(out() / "notes.txt", "not listed");
  }
  // The explicit length of 14 keeps the embedded NUL and the high bytes, which the C-string
  // constructor would cut at the first zero; the byte comparisons below would catch any loss.
  const std::string wav_ = std::string("RIFF\0\x01\xff\x7f data", 14);
};

TEST_F(FileCommands, ArgumentFailuresNameTheKeyAndExtraMembersAreIgnored) {
  // A missing key is reported as the invalid-args prefix naming the key and the command, followed
  // by the shell's missing-key wording.
  EXPECT_EQ(call("set_iq_recording", {{"radioId", "r1"}}).value,
            "invalid args `on` for command `set_iq_recording`: command set_iq_recording missing required key on");
  auto bad = call("read_jsonl", {{"name", "2024-05-01_t61.frames.jsonl"}, {"offset", "0"}, {"maxBytes", 10}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `offset` for command `read_jsonl`: ")) << bad.value;
  // A negative offset fails just as the string offset above does.
  EXPECT_FALSE(call("read_jsonl", {{"name", "x"}, {"offset", -1}, {"maxBytes", 10}}).ok);
  // A member no command names changes nothing.
  auto stopped = call("stop_all", {{"unused", 1}});
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, nullptr);
  // The extra member is ignored, so the failure here comes from the unknown radio id and not from
  // the arguments.
  auto off = call("set_iq_recording", {{"radioId", "nope"}, {"on", false}, {"extra", {1, 2}}});
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.value, "無線機 nope が無い");
}

TEST_F(FileCommands, ListingIgnoresArgumentsAndSortsReplayLast) {
  // Only names in the listed forms appear, so notes.txt is left out and four entries remain.
  auto listed = call("list_output_files", {{"anything", true}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 4u) << listed.value;
  std::vector<std::string> names;
  for (const auto& e : listed.value) names.push_back(e["name"]);
  // Entries come in name order, and the replay file comes last with the replay/ prefix in its
  // name.
  EXPECT_EQ(names, (std::vector<std::string>{"2024-05-01_t61.events.jsonl", "2024-05-01_t61.frames.jsonl",
                                             "2024-05-01_t61_voice_120000.wav",
                                             "replay/2024-05-02_t102_voice_130000_c12.wav"}));
  // Entry 2 is the top-level wav; its business_day and channel come from the parts of its file
  // name, and size is the fixture's 14 bytes.
  const json& wav = listed.value[2];
  EXPECT_EQ(wav["kind"], "wav");
  EXPECT_EQ(wav["business_day"], "2024-05-01");
  EXPECT_EQ(wav["channel"], "t61");
  EXPECT_EQ(wav["size"], wav_.size());
  EXPECT_EQ(wav["replay"], false);
  EXPECT_EQ(listed.value[3]["replay"], true);
}

TEST_F(FileCommands, ReadWavAnswersTheFilesBytes) {
  auto got = call("read_wav", {{"name", "2024-05-01_t61_voice_120000.wav"}});
  ASSERT_TRUE(got.is_bytes) << got.value;
  EXPECT_EQ(got.bytes, wav_);
  auto replay = call("read_wav", {{"name", "replay/2024-05-02_t102_voice_130000_c12.wav"}});
  ASSERT_TRUE(replay.is_bytes);
  EXPECT_EQ(replay.bytes, "RIFF");
  // A jsonl file, a name in no listed form and a path climbing out of the output folder all get
  // the same refusal text, so the reply does not tell which check failed.
  for (const char* name : {"2024-05-01_t61.frames.jsonl", "notes.txt", "../data/config.json"}) {
    auto refused = call("read_wav", {{"name", name}});
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_EQ(refused.value, "このファイルは読めません") << name;
  }
}

TEST_F(FileCommands, ReadJsonlPages) {
  const std::string frames = "2024-05-01_t61.frames.jsonl";  // "ab\r\ncd\nef"
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::uint64_t max_bytes;
    bool ok;
    json value;
  };
  // In "ab\r\ncd\nef" the newlines are at bytes 3 and 6, so a read from 0 returns two lines and
  // next_offset 7, where "ef" starts; from 7 the unterminated "ef" is held back and 7 comes back
  // again. A limit of 5 covers bytes 0..4, which ends inside "cd", so only the first line comes
  // back, with next_offset 4. Reading at the end (9) or past it (900), or reading the
  // newline-terminated events file to its end, answers next_offset null. A limit of 0 is raised to
  // 1, which is too small for any line.
  const Case cases[] = {
      // Everything complete, the carriage return kept; the unterminated last line waits.
      {frames, 0, 100, true, json::parse(R"({"lines":["ab\r","cd"],"next_offset":7})")},
      {frames, 7, 100, true, json::parse(R"({"lines":[],"next_offset":7})")},
      // A limit ending inside the second line.
      {frames, 0, 5, true, json::parse(R"({"lines":["ab\r"],"next_offset":4})")},
      // 0 reads as 1.
      {frames, 0, 0, false, "1 行が長すぎて読めません（上限 1 バイト）"},
      {frames, 9, 10, true, json::parse(R"({"lines":[],"next_offset":null})")},
      {frames, 900, 10, true, json::parse(R"({"lines":[],"next_offset":null})")},
      {"2024-05-01_t61.events.jsonl", 0, 16777217, true, json::parse(R"({"lines":["x","y"],"next_offset":null})")},
      {"2024-05-01_t61_voice_120000.wav", 0, 10, false, "このファイルは読めません"},
      {"2024-05-09_t61.frames.jsonl", 0, 10, false, nullptr},  // listed form, but no such file
  };
  for (const auto& c : cases) {
    auto got = call("read_jsonl", {{"name", c.name}, {"offset", c.offset}, {"maxBytes", c.max_bytes}});
    EXPECT_EQ(got.ok, c.ok) << c.name << " " << c.offset << " " << got.value;
    // A null expected value marks a file that cannot be opened; only the fixed prefix of that
    // error is checked.
    if (c.value.is_null()) {
      EXPECT_TRUE(got.value.get<std::string>().starts_with("ファイルを読めませんでした: ")) << got.value;
    } else {
      EXPECT_EQ(got.value, c.value) << c.name << " " << c.offset << " " << c.max_bytes;
    }
  }
}

TEST_F(FileCommands, WholeFileReadsWaitTheirTurnForTheReadBudget) {
  runtime::Budget& budget = *state_->read_budget;
  // The whole budget, as reads in progress would hold it.
  runtime::Budget::Share taken = budget.async_acquire(budget.capacity(), boost::asio::use_future).get();
  const std::uint64_t ids[] = {
      window_->invoke("read_jsonl", {{"name", "2024-05-01_t61.events.jsonl"}, {"offset", 0}, {"maxBytes", 100}}),
      window_->invoke("read_wav", {{"name", "2024-05-01_t61_voice_120000.wav"}}),
      window_->invoke("list_calls", {{"businessDay", "2024-05-01"}, {"replay", false}}),
  };
  // All three requests must be parked on the budget before the release; otherwise the release
  // could come before they ask, and the queueing would go untested.
  EXPECT_TRUE(h_.run_until([&] { return budget.waiting() == std::size(ids); })) << budget.waiting();
  taken.release();

  const auto jsonl = h_.await_reply(*window_, ids[0]);
  ASSERT_TRUE(jsonl);
  EXPECT_EQ((*jsonl)[3], json::parse(R"({"lines":["x","y"],"next_offset":null})")) << *jsonl;
  const auto wav = h_.await_reply(*window_, ids[1]);
  ASSERT_TRUE(wav);
  // A bytes reply has another shape: index 0 is 1 and index 2 holds the file as base64, while the
  // JSON replies carry their payload at index 3.
  ASSERT_EQ((*wav)[0], 1) << *wav;
  EXPECT_EQ(base64_decode((*wav)[2].get<std::string>()), wav_);
  const auto calls = h_.await_reply(*window_, ids[2]);
  ASSERT_TRUE(calls);
  // Without replay, list_calls finds only the top-level wav; the replay file sits under replay and
  // carries another business day.
  ASSERT_EQ((*calls)[3].size(), 1u) << *calls;
  EXPECT_EQ((*calls)[3][0]["name"], "2024-05-01_t61_voice_120000.wav");
  // Each share is handed back once its reply is done, so the budget drains to zero.
  EXPECT_TRUE(h_.run_until([&] { return budget.held() == 0; })) << budget.held();
}

TEST_F(FileCommands, AReadWhoseBlockingJobNeverRunsIsInterrupted) {
  // Every job handed to the blocking pool from now on is dropped without running.
  h_.app.runtime().blocking_pool().shutdown();
  const std::string interrupted = "処理が中断しました: " + runtime::JoinError{runtime::JoinError::Cancelled, {}}.describe();
  // Each of these three commands does its work as a blocking job, so each fails with the same
  // interrupted text once the pool is down.
  const json calls[] = {
      {"list_output_files", json::object()},
      {"read_jsonl", {{"name", "2024-05-01_t61.frames.jsonl"}, {"offset", 0}, {"maxBytes", 10}}},
      {"read_wav", {{"name", "2024-05-01_t61_voice_120000.wav"}}},
  };
  for (const auto& c : calls) {
    auto got = call(c[0], c[1]);
    EXPECT_FALSE(got.ok) << c;
    EXPECT_EQ(got.value, interrupted) << c;
  }
}

}  // namespace
}  // namespace zyr::app::commands::task_test
