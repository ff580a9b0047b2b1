#pragma once
// Shared pieces of the asynchronous command tests: a shell without a display whose window
// "main" calls the commands, one application state over a temporary folder with one standard
// preset, and the answers as (success, value).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/apply.hpp"
#include "app/commands/files.hpp"
#include "app/commands/presets.hpp"
#include "app/commands/radio.hpp"
#include "app/commands/receivers.hpp"
#include "app/commands/table.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/fake.hpp"
#include "testing/fs/temp_dir.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::app::commands::task_test {

namespace fs = std::filesystem;
using nlohmann::json;

// centre 351 MHz; t61 at 350.7 MHz, t102 at 351.25 MHz.
inline constexpr std::string_view kShortPreset =
    "format = 2\nlabel = \"短い試験\"\ncenter_hz = 351000000\n"
    "\n[[channels]]\nid = \"t61\"\nname = \"T61\"\nfreq_hz = 350700000\nstandard = \"t61-n\"\nkind = \"traffic\"\ngroup = \"g\"\n"
    "\n[[channels]]\nid = \"t102\"\nname = \"T102\"\nfreq_hz = 351250000\nstandard = \"t102-s\"\nkind = \"voice\"\ngroup = \"g\"\n";

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Records of `level` and `target` whose message begins with `prefix`.
inline std::size_t count_starting(log::CaptureScope& capture, log::Level level, std::string_view prefix,
                                  std::string_view target) {
  std::size_t n = 0;
  for (const auto& r : capture.sink().records()) {
    if (r.level == level && r.target == target && std::string_view(r.message).starts_with(prefix)) ++n;
  }
  return n;
}

// A device whose read never ends by itself: it notes when it is read and when the stop flag is
// raised, and returns only once the test lets it go.
struct StuckRead {
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  bool stop_seen = false;
  bool released = false;
  bool wait_for(const bool& what) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return what; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class StuckSource final : public sdr::IqSource {
 public:
  explicit StuckSource(std::shared_ptr<StuckRead> read) : read_(std::move(read)) {}
  sdr::SourceResult<std::size_t> read_block(sdr::SampleBlock& out) override {
    out.clear();
    std::unique_lock lock(read_->mu);
    read_->reading = true;
    read_->cv.notify_all();
    while (!read_->released) {
      if (!read_->stop_seen && stop_.is_set()) {
        read_->stop_seen = true;
        read_->cv.notify_all();
      }
      read_->cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    return std::unexpected(sdr::SourceError::interrupted());
  }
  double sample_rate() const override { return 2048000.0; }
  double center_hz() const override { return 351000000.0; }
  std::uint64_t dropped_count() const override { return 0; }
  void set_stop_flag(sdr::StopFlag flag) override { stop_ = std::move(flag); }

 private:
  std::shared_ptr<StuckRead> read_;
  sdr::StopFlag stop_;
};

// Opens a StuckSource for the radio "stuck" and refuses every other radio.
inline engine::EngineHooks stuck_opener(const std::shared_ptr<StuckRead>& read) {
  engine::EngineHooks hooks;
  hooks.open_source = [read](const engine::RadioConfig& r) -> std::expected<std::unique_ptr<sdr::IqSource>, std::string> {
    if (r.id != "stuck") return std::unexpected(std::string("試験では開かない"));
    return std::make_unique<StuckSource>(read);
  };
  return hooks;
}

struct Answer {
  bool ok = false;
  json value;             // the JSON answer
  std::string bytes;      // a byte answer
  bool is_bytes = false;
};

// A radio replaying `path` (or failing to open it) with the short preset's two channels.
inline engine::RadioConfig cu8_radio(std::string id, const fs::path& path) {
  engine::RadioConfig r;
  r.id = std::move(id);
  r.label = "試験";
  r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{path.string()}};
  r.center_hz = 351000000;
  r.sample_rate = 2048000;
  r.gain = engine::GainConfig{engine::GainConfig::None{}};
  r.preset = "short";
  r.monitored = {"t61", "t102"};
  return r;
}

// The same radio on a dongle: it goes through the engine's source opener (a replay does not).
inline engine::RadioConfig opened_radio(std::string id) {
  engine::RadioConfig r = cu8_radio(std::move(id), {});
  r.device = engine::DeviceSelector{engine::DeviceSelector::RtlSdr{"00000001"}};
  return r;
}

class CommandTest : public ::testing::Test {
 protected:
  explicit CommandTest(engine::EngineHooks hooks = {}, ReceiverQueries queries = {}) : dir_("zyr-commands") {
    write_file(dir_ / "presets" / "short.toml", kShortPreset);
    app_core::state::AppStateOptions o;
    o.data_dir = dir_ / "data";
    o.standard_presets_dir = dir_ / "presets";
    o.hooks = std::move(hooks);
    o.stats_sampler = false;
    state_ = app_core::AppState::create(std::move(o));
    // The window's own table, with fake input-layer calls for the receiver queries.
    shell::CommandTable table = command_table();
    register_receiver_commands(table, std::move(queries));
    h_.shell->set_invoke_handler(table.handler());
    h_.app.manage(state_);
    window_ = &h_.open("main");
  }
  ~CommandTest() override {
    auto guard = state_->engine->lock();
    guard->stop_all();
  }

  Answer call(const std::string& command, json args = json::object()) {
    auto item = h_.call(*window_, command, std::move(args));
    EXPECT_TRUE(item) << command << " gave no answer";
    Answer a;
    if (!item) return a;
    if ((*item)[0] == 1) {
      a.ok = true;
      a.is_bytes = true;
      a.bytes = base64_decode((*item)[2].get<std::string>());
      return a;
    }
    a.ok = (*item)[2] == 1 || (*item)[2] == true;
    a.value = (*item)[3];
    return a;
  }

  // config.json with the output folder `out` and `radios`.
  void store_config(std::vector<engine::RadioConfig> radios = {}) {
    engine::AppConfig c = engine::AppConfig::default_config();
    c.output.dir = out().string();
    c.radios = std::move(radios);
    ASSERT_TRUE(app_core::state::save_app_config(*state_->config_path, c));
  }
  fs::path out() const { return dir_ / "out"; }
  shell::fake::FakeDialogs& dialogs() { return h_.backend->fake_dialogs(); }

  zyr::testing::TempDir dir_;
  std::shared_ptr<app_core::AppState> state_;
  shell::fake::Harness h_;
  shell::fake::FakeWindow* window_ = nullptr;
};

}  // namespace zyr::app::commands::task_test
