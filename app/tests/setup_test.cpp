// The set-up hook over a shell without a display: the managed state and its order, the start
// line, the leftovers of earlier runs removed, the voice component loaded at launch (absent,
// refused, accepted, no key), the folders that stop the start, the forwarder that is
// listening once the hook returns, and the notice of a lost output device.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <typeindex>

#include <fmt/format.h>

#include "app/commands/subscribe.hpp"
#include "app/startup.hpp"
#include "app/update/store.hpp"
#include "app/web/console.hpp"
#include "platform/audio/fake.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/fake.hpp"
#include "zyr-app-core/voice/tests/support/kit.hpp"
#include "zyr-audio-out/output_thread.hpp"
#include "zyr-audio-out/select.hpp"

namespace zyr::app {
namespace {

namespace fs = std::filesystem;
using app_core::AppState;
using app_core::voice::VoiceComponentStatus;
namespace kit = app_core::voice::test;

// Each test builds a SetupEnv with env, runs setup_app on the fixture's fake shell harness, then
// inspects the managed states through try_state and the log lines through the fixture's
// CaptureScope. The updater key given to env decides what the launch voice load can verify. The
// data and resource folders are resolved under one temp dir, and install places a package signed
// by a given key at the component path that the load reads. settled drives the harness until the
// load leaves Checking, since the load finishes after setup_app has returned.
constexpr std::string_view VERSION = "0.4.2";

class Setup : public ::testing::Test {
 protected:
  SetupEnv env(std::optional<std::string> key) {
    SetupEnv e;
    e.configuration.product_name = "Meridane Receiver";
    e.configuration.version = std::string(VERSION);
    e.configuration.identifier = "jp.example.test";
    e.configuration.plugins = json::Value::object();
    // Only a given key adds the updater entry; nullopt leaves plugins empty, while an empty string
    // is still written as the key.
    if (key) e.configuration.plugins["updater"] = {{"endpoints", json::Value::array()}, {"pubkey", *key}};
    e.data_dir = [this]() -> std::expected<fs::path, std::string> { return dir_.path() / "data"; };
    e.resource_dir = [this]() -> std::expected<fs::path, std::string> { return dir_.path() / "bin"; };
    e.os = [] { return std::string("Debian GNU/Linux 12 (bookworm) Linux 6.1.0"); };
    e.audio = std::make_shared<platform::audio::fake::FakeBackend>();
    e.stats_sampler = false;
    return e;
  }
  std::shared_ptr<AppState> state() { return h_.app.try_state<AppState>(); }
  // Waits for the launch load to leave "checking".
  VoiceComponentStatus settled() {
    // The result of run_until is not checked, so a status still Checking when it gives up is
    // returned and fails the caller's comparison.
    h_.run_until([&] { return !state()->voice_component_status().is<VoiceComponentStatus::Checking>(); });
    return state()->voice_component_status();
  }
  fs::path component() const { return dir_.path() / "data" / "components" / VERSION; }
  void install(const kit::SigningKey& signer) {
    // The package is signed by signer, so signing with a key other than key_ gives a component
    // that the launch load refuses.
    auto p = kit::make_package(signer, VERSION, kit::voice_module(1, "launch"));
    kit::write_file(component() / "manifest.json", p.manifest);
    kit::write_file(component() / "zyr-voice.wasm", kit::text_of(p.module));
  }

  kit::TempDir dir_;
  kit::SigningKey key_{7};
  shell::fake::Harness h_;
  // A member, so the capture covers setup_app and everything the harness runs afterwards.
  log::CaptureScope capture_;
};

TEST_F(Setup, HandsOverTheManagedStateInOrderAndLogsTheStartLine) {
  ASSERT_TRUE(setup_app(h_.app, env(std::nullopt)));
  EXPECT_EQ(h_.app.states().order(),
            (std::vector<std::type_index>{typeid(update::UpdateStore), typeid(updater::UpdaterPlugin),
                                          typeid(web::WebConsole), typeid(AppState),
                                          typeid(commands::EventSubscription), typeid(audio_out::AudioOutHandle)}));
  EXPECT_EQ(h_.app.try_state<update::UpdateStore>()->settings_path, dir_.path() / "data" / "update.json");
  EXPECT_EQ(h_.app.try_state<web::WebConsole>()->path, dir_.path() / "data" / "web.json");
  EXPECT_EQ(h_.app.try_state<web::WebConsole>()->app, state());
  // No window has subscribed yet, so the subscription holds nothing.
  EXPECT_FALSE(h_.app.try_state<commands::EventSubscription>()->current());
  EXPECT_EQ(state()->standard_presets_dir, dir_.path() / "bin" / "presets");
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info,
                                      "Meridane Receiver 0.4.2 を起動した（Debian GNU/Linux 12 (bookworm) Linux 6.1.0 "
                                      "x86_64、AVX2 向けの版）",
                                      "zyr_app"),
            1u);
}

