// Raw I/Q capture: the byte form, when captures start and end, the pre-roll, the maximum
// length, a full queue, the files and sidecars, and the failures of the writer thread.

#include "zyr-engine/recording/iqrec.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/rec_fixtures.hpp"
#include "zyr-engine/clock.hpp"
#include "zyr-sdr/cu8.hpp"

namespace zyr::engine {
namespace {

using namespace rectest;
using namespace std::chrono_literals;

// Every report the recorder and its writer thread gave, in order.
class Reports {
 public:
  // The callback captures this, so Reports must outlive every recorder given it; the fixture
  // member outlives the recorders that tests make as locals.
  IqReportCallback callback() {
    return [this](const IqReport& r) {
      std::lock_guard lock(mu_);
      all_.push_back(r);
      cv_.notify_all();
    };
  }
  // Copies under the lock, so the filters below work on a snapshot while the writer thread may
  // still append.
  std::vector<IqReport> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  std::vector<IqRecordingStatus> statuses() const {
    std::vector<IqRecordingStatus> out;
    for (auto& r : all())
      if (auto* s = std::get_if<IqRecordingStatus>(&r)) out.push_back(*s);
    return out;
  }
  std::vector<WriterError> errors() const {
    std::vector<WriterError> out;
    for (auto& r : all())
      if (auto* e = std::get_if<WriterError>(&r)) out.push_back(*e);
    return out;
  }
  // Waits until some report satisfies `pred`.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu_);
    // The predicate is checked against every report at each wake; returns false if the timeout
    // passes first.
    return cv_.wait_for(lock, timeout, [&] { return std::any_of(all_.begin(), all_.end(), pred); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<IqReport> all_;
};

// A block of n samples, each with I = v and Q = -v.
std::vector<sdr::Sample> block(std::size_t n, float v = 0.5f) { return std::vector<sdr::Sample>(n, {v, -v}); }

class IqTest : public ::testing::Test {
 protected:
  // The clock, manual flag and voice stamp belong to the fixture and are shared with the recorder,
  // so tests drive time, the manual request and voice activity from outside.
  IqCaptureSettings settings(double rate = 1000.0) {
    IqCaptureSettings s;
    s.sizes = capture_sizes(rate);
    s.sizes.queue_capacity = 4096;  // the writer keeps up in these tests unless a test says otherwise
    s.radio_id = "r1";
    s.label = "Rx A:1";
    s.device = nlohmann::json{{"type", "cu8"}, {"path", "/x.cu8"}};
    s.gain = nlohmann::json{{"type", "none"}};
    s.center_hz = 270000000;
    s.sample_rate = rate;
    s.ppm = 0.5;
    s.output_dir = tmp.str();
    s.iq_on_voice = false;
    s.manual_request = manual;
    s.last_voice_ms = last_voice;
    s.clock = clock;
    s.report = reports.callback();
    return s;
  }
  // Each block is followed by one second on the clock, so when samples_per_block equals the rate,
  // every block is one second of signal.
  void push_seconds(IqRecorder& r, int blocks, std::size_t samples_per_block) {
    for (int i = 0; i < blocks; ++i) {
      r.push(block(samples_per_block));
      clock->advance(1s);
    }
  }
  fs::path iq() const { return tmp.path() / "iq"; }

  ZoneGuard zone;
  TempDir tmp;
  // The clock starts at 12:34:56 Japan time, which is why file names read 123456 and started_utc
  // reads 033456.
  std::shared_ptr<time::ManualClock> clock = std::make_shared<time::ManualClock>(jst(2024, 5, 1, 12, 34, 56));
  std::shared_ptr<std::atomic<bool>> manual = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::int64_t>> last_voice = std::make_shared<std::atomic<std::int64_t>>(0);
  Reports reports;
};

// Samples map from -1..1 onto 0..255 with 0 at 128 and are clamped outside that range; NaN of
// either sign gives 0 and infinity gives 255.
TEST(IqBytes, ConversionTable) {
  struct Case {
    float x;
    std::uint8_t b;
  } cases[] = {{-1.0f, 0}, {0.0f, 128}, {1.0f, 255}, {1.5f, 255}, {-1.5f, 0}, {NAN, 0}, {-NAN, 0}, {INFINITY, 255}};
  for (auto c : cases) EXPECT_EQ(iq_byte(c.x), c.b) << c.x;
  std::vector<std::uint8_t> out;
  convert_to_cu8(block(3, 1.0f), out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{255, 0, 255, 0, 255, 0}));
}

// 256 bytes give 128 samples, and converting them back yields every byte unchanged.
TEST(IqBytes, EightBitInputRoundTripsUnchanged) {
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = std::uint8_t(i);
  std::vector<sdr::Sample> samples(128);
  ASSERT_EQ(sdr::convert_u8_pairs(bytes, samples), 128u);
  std::vector<std::uint8_t> back;
  convert_to_cu8(samples, back);
  EXPECT_EQ(back, bytes);
}

// With voice capture on, voice counts from its stamp until 5000 ms later, inclusive. A stamp in
// the future or a stamp of 0 does not count, and a failure stamp holds voice off for 30000 ms.
TEST_F(IqTest, VoiceActivityWindowAndFailureHoldOff) {
  auto s = settings();
  s.iq_on_voice = true;
  IqRecorder r(s);
  const std::int64_t now = clock->now_millis();
  struct Case {
    std::int64_t voice;
    std::int64_t failure;  // 0: none
    bool active;
  } cases[] = {
      {now - 5000, 0, true},          {now - 5001, 0, false},          {now + 1, 0, false},
      {0, 0, false},                  {now, now - 29999, false},       {now, now - 30000, true},
  };
  for (auto c : cases) {
    last_voice->store(c.voice);
    r.shared()->failure_ms.store(std::uint64_t(c.failure));
    EXPECT_EQ(r.voice_active(), c.active) << c.voice - now << " " << c.failure;
  }
  // A recorder with voice capture off never sees voice, even with a current stamp.
  s.iq_on_voice = false;
  IqRecorder off(s);
  last_voice->store(now);
  r.shared()->failure_ms.store(0);
  EXPECT_FALSE(off.voice_active());
}

// Without a manual request or voice capture, nothing is kept for pre-roll, nothing is reported and
// no iq folder is made.
TEST_F(IqTest, NothingHappensWithoutATrigger) {
  IqRecorder r(settings());
  push_seconds(r, 3, 1000);
  EXPECT_EQ(r.preroll_bytes_held(), 0u);
  EXPECT_FALSE(r.recording());
  r.stop();
  EXPECT_TRUE(reports.all().empty());
  EXPECT_FALSE(fs::exists(iq()));
}

// Three one-second blocks of 1000 samples at two bytes each give 6000 bytes. The name joins the
// local start time, the label with ' ' as '_' and ':' dropped, the centre and the rate. The
// sidecar lists its keys in this fixed order, with device and gain members sorted.
TEST_F(IqTest, ManualCaptureWritesTheFileAndTheGoldenSidecar) {
  IqRecorder r(settings());
  manual->store(true);
  push_seconds(r, 3, 1000);
  EXPECT_TRUE(r.recording());
  r.stop();  // the sidecar and the last report are there when stop returns

  const auto cu8 = iq() / "2024-05-01_123456_Rx_A1_270000000_1000.cu8";
  const auto bytes = read_bytes(cu8);
  ASSERT_EQ(bytes.size(), 6000u);
  EXPECT_EQ(bytes[0], iq_byte(0.5f));
  EXPECT_EQ(bytes[1], iq_byte(-0.5f));
  EXPECT_EQ(read_text(iq() / "2024-05-01_123456_Rx_A1_270000000_1000.json"),
            "{\n"
            "  \"center_hz\": 270000000.0,\n"
            "  \"sample_rate\": 1000.0,\n"
            "  \"samples\": 3000,\n"
            "  \"started_utc\": \"20240501_033456000\",\n"
            "  \"preroll_samples\": 0,\n"
            "  \"radio_label\": \"Rx A:1\",\n"
            "  \"device\": {\n"
            "    \"path\": \"/x.cu8\",\n"
            "    \"type\": \"cu8\"\n"
            "  },\n"
            "  \"gain\": {\n"
            "    \"type\": \"none\"\n"
            "  },\n"
            "  \"gain_changed\": false,\n"
            "  \"ppm\": 0.5,\n"
            "  \"trigger\": \"manual\",\n"
            "  \"dropped_chunks\": 0\n"
            "}");
  auto st = reports.statuses();
  // Five statuses: the start with 0 bytes, one progress report per written second (2000, 4000,
  // 6000) and the final one with recording false.
  ASSERT_EQ(st.size(), 5u);
  EXPECT_EQ(st[0], (IqRecordingStatus{"r1", true, IqTrigger::Manual, cu8.string(), 0, 0}));
  EXPECT_EQ(st[1].bytes, 2000u);
  EXPECT_EQ(st[3].bytes, 6000u);
  EXPECT_EQ(st[4], (IqRecordingStatus{"r1", false, std::nullopt, cu8.string(), 6000, 0}));
  EXPECT_TRUE(reports.errors().empty());
}

// Two pre-roll seconds at 12:34:56.250 and 57.250, then the voice stamp at 58.250 starts the
// capture, so the file is named after the trigger, not after the start of the pre-roll.
TEST_F(IqTest, ACaptureReopensAsAReplayWithItsClock) {
  auto s = settings();
  s.iq_on_voice = true;
  IqRecorder r(s);
  clock->set(jst(2024, 5, 1, 12, 34, 56, 250));
  push_seconds(r, 2, 1000);  // two seconds of pre-roll
  last_voice->store(clock->now_millis());
  const time::Timestamp trigger = clock->now();
  push_seconds(r, 1, 1000);
  r.stop();

  const auto cu8 = iq() / "2024-05-01_123458_Rx_A1_270000000_1000.cu8";
  auto src = sdr::Cu8Source::open(cu8);
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ((*src)->sample_rate(), 1000.0);
  EXPECT_EQ((*src)->center_hz(), 270000000.0);
  EXPECT_EQ((*src)->length_samples(), 3000u);
  EXPECT_EQ((*src)->preroll_samples(), 2000u);
  ASSERT_TRUE((*src)->started_utc());
  EXPECT_EQ(*(*src)->started_utc(), "20240501_033458250");
  // 2000 pre-roll samples at 1000 per second put the replay start 2 s before the stamp.
  auto start = replay_start_from_stamp(*(*src)->started_utc(), (*src)->preroll_samples(), (*src)->sample_rate());
  ASSERT_TRUE(start);
  // The replay's clock starts at the first pre-roll sample: two seconds before the trigger.
  EXPECT_EQ(start->clock->now(), (time::Timestamp{trigger.seconds - 2, trigger.nanos}));
}

// Voice capture keeps at most five seconds of pre-roll. After seven blocks it holds 5 × 1000
// samples × 2 bytes = 10000 bytes and has reported nothing.
TEST_F(IqTest, VoiceCaptureStartsWithAFullPreRollAndEndsAfterFiveSeconds) {
  auto s = settings();
  s.iq_on_voice = true;
  IqRecorder r(s);
  push_seconds(r, 7, 1000);
  EXPECT_EQ(r.preroll_bytes_held(), 10000u);  // five seconds
  EXPECT_TRUE(reports.all().empty());
  last_voice->store(clock->now_millis());
  // Voice counts until 5000 ms after the stamp: the stamp's block and the next five.
  push_seconds(r, 6, 1000);
  EXPECT_TRUE(r.recording());
  push_seconds(r, 1, 1000);
  // This seventh block after the stamp comes 6000 ms past it, so the capture ends.
  EXPECT_FALSE(r.recording());
  r.stop();
  const auto files = file_names(iq());
  ASSERT_EQ(files.size(), 2u);
  // Names sort .cu8 before .json, so files[1] is the sidecar.
  const auto side = nlohmann::json::parse(read_text(iq() / files[1]));
  EXPECT_EQ(side["trigger"], "voice");
  EXPECT_EQ(side["preroll_samples"], 5000);
  EXPECT_EQ(side["samples"], 5000 + 6000);
}

// Withdrawing the request ends the capture before the next block is written, so only the first
// 2000 samples are kept.
TEST_F(IqTest, WithdrawnManualRequestEndsTheCaptureAtTheNextBlock) {
  IqRecorder r(settings());
  manual->store(true);
  push_seconds(r, 2, 1000);
  manual->store(false);
  push_seconds(r, 1, 1000);
  EXPECT_FALSE(r.recording());
  r.stop();
  EXPECT_EQ(nlohmann::json::parse(read_text(iq() / "2024-05-01_123456_Rx_A1_270000000_1000.json"))["samples"], 2000);
}

// The reported trigger stays manual while voice keeps the capture going.
TEST_F(IqTest, ManualTriggerStaysWhenVoiceTakesOver) {
  auto s = settings();
  s.iq_on_voice = true;
  IqRecorder r(s);
  manual->store(true);
  last_voice->store(clock->now_millis());
  push_seconds(r, 1, 1000);
  manual->store(false);
  push_seconds(r, 1, 1000);
  EXPECT_TRUE(r.recording());  // voice keeps it going
  r.stop();
  auto st = reports.statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st[0].trigger, IqTrigger::Manual);
}

// 85 blocks give 119000 bytes, and only 1000 bytes of the 86th fit. The capture stops at exactly
// 120000 bytes (60000 samples) and the manual request is cleared.
TEST_F(IqTest, MaximumLengthCutsTheChunkAndClearsTheManualRequest) {
  auto s = settings(100.0);  // 120000 bytes at most
  IqRecorder r(s);
  manual->store(true);
  for (int i = 0; i < 86; ++i) r.push(block(700));  // 1400 bytes each
  EXPECT_FALSE(r.recording());
  EXPECT_FALSE(manual->load());
  r.stop();
  const auto files = file_names(iq());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(read_bytes(iq() / files[0]).size(), 120000u);
  EXPECT_EQ(nlohmann::json::parse(read_text(iq() / files[1]))["samples"], 60000);
  // The cut chunk asks for no progress report.
  auto st = reports.statuses();
  ASSERT_GE(st.size(), 2u);
  EXPECT_LT(st[st.size() - 2].bytes, 120000u);
  EXPECT_EQ(st.back().bytes, 120000u);
}

// Voice is stamped at each block. When the first capture reaches 120000 bytes, the rest of that
// block, 400 bytes, opens a second capture at once with no pre-roll, giving two captures with
// their sidecars.
TEST_F(IqTest, MaximumLengthWithVoiceStartsTheNextCaptureAtOnce) {
  auto s = settings(100.0);
  s.iq_on_voice = true;
  IqRecorder r(s);
  for (int i = 0; i < 86; ++i) {
    last_voice->store(clock->now_millis());
    r.push(block(700));
    clock->advance(7s);
  }
  EXPECT_TRUE(r.recording());
  r.stop();
  const auto files = file_names(iq());
  ASSERT_EQ(files.size(), 4u);
  const auto second = nlohmann::json::parse(read_text(iq() / files[3]));
  EXPECT_EQ(second["preroll_samples"], 0);
  EXPECT_EQ(second["samples"], 200);  // the 400 bytes left of the block that filled the first
}

// An existing file with the same name is left as it was; the new capture adds "_2", and its
// sidecar takes the same name.
TEST_F(IqTest, ClashingNamesGetACounterAndTheSidecarFollows) {
  fs::create_directories(iq());
  write_text(iq() / "2024-05-01_123456_Rx_A1_270000000_1000.cu8", "old");
  IqRecorder r(settings());
  manual->store(true);
  push_seconds(r, 1, 1000);
  r.stop();
  EXPECT_EQ(read_text(iq() / "2024-05-01_123456_Rx_A1_270000000_1000.cu8"), "old");
  EXPECT_EQ(read_bytes(iq() / "2024-05-01_123456_Rx_A1_270000000_1000_2.cu8").size(), 2000u);
  EXPECT_TRUE(fs::exists(iq() / "2024-05-01_123456_Rx_A1_270000000_1000_2.json"));
}

// sample_rate 2.5e-7 and ppm 1e21 are likewise written with a bare exponent.
TEST(IqSidecar, LargeAndSmallRealsTakeTheExponentWithoutPlusSign) {
  CaptureSidecar c;
  c.center_hz = 10000000000000000ull;  // 1e16: the first value past plain notation
  c.sample_rate = 2.5e-7;
  c.device = json::Value::object();
  c.gain = json::Value::object();
  c.ppm = 1e21;
  const std::string text = sidecar_text(c);
  EXPECT_NE(text.find("\"center_hz\": 1e16,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sample_rate\": 2.5e-7,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ppm\": 1e21,\n"), std::string::npos) << text;
}

// A label that sanitizes to nothing ("::") gives way to the id, sanitized in turn ("r/2" to "r2");
// if both are empty, the field is empty. The rate is cut to a whole number (2400000.9 to 2400000),
// and started_utc is the UTC time with milliseconds.
TEST(IqNames, LabelFallsBackToTheId) {
  ZoneGuard zone;
  const auto t = jst(2025, 3, 14, 9, 30, 15);
  EXPECT_EQ(capture_base_name(t, "Rx A:1", "id", 270000000, 2400000.9), "2025-03-14_093015_Rx_A1_270000000_2400000");
  EXPECT_EQ(capture_base_name(t, "::", "r/2", 1, 1.0), "2025-03-14_093015_r2_1_1");
  EXPECT_EQ(capture_base_name(t, "", "?", 1, 1.0), "2025-03-14_093015__1_1");
  EXPECT_EQ(capture_started_utc(jst(2025, 3, 14, 9, 30, 15, 123)), "20250314_003015123");
}

// With no output folder, the capture fails at once. The error names the relative path, and the
// only status reports recording false. The manual request is cleared and failure_ms is set, which
// holds voice off.
TEST_F(IqTest, UnsetOutputFolderIsReportedAndClearsTheRequest) {
  auto s = settings();
  s.output_dir.clear();
  IqRecorder r(s);
  manual->store(true);
  push_seconds(r, 1, 1000);
  // Waits until the failure has been reported before the next block ends the capture.
  ASSERT_TRUE(reports.wait_for([](const IqReport& x) { return std::holds_alternative<IqRecordingStatus>(x); }));
  push_seconds(r, 1, 1000);  // the failed capture is ended here
  EXPECT_FALSE(r.recording());
  r.stop();
  auto errors = reports.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (WriterError{"iq/2024-05-01_123456_Rx_A1_270000000_1000.cu8", "出力先が設定されていない"}));
  EXPECT_EQ(reports.statuses(), (std::vector<IqRecordingStatus>{{"r1", false, std::nullopt, std::nullopt, 0, 0}}));
  EXPECT_FALSE(manual->load());
  EXPECT_NE(r.shared()->failure_ms.load(), 0u);
}

// A gain set while idle becomes the next capture's gain without marking it, and an equal gain
// marks nothing. A different gain during a capture sets gain_changed, and the sidecar keeps the
// newest gain.
TEST_F(IqTest, GainChangesAreNotedPerCapture) {
  IqRecorder r(settings());
  r.set_gain(nlohmann::json{{"type", "none"}, {"x", 1}});  // idle: no mark
  manual->store(true);
  push_seconds(r, 1, 1000);
  r.set_gain(nlohmann::json{{"type", "none"}, {"x", 1}});  // equal: nothing
  manual->store(false);
  push_seconds(r, 1, 1000);
  manual->store(true);
  push_seconds(r, 1, 1000);
  r.set_gain(nlohmann::json{{"type", "none"}, {"x", 2}});
  r.stop();
  const auto files = file_names(iq());
  ASSERT_EQ(files.size(), 4u);
  const auto a = nlohmann::json::parse(read_text(iq() / files[1]));
  const auto b = nlohmann::json::parse(read_text(iq() / files[3]));
  EXPECT_EQ(a["gain_changed"], false);
  EXPECT_EQ(a["gain"]["x"], 1);
  EXPECT_EQ(b["gain_changed"], true);
  EXPECT_EQ(b["gain"]["x"], 2);
}

// A file system whose capture files can be made to wait in write or to fail, or to crash the
// writer thread when a file is created.
class ScriptedFs final : public IqFileSystem {
 public:
  // Writes wait in write until open is set; writes_entered tells the test that a write has begun
  // waiting.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int writes_entered = 0;
  };
  bool fail_writes = false;
  bool throw_on_create = false;
  std::shared_ptr<Gate> gate;  // none: writes pass
  // Checked to be the recorder's writer thread, not the thread that pushes.
  std::string creator_thread;  // the thread that created the last file

