// The demonstration recording through the whole engine (real replay input, decode thread,
// pipelines, recorder, statistics) into its output folder, checked against the recording's
// ground truth: every call with its parties, names, cipher and timing, the control messages,
// the T61 call WAV files, the statistics lines, and nothing written anywhere else. Faster
// replays must give byte-identical records.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unistd.h>

#include "platform/log/log.hpp"
#include "testing/demo/replay.hpp"
#include "testing/env/scoped_env.hpp"
#include "testing/scenario/recording.hpp"

namespace zyr::testing::demo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using scenario::GroundTruth;
using scenario::TruthCall;
using scenario::TruthChannel;

// The recording starts 2025-06-01T00:00:00Z; the engine dates in Tokyo time and its business
// day (boundary 03:00) is then 2025-06-01.
constexpr const char* kDay = "2025-06-01";
constexpr double kTimeTolerance = 0.005;  // T102 dates lie about 1 ms from the truth

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<json> read_lines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Seconds into the recording of a stamp such as "2025-06-01T09:00:02.361+09:00".
double recording_seconds(const std::string& ts) {
  EXPECT_EQ(ts.size(), 29u) << ts;
  EXPECT_EQ(ts.substr(0, 11), std::string(kDay) + "T") << ts;
  EXPECT_EQ(ts.substr(23), "+09:00") << ts;
  const double local = std::stod(ts.substr(11, 2)) * 3600 + std::stod(ts.substr(14, 2)) * 60 + std::stod(ts.substr(17, 6));
  return local - 9 * 3600;
}

std::string tag_text(const std::optional<std::array<std::uint8_t, 4>>& tag) {
  return tag ? fmt::format("{:02x}{:02x}{:02x}{:02x}", (*tag)[0], (*tag)[1], (*tag)[2], (*tag)[3]) : "";
}
std::string text_or_empty(const json& v) { return v.is_null() ? "" : v.get<std::string>(); }

// Every regular file below `root` with its size, skipping `skip`.
std::map<std::string, std::uintmax_t> tree(const fs::path& root, const fs::path& skip = {}) {
  std::map<std::string, std::uintmax_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[fs::relative(it->path(), root).string()] = it->is_regular_file() ? it->file_size() : 0;
  }
  return out;
}

// What one run left in its radio folder, sorted by the records' channel.
struct RunOutput {
  fs::path dir;
  std::map<std::string, std::string> files;  // name to bytes
  std::map<std::string, std::vector<json>> frames, events;
  std::vector<json> stats;
};

RunOutput collect(const fs::path& dir) {
  RunOutput out;
  out.dir = dir;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(entry.is_regular_file()) << name;
    EXPECT_TRUE(name.starts_with(std::string(kDay) + "_")) << name;
    out.files[name] = read_file(entry.path());
    auto& sink = name.ends_with(".frames.jsonl") ? out.frames : out.events;
    if (name.ends_with(".frames.jsonl") || name.ends_with(".events.jsonl")) {
      for (json& rec : read_lines(entry.path())) {
        const std::string ch = rec.at("ch");
        sink[ch].push_back(std::move(rec));
      }
    } else if (name.ends_with("_stats.jsonl")) {
      out.stats = read_lines(entry.path());
    }
  }
  return out;
}

std::vector<const json*> of_kind(const std::vector<json>& events, std::string_view kind) {
  std::vector<const json*> out;
  for (const json& e : events) {
    if (e.at("kind") == kind) out.push_back(&e);
  }
  return out;
}

