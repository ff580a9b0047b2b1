// What the build fixes (configuration, window, key), the processor check at the very start, the
// folders, and the bounded stop of the radios at the end of the process.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/startup.hpp"
#include "platform/log/log.hpp"
#include "task_commands_support.hpp"
#include "testing/env/scoped_env.hpp"
#include "testing/fs/temp_dir.hpp"
#include "zyr-web/ui.hpp"

namespace zyr::app {
namespace {

TEST(Configuration, TheBuiltInConfigurationDeclaresTheMainWindow) {
  auto c = parse_configuration(built_in_configuration_text());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "Meridane Receiver");
  EXPECT_EQ(c->identifier, "jp.meridane.receiver");
  EXPECT_FALSE(c->version.empty());
  EXPECT_EQ(c->main_window.label, "main");
  EXPECT_EQ(c->main_window.title, "Meridane Receiver");
  EXPECT_EQ(c->main_window.page, "index.html");
  EXPECT_EQ(c->main_window.size, (shell::Size{1400, 900}));
  EXPECT_EQ(c->main_window.min_size, (shell::Size{720, 480}));
  ASSERT_TRUE(c->plugins.contains("updater"));
  EXPECT_TRUE(c->plugins["updater"]["endpoints"].is_array());
  auto ctx = build_context();
  ASSERT_TRUE(ctx);
  // The windows serve every file of the embedded front end, byte for byte.
  const auto& files = zyr::web::UiAssets::embedded();
  ASSERT_FALSE(files.rows().empty());
  EXPECT_EQ(ctx->assets->size(), files.rows().size());
  for (const auto& f : files.rows()) {
    const shell::Asset* a = ctx->assets->get(f.path);
    ASSERT_NE(a, nullptr) << f.path;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size()), f.content) << f.path;
    EXPECT_EQ(a->bytes.data(), reinterpret_cast<const std::uint8_t*>(f.content.data())) << "not a copy";
  }
  EXPECT_EQ(ctx->assets->get("index.html")->content_type, "text/html");
  EXPECT_FALSE(parse_configuration("{"));
  EXPECT_FALSE(parse_configuration(R"({"product_name":"x","version":"1","identifier":"a","windows":[]})"));
}

TEST(Configuration, TheKeyCountsOnlyAsANonEmptyTextInAnUpdaterObject) {
  struct Case {
    const char* plugins;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"updater":null})", std::nullopt},
      {R"({"updater":"RWQ"})", std::nullopt},
      {R"({"updater":{"endpoints":[]}})", std::nullopt},
      {R"({"updater":{"pubkey":""}})", std::nullopt},
      {R"({"updater":{"pubkey":5}})", std::nullopt},
      {R"({"updater":{"pubkey":"UldRIGtleQ=="}})", "UldRIGtleQ=="},
  };
  for (const auto& c : cases) EXPECT_EQ(updater_public_key(json::Value::parse(c.plugins)), c.key) << c.plugins;
}

TEST(Configuration, ContentTypesByExtension) {
  EXPECT_EQ(asset_content_type("index.html"), "text/html");
  EXPECT_EQ(asset_content_type("a.htm"), "text/html");
  EXPECT_EQ(asset_content_type("assets/index-1.js"), "text/javascript");
  EXPECT_EQ(asset_content_type("assets/index-1.css"), "text/css");
  EXPECT_EQ(asset_content_type("assets/logo.svg"), "application/octet-stream");
  EXPECT_EQ(asset_content_type("LICENSE"), "application/octet-stream");
  EXPECT_EQ(window_assets(zyr::web::UiAssets({}))->get("index.html")->content_type, "text/html");  // the placeholder
}

// CPUID words of a processor with the extensions given; the system saves the AVX state.
engine::CpuIdWords words_with(bool avx, bool fma, bool avx2, bool bmi2) {
  engine::CpuIdWords w;
  w.leaf1_ecx = (1u << 27) | (avx ? 1u << 28 : 0u) | (fma ? 1u << 12 : 0u);
  w.leaf7_ebx = (avx2 ? 1u << 5 : 0u) | (bmi2 ? 1u << 8 : 0u);
  w.xcr0 = 0x7;
  return w;
}

