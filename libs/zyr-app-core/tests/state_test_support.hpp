#pragma once
// Shared pieces of the application-state tests: a private temporary home (HOME and
// XDG_DATA_HOME point into it while the test runs), preset files written from plain values, and
// small file helpers.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/env/scoped_env.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::app_core::state::test {

namespace fs = std::filesystem;

struct ChannelSpec {
  std::string id;
  std::string name;
  std::uint64_t freq_hz;
  std::string standard = "t61-n";
  std::string kind = "traffic";
};

inline std::string preset_toml(std::string_view label, std::uint64_t center_hz, const std::vector<ChannelSpec>& channels) {
  std::string out = fmt::format("format = 2\nlabel = \"{}\"\ncenter_hz = {}\n", label, center_hz);
  for (const auto& c : channels) {
    out += fmt::format("\n[[channels]]\nid = \"{}\"\nname = \"{}\"\nfreq_hz = {}\nstandard = \"{}\"\nkind = \"{}\"\ngroup = \"g\"\n", c.id,
                       c.name, c.freq_hz, c.standard, c.kind);
  }
  return out;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh folder per test, with HOME and XDG_DATA_HOME inside it; removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  TempHome() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = fmt::format("zyr-state-{}-{}-{}", ::getpid(), info->test_suite_name(), info->name());
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = fs::temp_directory_path() / name;
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_DATA_HOME", (root_ / "xdg").string());
    data_dir_ = user_data_dir();
    standard_dir_ = root_ / "app" / "presets";
    fs::create_directories(standard_dir_);
  }
  ~TempHome() override { fs::remove_all(root_); }

  void write_standard(std::string_view id, std::string_view text) {
    write_text(standard_dir_ / fmt::format("{}.toml", id), text);
  }
  void write_user(std::string_view id, std::string_view text) {
    write_text(data_dir_ / "presets" / fmt::format("{}.toml", id), text);
  }

  AppStateOptions options(engine::EngineHooks hooks = {}) const {
    AppStateOptions o;
    o.data_dir = data_dir_;
    o.standard_presets_dir = standard_dir_;
    o.hooks = std::move(hooks);
    o.stats_sampler = false;
    return o;
  }

  zyr::testing::ScopedEnv env_;  // HOME and XDG_DATA_HOME as they were, once the test is done
  fs::path root_, data_dir_, standard_dir_;
};

}  // namespace zyr::app_core::state::test