// What a kill mid-save and an installer's hand-over leave behind is gone after the next start.
TEST_F(Setup, LeftoversOfEarlierRunsAreRemoved) {
  const fs::path data = dir_.path() / "data";
  // A child that exits at once yields a process id that belonged to a real process, which makes
  // the temp files named with it look abandoned.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its number now names no process
  const std::vector<fs::path> stale = {
      data / fmt::format(".config.json.{}.0123456789abcdef.tmp", child),
      data / fmt::format(".voice_tuning.json.{}.0123456789abcdef.tmp", child),
      data / fmt::format(".update.json.{}.0123456789abcdef.tmp", child),
      data / "presets" / fmt::format(".user-a.toml.{}.0123456789abcdef.tmp", child),
  };
  for (const auto& p : stale) kit::write_file(p, "half");
  // An update folder holding an installer is removed as a whole.
  kit::write_file(data / "update-Ab3dE9" / "installer", "#!/bin/sh\n");
  const fs::path running = data / ".config.json.1.0123456789abcdef.tmp";  // its writer still runs
  kit::write_file(running, "half");
  ASSERT_TRUE(setup_app(h_.app, env(std::nullopt)));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(data / "update-Ab3dE9"));
  // Only files whose process id names no live process are removed; pid 1 names a running process.
  EXPECT_TRUE(fs::exists(running));
}

TEST_F(Setup, WithoutAKeyTheComponentIsRefusedOnceAndNothingIsLoaded) {
  // An absent key and an empty one both count as no key; each run uses its own harness, so
  // setup_app starts fresh.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    shell::fake::Harness h;
    ASSERT_TRUE(setup_app(h.app, env(key)));
    auto st = h.app.try_state<AppState>();
    EXPECT_EQ(st->voice_component_status(), VoiceComponentStatus(VoiceComponentStatus::Failed{std::string(NO_KEY_REASON)}));
    EXPECT_FALSE(st->voice_verification());
  }
  // Two error lines, one per run, since capture_ spans both harnesses.
  EXPECT_EQ(capture_.sink().count_at(log::Level::Error, std::string(NO_KEY_LOG), "zyr_app"), 2u);
}

TEST_F(Setup, ANewInstallationRunsWithoutVoice) {
  ASSERT_TRUE(setup_app(h_.app, env(key_.public_key())));
  // No component files were written, so the status is Missing.
  EXPECT_EQ(settled(), VoiceComponentStatus(VoiceComponentStatus::Missing{}));
  EXPECT_FALSE(state()->has_voice_decoder());
  // The verification data is still kept, holding the version and the public key.
  auto v = state()->voice_verification();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, VERSION);
  EXPECT_EQ(v->public_key, key_.public_key());
  const std::string line =
      fmt::format("追加ファイルが置かれていません（{}）（音声なしで動く）", (component() / "manifest.json").string());
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info, line, "zyr_app_core::state"), 1u) << line;
}

TEST_F(Setup, AComponentSignedByAnotherKeyIsRefused) {
  install(kit::SigningKey{9});
  ASSERT_TRUE(setup_app(h_.app, env(key_.public_key())));
  auto status = settled();
  ASSERT_TRUE(status.is<VoiceComponentStatus::Failed>());
  EXPECT_TRUE(status.get_if<VoiceComponentStatus::Failed>()->reason.starts_with("追加ファイルの署名を検証できません"))
      << status.get_if<VoiceComponentStatus::Failed>()->reason;
  EXPECT_FALSE(state()->has_voice_decoder());
  EXPECT_EQ(capture_.sink().count_at(log::Level::Warn,
                                      status.get_if<VoiceComponentStatus::Failed>()->reason + "（音声なしで動く）",
                                      "zyr_app_core::state"),
            1u);
}

TEST_F(Setup, AVerifiedComponentBecomesTheVoiceDecoder) {
  install(key_);
  ASSERT_TRUE(setup_app(h_.app, env(key_.public_key())));
  EXPECT_EQ(settled(), VoiceComponentStatus(VoiceComponentStatus::Ready{std::string(VERSION)}));
  EXPECT_TRUE(state()->has_voice_decoder());
  EXPECT_EQ(capture_.sink().count_at(log::Level::Info, "追加ファイル 0.4.2 を読み込んだ", "zyr_app_core::state"), 1u);
  // A later failure keeps the component in use.
  fs::remove(component() / "zyr-voice.wasm");
  // Reloading after the module file was removed fails, yet the decoder loaded earlier stays in
  // use.
  load_voice_component_at_launch(std::string(VERSION), key_.public_key(), state());
  EXPECT_TRUE(state()->has_voice_decoder());
  EXPECT_EQ(capture_.sink().count_containing("（今の部品を使い続ける）"), 1u);
}

