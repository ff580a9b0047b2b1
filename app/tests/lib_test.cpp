// What the build fixes (configuration, window, key), the processor message, the folders, and
// the bounded stop of the radios at the end of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/lib.hpp"
#include "platform/log/log.hpp"
#include "task_commands_support.hpp"
#include "zyr-web/ui.hpp"

namespace zyr::app {
namespace {

// Covers the application's startup pieces. These are parsing the built-in configuration and
// refusing broken ones, and building the context, whose asset table must serve each embedded
// front-end file without copying it. The tests also cover choosing the updater key, content types,
// the unsupported-processor message, the rules for the data and log folders, and the bounded stop
// of the radios at process end. The ExitStop fixture opens radios through a stuck reader, which
// shows that stop_radios_at_exit gives up after its limit, logs which radio was receiving, and
// succeeds once the read is released.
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
    // Pointer equality proves the asset views the embedded bytes in place instead of holding its
    // own copy.
    EXPECT_EQ(a->bytes.data(), reinterpret_cast<const std::uint8_t*>(f.content.data())) << "not a copy";
  }
  EXPECT_EQ(ctx->assets->get("index.html")->content_type, "text/html");
  EXPECT_FALSE(parse_configuration("{"));
  // Valid JSON with an empty windows list is still refused.
  EXPECT_FALSE(parse_configuration(R"({"product_name":"x","version":"1","identifier":"a","windows":[]})"));
}

TEST(Configuration, TheKeyCountsOnlyAsANonEmptyTextInAnUpdaterObject) {
  struct Case {
    const char* plugins;
    std::optional<std::string> key;
  };
  // Only a non-empty string under updater.pubkey gives a key; a missing or non-object updater, an
  // absent pubkey, an empty string and a number all give none.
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
  // Only html/htm, js and css are mapped; svg and names without an extension fall back to the
  // octet-stream type.
  EXPECT_EQ(asset_content_type("assets/logo.svg"), "application/octet-stream");
  EXPECT_EQ(asset_content_type("LICENSE"), "application/octet-stream");
  // An empty asset set still serves index.html as text/html, the placeholder page.
  EXPECT_EQ(window_assets(zyr::web::UiAssets({}))->get("index.html")->content_type, "text/html");  // the placeholder
}

TEST(Processor, TheMessageNamesTheMissingExtensions) {
  EXPECT_EQ(processor_message("AVX2, BMI2"),
            "この CPU では、AVX2 向けの版は動きません（足りない拡張命令: AVX2, BMI2）。AVX2 の無い CPU 向けの版を入れ直してください。");
}

TEST(Folders, XdgFoldersWhenAbsoluteElseTheHomeFolder) {
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(*data_folder("jp.a"), "/x/data/jp.a");
  // Logs go in a logs folder under the identifier, inside the state folder.
  EXPECT_EQ(*log_folder("jp.a"), "/x/state/jp.a/logs");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_DATA_HOME is ignored and an unset XDG_STATE_HOME falls back; both then resolve
  // to folders in the .local tree under HOME.
  EXPECT_EQ(*data_folder("jp.a"), "/home/u/.local/share/jp.a");
  EXPECT_EQ(*log_folder("jp.a"), "/home/u/.local/state/jp.a/logs");
  ::unsetenv("XDG_DATA_HOME");
  auto res = resource_folder();
  ASSERT_TRUE(res);
  EXPECT_TRUE(std::filesystem::is_directory(*res));
  EXPECT_FALSE(os_description().empty());
}

// The end of the process waits a bounded time for the radios.
class ExitStop : public commands::task_test::CommandTest {
 protected:
  // The default argument creates one StuckRead that is shared by the opener handed to CommandTest
  // and by the fixture, so the test can watch and release the same read.
  explicit ExitStop(std::shared_ptr<commands::task_test::StuckRead> read = std::make_shared<commands::task_test::StuckRead>())
      : CommandTest(commands::task_test::stuck_opener(read)), read_(std::move(read)) {}
  // Releasing in the destructor means a test that fails before its own release still ends, without
  // leaving the read blocked.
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
  // This waits until the read is actually blocked, so the stop below meets a read in progress.
  ASSERT_TRUE(read_->wait_for(read_->reading));
  log::CaptureScope capture;
  // The read never ends by itself, however long one waits: the limit decides.
  EXPECT_FALSE(stop_radios_at_exit(state_, std::chrono::milliseconds(200)));
  EXPECT_TRUE(read_->wait_for(read_->stop_seen));
  // The warning is logged exactly once and names only the radio called stuck as receiving.
  EXPECT_EQ(capture.sink().count_at(log::Level::Warn,
                                    "終了するのに無線機が 200 ミリ秒で止まらないので、待たずに終える（受信していた無線機: stuck）",
                                    "zyr_app"),
            1u);
  // Let go, the stop finishes; with nothing stuck the end is not held.
  read_->release();
  // Once the read is released, a generous limit returns true and no radio is left live.
  EXPECT_TRUE(stop_radios_at_exit(state_, std::chrono::seconds(60)));
  for (const auto& r : state_->engine->lock()->radio_states()) EXPECT_FALSE(r.state.is_live()) << r.id;
}

}  // namespace
}  // namespace zyr::app