  std::expected<void, CaptureIoError> create_dir_all(const std::string& p) override { return os_->create_dir_all(p); }
  std::expected<std::unique_ptr<IqFile>, CaptureIoError> create_new(const std::string& p) override {
    creator_thread = runtime::current_thread_name();
    // An exception out of create_new stands for the writer thread crashing.
    if (throw_on_create) throw std::runtime_error("disk on fire");
    auto f = os_->create_new(p);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<File>(std::move(*f), this);
  }
  std::expected<void, CaptureIoError> write_file(const std::string& p, std::span<const std::uint8_t> b) override {
    return os_->write_file(p, b);
  }

 private:
  class File final : public IqFile {
   public:
    File(std::unique_ptr<IqFile> inner, ScriptedFs* fs) : inner_(std::move(inner)), fs_(fs) {}
    std::expected<void, CaptureIoError> write(std::span<const std::uint8_t> bytes) override {
      // The failure comes before the gate, so failing writes never wait.
      if (fs_->fail_writes) return std::unexpected(CaptureIoError{CaptureIoError::Kind::Other, "No space left on device (os error 28)"});
      if (auto g = fs_->gate) {
        std::unique_lock lock(g->mu);
        ++g->writes_entered;
        g->cv.notify_all();
        // cv.wait releases the mutex while waiting, so the test can take it to open the gate.
        g->cv.wait(lock, [&] { return g->open; });
      }
      return inner_->write(bytes);
    }
    std::expected<void, CaptureIoError> flush() override { return inner_->flush(); }
    std::expected<std::uint64_t, CaptureIoError> length() override { return inner_->length(); }