// The data samples of a call WAV file: 8000 Hz mono 16-bit PCM.
std::size_t wav_samples(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return 0;
  const auto u16 = [&](std::size_t at) { return unsigned(std::uint8_t(bytes[at])) | unsigned(std::uint8_t(bytes[at + 1])) << 8; };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16(22), 1u);     // channels
  EXPECT_EQ(u32(24), 8000u);  // rate
  EXPECT_EQ(u16(34), 16u);    // bits
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), bytes.size() - 44);
  return (bytes.size() - 44) / 2;
}

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    const char* source = std::getenv("ZYR_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "ZYR_SOURCE_DIR names the source tree (ctest sets it)";
    if (source) presets_ = fs::path(source) / "presets";
    root_ = fs::temp_directory_path() / fmt::format("zyr-end-to-end-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // The engine dates in local time; a home of our own catches any write to the default places.
    env_.set("TZ", "Asia/Tokyo");
    env_.set("HOME", (root_ / "home").string());
    recording_ = root_ / "rec" / "demo.cu8";
    fs::create_directories(recording_.parent_path());
    auto t = scenario::write_recording(scenario::demo_scenario(), recording_);
    EXPECT_TRUE(t) << (t ? "" : t.error());
    if (t) truth_ = std::move(*t);
    before_ = tree(root_);
  }
  ~EndToEnd() override { fs::remove_all(root_); }

  RunOutput run(float speed) {
    ReplayRun r;
    r.recording = recording_;
    r.output_dir = root_ / "out" / fmt::format("x{}", speed);
    r.preset_dir = presets_;
    r.speed = speed;
    const auto outcome = replay_recording(r);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    if (!outcome) return {};
    EXPECT_TRUE(outcome->writer_errors.empty()) << outcome->writer_errors.front();
    EXPECT_EQ(outcome->dropped, 0u);
    EXPECT_EQ(outcome->radio_dir, r.output_dir / "replay");
    // The output folder holds the radio's folder and nothing else.
    std::vector<fs::path> top;
    for (const auto& entry : fs::directory_iterator(r.output_dir)) top.push_back(entry.path());
    EXPECT_EQ(top, std::vector<fs::path>{r.output_dir / "replay"});
    // A clean recording gives no warning on the way.
    for (const auto& rec : logs_.sink().records()) {
      EXPECT_GT(rec.level, log::Level::Warn) << rec.target << ": " << rec.message;
    }
    return collect(outcome->radio_dir);
  }

  // Nothing appeared, vanished or changed size outside the output folders.
  void expect_nothing_outside_output() {
    EXPECT_EQ(tree(root_, root_ / "out"), before_);
  }

  void expect_truth(const RunOutput& out);
  void expect_t102(const RunOutput& out, const TruthChannel& truth);
  void expect_t61(const RunOutput& out, const TruthChannel& truth);
  void expect_stats(const RunOutput& out);

  zyr::testing::ScopedEnv env_;
  log::CaptureScope logs_;
  fs::path presets_, root_, recording_;
  GroundTruth truth_;
  std::map<std::string, std::uintmax_t> before_;
};

void EndToEnd::expect_t102(const RunOutput& out, const TruthChannel& truth) {
  const std::vector<json>& events = out.events.at(truth.id);
  const auto starts = of_kind(events, "call_start");
  const auto ends = of_kind(events, "call_end");
  ASSERT_EQ(starts.size(), truth.calls.size()) << truth.id;
  ASSERT_EQ(ends.size(), truth.calls.size()) << truth.id;
  for (std::size_t i = 0; i < truth.calls.size(); ++i) {
    const TruthCall& want = truth.calls[i];
    const json& s = *starts[i];
    const json& sd = s.at("detail");
    SCOPED_TRACE(fmt::format("{} call {} ({} s)", truth.id, i, want.start_s));
    EXPECT_NEAR(recording_seconds(s.at("ts")), want.start_s, kTimeTolerance);
    EXPECT_EQ(sd.at("caller"), want.caller);
    EXPECT_EQ(sd.at("destination"), want.destination);
    EXPECT_EQ(text_or_empty(sd.at("caller_name")), want.caller_name.value_or(""));
    EXPECT_EQ(text_or_empty(sd.at("caller_tag")), tag_text(want.caller_tag));
    EXPECT_EQ(sd.at("cipher_mode"), *want.cipher_mode);
    EXPECT_EQ(sd.at("key_number"), *want.key_number);
    EXPECT_EQ(sd.at("key_known"), *want.key_known);

    const json& e = *ends[i];
    const json& ed = e.at("detail");
    EXPECT_NEAR(recording_seconds(e.at("ts")), want.end_s, kTimeTolerance);
    EXPECT_EQ(ed.at("caller"), want.caller);
    EXPECT_EQ(ed.at("destination"), want.destination);
    EXPECT_EQ(ed.at("voice_words"), *want.voice_words);
    EXPECT_EQ(ed.at("gap_words"), 0);
    EXPECT_EQ(ed.at("uncorrectable_words"), 0);
    EXPECT_NEAR(ed.at("duration_s").get<double>(), want.end_s - want.start_s, 2 * kTimeTolerance);
  }

  // Unit names in the order they were first heard.
  std::vector<std::pair<int, std::string>> names, want_names;
  for (const json* n : of_kind(events, "unit_name")) {
    names.emplace_back(n->at("detail").at("caller"), n->at("detail").at("name"));
    EXPECT_EQ(text_or_empty(n->at("detail").at("tag")),
              tag_text(std::find_if(truth.unit_names.begin(), truth.unit_names.end(), [&](const auto& u) {
                         return u.caller == n->at("detail").at("caller");
                       })->tag));
  }
  for (const auto& u : truth.unit_names) want_names.emplace_back(u.caller, u.name);
  EXPECT_EQ(names, want_names) << truth.id;

  // The messages of no known type, each once at its time.
  const auto controls = of_kind(events, "control");
  ASSERT_EQ(controls.size(), truth.controls.size()) << truth.id;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(controls[i]->at("detail").at("raw_hex"), truth.controls[i].raw_hex) << truth.id;
    EXPECT_EQ(controls[i]->at("detail").at("channel"), truth.controls[i].channel) << truth.id;
    EXPECT_NEAR(recording_seconds(controls[i]->at("ts")), truth.controls[i].t_s, kTimeTolerance) << truth.id;
  }

  // Every voice frame on air is a voice frame record.
  std::uint32_t voice = 0, want_voice = 0;
  for (const json& f : out.frames.at(truth.id)) voice += f.at("kind") == "voice";
  for (const TruthCall& c : truth.calls) want_voice += c.voice_frames;
  EXPECT_EQ(voice, want_voice) << truth.id;
}