// The program started in a child process on a processor that lacks extensions: the message
// box's title and text, and the exit status. The child's home and XDG folders point into
// `home`, so anything the program made before the check would show there.
struct ChildEnd {
  std::string box;
  int status = -1;
};
ChildEnd run_child(const engine::CpuIdWords& words, const std::filesystem::path& home) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ProcessorCheck check;
    check.words = [words] { return words; };
    check.error_box = [fd = fds[1]](const std::string& title, const std::string& text) {
      const std::string shown = title + "\n" + text;
      return ::write(fd, shown.data(), shown.size()) == ssize_t(shown.size());
    };
    run(check);
  }
  ::close(fds[1]);
  ChildEnd end;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) end.box.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) end.status = WEXITSTATUS(status);
  return end;
}

TEST(Processor, AMissingExtensionEndsTheProgramWithTheMessageBeforeAnythingElse) {
  const struct {
    engine::CpuIdWords words;
    std::string missing;
  } cases[] = {
      {words_with(true, true, false, false), "AVX2, BMI2"},
      {words_with(false, false, false, false), "AVX, FMA, AVX2, BMI2"},
      {words_with(true, true, true, false), "BMI2"},
  };
  for (const auto& c : cases) {
    zyr::testing::TempDir home("zyr-processor");
    const ChildEnd end = run_child(c.words, home.path());
    EXPECT_EQ(end.status, 1) << c.missing;
    EXPECT_EQ(end.box, "Meridane Receiver\nこの CPU では、AVX2 向けの版は動きません（足りない拡張命令: " + c.missing +
                           "）。AVX2 の無い CPU 向けの版を入れ直してください。");
    // No log folder, no data folder: nothing ran before the check.
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << c.missing;
  }
}

TEST(Processor, AllFourExtensionsPassWithoutAMessage) {
  int boxes = 0;
  ProcessorCheck check;
  check.words = [] { return words_with(true, true, true, true); };
  check.error_box = [&boxes](const std::string&, const std::string&) { return ++boxes > 0; };
  check_processor(check);
  EXPECT_EQ(boxes, 0);
}

TEST(Folders, XdgFoldersWhenAbsoluteElseTheHomeFolder) {
  zyr::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("XDG_STATE_HOME", "/x/state");
  EXPECT_EQ(*data_folder("jp.a"), "/x/data/jp.a");
  EXPECT_EQ(*log_folder("jp.a"), "/x/state/jp.a/logs");
  env.set("XDG_DATA_HOME", "relative");
  env.unset("XDG_STATE_HOME");
  env.set("HOME", "/home/u");
  EXPECT_EQ(*data_folder("jp.a"), "/home/u/.local/share/jp.a");
  EXPECT_EQ(*log_folder("jp.a"), "/home/u/.local/state/jp.a/logs");
  env.unset("HOME");
  EXPECT_EQ(home_folder(), std::filesystem::path(::getpwuid(::getuid())->pw_dir));  // the user database
  auto res = resource_folder();
  ASSERT_TRUE(res);
  EXPECT_TRUE(std::filesystem::is_directory(*res));
  EXPECT_FALSE(os_description().empty());
}

// The end of the process waits a bounded time for the radios.
class ExitStop : public commands::task_test::CommandTest {
 protected:
  explicit ExitStop(std::shared_ptr<commands::task_test::StuckRead> read = std::make_shared<commands::task_test::StuckRead>())
      : CommandTest(commands::task_test::stuck_opener(read)), read_(std::move(read)) {}
  ~ExitStop() override { read_->release(); }
  std::shared_ptr<commands::task_test::StuckRead> read_;
};

TEST_F(ExitStop, AStuckDeviceReadDoesNotHoldTheEndAndIsLogged) {
  using commands::task_test::opened_radio;
  {
    engine::AppConfig c = engine::AppConfig::default_config();
    c.output.dir = out().string();
    c.radios = {opened_radio("stuck"), opened_radio("other")};
    ASSERT_TRUE(state_->engine->lock()->apply_config(std::move(c)));
  }
  ASSERT_TRUE(read_->wait_for(read_->reading));
  log::CaptureScope capture;
  // The read never ends by itself, however long one waits: the limit decides.
  EXPECT_FALSE(stop_radios_at_exit(state_, std::chrono::milliseconds(200)));
  EXPECT_TRUE(read_->wait_for(read_->stop_seen));
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn,
                                    "終了するのに無線機が 200 ミリ秒で止まらないので、待たずに終える（受信していた無線機: stuck）",
                                    "zyr_app"),
            1u);
  // Let go, the stop finishes; with nothing stuck the end is not held.
  read_->release();
  EXPECT_TRUE(stop_radios_at_exit(state_, std::chrono::seconds(60)));
  for (const auto& r : state_->engine->lock()->radio_states()) EXPECT_FALSE(r.state.is_live()) << r.id;
}

}  // namespace
}  // namespace zyr::app