   private:
    std::unique_ptr<IqFile> inner_;
    ScriptedFs* fs_;
  };
  // Every real file operation is passed on to the operating system's file system.
  std::shared_ptr<IqFileSystem> os_ = os_iq_file_system();
};

// At 100000 samples per second, a 600000-sample block is 1.2 MB and is written straight to the
// file. The first write is held at the gate; of four more blocks, two fill the two-place queue and
// two are dropped.
TEST_F(IqTest, AFullQueueCountsDroppedChunks) {
  auto fs = std::make_shared<ScriptedFs>();
  fs->gate = std::make_shared<ScriptedFs::Gate>();
  auto s = settings(100000.0);
  s.sizes.queue_capacity = 2;
  IqRecorder r(s, fs);
  manual->store(true);
  const std::size_t big = 600000;  // 1.2 MB: straight to the file, past the buffer
  r.push(block(big));
  {
    std::unique_lock lock(fs->gate->mu);
    ASSERT_TRUE(fs->gate->cv.wait_for(lock, 5s, [&] { return fs->gate->writes_entered > 0; }));
  }
  for (int i = 0; i < 4; ++i) r.push(block(big));  // two fit, two are dropped
  {
    std::lock_guard lock(fs->gate->mu);
    fs->gate->open = true;
  }
  fs->gate->cv.notify_all();
  // Once the gate opens, the first block and the two queued ones are written: 3 × 2 × 600000
  // bytes.
  ASSERT_TRUE(reports.wait_for([&](const IqReport& x) {
    auto* st = std::get_if<IqRecordingStatus>(&x);
    return st && st->bytes == 3 * 2 * big;
  }));
  // This further block is written, and its progress report carries the dropped count.
  r.push(block(big));
  r.stop();
  auto st = reports.statuses();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st[st.size() - 2].dropped_chunks, 2u);  // the next progress report carries the count
  EXPECT_EQ(st.back().dropped_chunks, 2u);
  const auto files = file_names(iq());
  ASSERT_EQ(files.size(), 2u);
  const auto side = nlohmann::json::parse(read_text(iq() / files[1]));
  EXPECT_EQ(side["dropped_chunks"], 2);
  // Four of the six blocks reach the file.
  EXPECT_EQ(side["samples"], 4 * big);
  EXPECT_EQ(fs->creator_thread, "zyr-iq-r1");
}