TEST_F(Setup, AFolderThatCannotBeResolvedStopsTheStartBeforeAnyState) {
  auto e = env(std::nullopt);
  e.data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("ホームフォルダが分からない"); };
  auto r = setup_app(h_.app, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ホームフォルダが分からない");
  // No state is managed when a folder cannot be resolved, and the same holds for the resource
  // folder below.
  EXPECT_TRUE(h_.app.states().order().empty());
  auto e2 = env(std::nullopt);
  e2.resource_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("実行ファイルの場所が分からない"); };
  EXPECT_FALSE(setup_app(h_.app, e2));
  EXPECT_TRUE(h_.app.states().order().empty());
}

TEST_F(Setup, NotificationsSentAfterTheHookReachEveryWindow) {
  // The windows are opened before setup, so the forwarder reaches both.
  auto& main = h_.open("main");
  auto& settings = h_.open("settings");
  ASSERT_TRUE(setup_app(h_.app, env(std::nullopt)));  // its own failed status came before the forwarder
  state()->notify(app_core::AppEvent{app_core::state::ConfigChanged{}});
  // Only the settings wait is asserted; main gets its own wait because the windows may receive the
  // event one after the other.
  ASSERT_TRUE(h_.run_until([&] { return settings.events("config_changed").size() == 1; }));
  h_.run_until([&] { return main.events("config_changed").size() == 1; });
  EXPECT_EQ(main.events("config_changed"), std::vector<shell::fake::Item>{nullptr});
  EXPECT_TRUE(main.events("voice_component_changed").empty());
}

// The output thread the hook starts reports a device that stops: a warning in the log (so the
// log file and the diagnostic report show it) and the event to every window.
TEST_F(Setup, ALostOutputDeviceIsLoggedAndToldToEveryWindow) {
  auto& main = h_.open("main");
  auto& settings = h_.open("settings");
  auto e = env(std::nullopt);
  auto backend = std::make_shared<platform::audio::fake::FakeBackend>();
  // One fake endpoint, which audio_output_select opens as fake:a.
  backend->set_endpoints({platform::audio::fake::FakeEndpoint{.endpoint_id = "a", .friendly_name = "Speakers"}});
  e.audio = backend;
  ASSERT_TRUE(setup_app(h_.app, e));
  auto handle = h_.app.try_state<audio_out::AudioOutHandle>();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(audio_out::audio_output_select(*handle, "fake:a").has_value());
  ASSERT_EQ(backend->streams().size(), 1u);
  // Raises a backend error on the one open stream, as a device that stops would.
  backend->streams().back()->raise(
      {platform::audio::StreamErrorKind::BackendError, "snd_pcm_writei: Input/output error"});

  // The window message adds a fixed prefix to the backend's text, and the log line puts another
  // prefix before that.
  const std::string message = "出力デバイスが止まりました: snd_pcm_writei: Input/output error";
  ASSERT_TRUE(h_.run_until([&] {
    return main.events("audio_output_lost").size() == 1 && settings.events("audio_output_lost").size() == 1;
  }));
  EXPECT_EQ(main.events("audio_output_lost"), std::vector<shell::fake::Item>{message});
  EXPECT_EQ(settings.events("audio_output_lost"), std::vector<shell::fake::Item>{message});
  EXPECT_EQ(capture_.sink().count_at(log::Level::Warn, "音声の出力デバイスが止まった: " + message, "zyr_app::audio_out"), 1u);
}

TEST_F(Setup, AnEnabledConsoleStartsAtLaunch) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  // Binds port 0 to get a free port; the acceptor closes at the end of the block, so the console
  // can bind the same port.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  fs::create_directories(dir_.path() / "data");
  std::ofstream(dir_.path() / "data" / "web.json") << fmt::format(R"({{"enabled":true,"port":{},"hosts":["127.0.0.1"]}})", port);
  ASSERT_TRUE(setup_app(h_.app, env(std::nullopt)));
  const std::string line = fmt::format("web console を [127.0.0.1:{}] で待ち受けている", port);
  // Waits for the listening log line before connecting, since the console starts after setup_app
  // has returned.
  ASSERT_TRUE(h_.run_until([&] { return capture_.sink().count_at(log::Level::Info, line) == 1; }));
  asio::io_context io;
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
  client.close();

  auto web = h_.app.try_state<web::WebConsole>();
  // Stops the server under the console's lock; it is moved out of the optional before stop is
  // awaited, so others see it gone.
  auto stopping = [web]() -> asio::awaitable<void> {
    auto permit = co_await web->lock();
    if (!web->server) co_return;
    auto running = std::move(*web->server);
    web->server.reset();
    co_await web->stop(std::move(running));
  };
  // get() blocks until the coroutine has finished on the app's runtime, so no server is left
  // listening after the test.
  asio::co_spawn(h_.app.runtime().executor(), stopping(), asio::use_future).get();
}

}  // namespace
}  // namespace zyr::app