void EndToEnd::expect_t61(const RunOutput& out, const TruthChannel& truth) {
  const std::vector<json>& events = out.events.at(truth.id);
  const std::vector<json>& frames = out.frames.at(truth.id);
  const auto starts = of_kind(events, "call_start");
  const auto ends = of_kind(events, "call_end");
  ASSERT_EQ(starts.size(), truth.calls.size()) << truth.id;
  ASSERT_EQ(ends.size(), truth.calls.size()) << truth.id;
  EXPECT_EQ(starts.size() + ends.size(), events.size()) << truth.id;

  // The fast associated control words the frames carried, by time.
  std::multimap<double, std::string> words;
  for (const json& f : frames) {
    if (f.contains("facch") && f.at("facch").at("ok") == true) {
      words.emplace(recording_seconds(f.at("ts")), f.at("facch").at("hex").get<std::string>());
    }
  }

  for (std::size_t i = 0; i < truth.calls.size(); ++i) {
    const TruthCall& want = truth.calls[i];
    SCOPED_TRACE(fmt::format("{} call {} ({} s)", truth.id, i, want.start_s));
    EXPECT_NEAR(recording_seconds(starts[i]->at("ts")), want.start_s, kTimeTolerance);
    const json& e = *ends[i];
    const json& ed = e.at("detail");
    EXPECT_NEAR(recording_seconds(e.at("ts")), want.end_s, kTimeTolerance);
    EXPECT_EQ(ed.at("voice_frames"), want.voice_frames);
    EXPECT_EQ(ed.at("lost_frames"), *want.lost_frames);
    EXPECT_NEAR(ed.at("duration_s").get<double>(), want.end_s - want.start_s, 2 * kTimeTolerance);

    // The parties travel in the set-up words just before the voice: caller, then destination,
    // 16 bits each after the header byte.
    const std::string setup = fmt::format("41{:04x}{:04x}", want.caller, want.destination);
    std::size_t setups = 0;
    for (auto it = words.lower_bound(want.start_s - 0.5); it != words.end() && it->first < want.start_s; ++it) {
      if (it->second.starts_with("41")) {
        EXPECT_TRUE(it->second.starts_with(setup)) << it->second;
        ++setups;
      }
    }
    EXPECT_GE(setups, 1u);

    // Its speech: one 40 ms frame of audio per traffic frame on air.
    ASSERT_TRUE(ed.contains("wav"));
    const std::string wav = ed.at("wav");
    ASSERT_TRUE(out.files.contains(wav)) << wav;
    EXPECT_EQ(wav_samples(out.files.at(wav)), *want.frames * 320u);
    EXPECT_NEAR(*want.frames * 0.04, want.end_s - want.start_s, 1e-6);
  }

  // Every control word is there at its time, but the first two of a burst may fall to the noise
  // the frame search was tracking just before it.
  double previous = -1.0;
  std::size_t in_burst = 0;
  for (const auto& m : truth.controls) {
    in_burst = m.t_s - previous > 0.2 ? 0 : in_burst + 1;
    previous = m.t_s;
    const auto near = std::find_if(words.lower_bound(m.t_s - kTimeTolerance), words.end(), [&](const auto& w) {
      return w.first > m.t_s + kTimeTolerance || w.second == m.raw_hex;
    });
    const bool found = near != words.end() && near->second == m.raw_hex;
    EXPECT_TRUE(found || in_burst < 2) << m.t_s << " " << m.raw_hex;
  }
}