// The first block, too large for the buffer, goes straight to a write that fails, and the next
// push ends the capture. The sidecar is still written with 0 samples, and the manual request is
// cleared.
TEST_F(IqTest, WriteFailureEndsTheCaptureButKeepsItsSidecar) {
  auto fs = std::make_shared<ScriptedFs>();
  fs->fail_writes = true;
  auto s = settings(1000000.0);
  s.iq_on_voice = true;
  IqRecorder r(s, fs);
  manual->store(true);
  r.push(block(600000));  // past the buffer: the write fails
  ASSERT_TRUE(reports.wait_for([](const IqReport& x) { return std::holds_alternative<WriterError>(x); }));
  r.push(block(10));
  EXPECT_FALSE(r.recording());
  r.stop();
  const auto files = file_names(iq());
  ASSERT_EQ(files.size(), 2u);
  auto errors = reports.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, (iq() / files[0]).string());
  EXPECT_EQ(errors[0].message, "No space left on device (os error 28)");
  EXPECT_FALSE(manual->load());
  EXPECT_EQ(nlohmann::json::parse(read_text(iq() / files[1]))["samples"], 0);
  // Voice is held off for 30 s after the failure.
  last_voice->store(clock->now_millis());
  EXPECT_FALSE(r.voice_active());
}

// create_new throws on the writer thread. Blocks are pushed every 5 ms until the error is reported
// or 5 s pass. The recorder then reports the iq folder, clears the request and leaves no start
// pending.
TEST_F(IqTest, ACrashedWriterIsReportedAndReplaced) {
  auto fs = std::make_shared<ScriptedFs>();
  fs->throw_on_create = true;
  IqRecorder r(settings(), fs);
  manual->store(true);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (reports.errors().empty() && std::chrono::steady_clock::now() < deadline) {
    r.push(block(1000));
    std::this_thread::sleep_for(5ms);
  }
  auto errors = reports.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (WriterError{(tmp.path() / "iq").string(), "書き込みスレッドが異常終了した"}));
  EXPECT_FALSE(manual->load());
  EXPECT_FALSE(r.recording());
  EXPECT_EQ(r.shared()->starts_in_flight.load(), 0u);
  // The next capture gets a new writer thread.
  fs->throw_on_create = false;
  manual->store(true);
  r.push(block(1000));
  r.stop();
  // The new capture's file and its sidecar.
  EXPECT_EQ(file_names(iq()).size(), 2u);
}

}  // namespace
}  // namespace zyr::engine