void EndToEnd::expect_stats(const RunOutput& out) {
  // Per channel: what the lines count adds up to the records in the files.
  std::map<std::string, std::pair<std::size_t, std::size_t>> counted;
  bool radio_line = false;
  for (const json& line : out.stats) {
    EXPECT_EQ(line.at("radio"), kRadioId);
    if (line.contains("ch")) {
      counted[line.at("ch")].first += line.at("frames").get<std::size_t>();
      counted[line.at("ch")].second += line.at("events").get<std::size_t>();
    } else {
      radio_line = true;
      EXPECT_EQ(line.at("dropped"), 0);
      EXPECT_EQ(line.at("overflow"), 0);
    }
  }
  EXPECT_TRUE(radio_line);
  for (const auto& [ch, frames] : out.frames) {
    EXPECT_EQ(counted[ch].first, frames.size()) << ch;
    EXPECT_EQ(counted[ch].second, out.events.contains(ch) ? out.events.at(ch).size() : 0u) << ch;
  }
}

void EndToEnd::expect_truth(const RunOutput& out) {
  for (const TruthChannel& ch : truth_.channels) {
    SCOPED_TRACE(ch.id);
    if (ch.kind == "control") {
      // A T61 control channel is listed but never decoded.
      EXPECT_FALSE(out.frames.contains(ch.id));
      EXPECT_FALSE(out.events.contains(ch.id));
      continue;
    }
    ASSERT_TRUE(out.frames.contains(ch.id));
    ASSERT_TRUE(out.events.contains(ch.id));
    for (const json& f : out.frames.at(ch.id)) {
      EXPECT_EQ(f.at("radio"), kRadioId);
      EXPECT_EQ(f.at("standard"), ch.standard);
      EXPECT_EQ(f.at("freq_hz"), ch.freq_hz);
    }
    if (ch.standard == "t102-s") {
      expect_t102(out, ch);
    } else {
      expect_t61(out, ch);
    }
  }
  expect_stats(out);
}

// The records and audio of a run: every file but the statistics, whose queue figures follow
// the pace.
std::map<std::string, std::string> records(const RunOutput& out) {
  std::map<std::string, std::string> r = out.files;
  std::erase_if(r, [](const auto& f) { return f.first.ends_with("_stats.jsonl"); });
  return r;
}

TEST_F(EndToEnd, RealTimeReplayRecordsEveryCall) {
  const RunOutput out = run(1.0f);
  expect_truth(out);
  expect_nothing_outside_output();
  EXPECT_TRUE(fs::is_empty(root_ / "home"));
}

TEST_F(EndToEnd, FourTimesAndFastestGiveTheRealTimeRecords) {
  const RunOutput real_time = run(1.0f);
  const RunOutput fast = run(4.0f);
  const RunOutput fastest = run(0.0f);
  ASSERT_FALSE(records(real_time).empty());
  // The same files with the same bytes; the first differing file is named.
  for (const RunOutput* o : {&fast, &fastest}) {
    const auto a = records(real_time), b = records(*o);
    std::set<std::string> names_a, names_b;
    for (const auto& [n, _] : a) names_a.insert(n);
    for (const auto& [n, _] : b) names_b.insert(n);
    ASSERT_EQ(names_a, names_b) << o->dir;
    for (const auto& [n, bytes] : a) EXPECT_TRUE(bytes == b.at(n)) << n << " differs in " << o->dir;
    EXPECT_FALSE(o->stats.empty());
  }
  expect_truth(fastest);
  expect_nothing_outside_output();
}

}  // namespace
}  // namespace zyr::testing::demo
