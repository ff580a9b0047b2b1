// The voice component commands over a distributor the test plays: the status forms, two
// fetches at once, downloads over their limits refused before anything is written, and a
// signed package that becomes the engine's voice decoder.

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/tests/commands_support.hpp"
#include "platform/json/writer.hpp"
#include "zyr-app-core/voice/tests/support/kit.hpp"
#include "zyr-app-core/voice/voice.hpp"
#include "zyr-engine/voice/decoder.hpp"
#include "zyr-engine/voice/voice_component.hpp"

namespace zyr::app::commands::test {
namespace {

using app_core::voice::Bytes;
using app_core::voice::ComponentUrls;
using app_core::voice::VoiceFetchError;
using Status = app_core::voice::VoiceComponentStatus;
using nlohmann::json;
namespace kit = app_core::voice::test;

// The version the fixture verifies against, requests from the distributor and uses as the
// component directory name; a Ready status reports it as "0.4.2".
constexpr std::string_view VERSION = "0.4.2";

// Serves one manifest and one module, honouring the byte limit the fetch asks for as the real
// client does; the manifest download can be held until released.
class FakeDistributor final : public app_core::voice::ComponentDistributor {
 public:
  // Each call records the version asked for, so requests() counts how many fetches reached the
  // distributor. The two fixed URLs end in the suffixes that download_capped uses to choose which
  // body to serve.
  boost::asio::awaitable<std::expected<ComponentUrls, VoiceFetchError>> request_component_urls(std::string version) override {
    {
      std::lock_guard lock(mu_);
      versions_.push_back(version);
    }
    co_return ComponentUrls{"https://dl.example.jp/manifest.json", "https://dl.example.jp/zyr-voice.wasm"};
  }
  // The (url, cap) pair is recorded before anything else, so caps() shows every limit the fetch
  // asked for, including downloads that are refused. The size check runs after the lock is
  // released and refuses only a body strictly larger than the cap: 65536 bytes against a cap of
  // 65536 passes, and 65537 fails.
  boost::asio::awaitable<std::expected<Bytes, VoiceFetchError>> download_capped(std::string url, std::size_t cap) override {
    Bytes body;
    {
      std::unique_lock lock(mu_);
      caps_.emplace_back(url, cap);
      if (url.ends_with("manifest.json")) {
        // held_now_ copies hold_ so that wait_held wakes only once a manifest download has
        // actually parked; cv_.wait releases mu_ while parked, so hold(false) can still take the
        // lock.
        held_now_ = hold_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
      // The body is copied while mu_ is held, so a serve() between test cases cannot change it
      // during the read.
      body = url.ends_with("manifest.json") ? manifest_ : module_;
    }
    if (body.size() > cap) co_return std::unexpected(VoiceFetchError::download("大きすぎる"));
    co_return body;
  }

  // Replaces both bodies at once; a test calls this between cases to serve a different package
  // from the same distributor.
  void serve(Bytes manifest, Bytes module) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(manifest);
    module_ = std::move(module);
  }
  // Turning the hold off also clears held_now_, so a later wait_held does not see a park that has
  // already ended; notify_all wakes both the parked download and any waiter.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    if (!on) held_now_ = false;
    cv_.notify_all();
  }
  // Gives up after 10 seconds and returns false, so a fetch that never reaches the manifest
  // download fails the test's ASSERT instead of hanging it.
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_now_; });
  }
  // Returns a copy taken under the lock, safe to compare while downloads may still be running.
  std::vector<std::pair<std::string, std::size_t>> caps() const {
    std::lock_guard lock(mu_);
    return caps_;
  }
  std::size_t requests() const {
    std::lock_guard lock(mu_);
    return versions_.size();
  }

 private:
  // Guards every field below. It is mutable so the const readers can lock it, and the single cv_
  // serves both the parked download and wait_held.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_now_ = false;
  Bytes manifest_, module_;
  std::vector<std::string> versions_;
  std::vector<std::pair<std::string, std::size_t>> caps_;
};

// Factory producing a SilentVoiceDecoder; installed as the decoder already in use, so a test can
// tell whether a fetch replaced it or kept it.
class OldFactory final : public engine::VoiceDecoderFactory {
 public:
  std::unique_ptr<engine::VoiceDecoder> new_decoder() override { return std::make_unique<engine::SilentVoiceDecoder>(); }
};

class VoiceCommands : public CommandsTest {
 protected:
  // The verification key is set first, so packages signed with key_ verify. The distributor is
  // swapped in under its mutex, and the status is set to Missing so that a fetch may proceed.
  // Subscribing last means the receiver only picks up events sent after this setup.
  VoiceCommands() {
    state_->set_voice_verification(app_core::voice::VoiceVerification{std::string(VERSION), key_.public_key()});
    {
      std::lock_guard lock(state_->voice.distributor_mutex);
      state_->voice.distributor = distributor_;
    }
    state_->set_voice_component_status(Status::Missing{});
    notes_.emplace(state_->events.subscribe());
  }
  // The voice_component_changed statuses sent since the fixture began.
  std::vector<json> announced() {
    // Drains without blocking and skips every event that is not a voice status change. Each status
    // is written with the same writer the command uses, then parsed, so the comparison is by JSON
    // value. seen_ keeps growing, so the result holds everything announced so far.
    while (auto n = notes_->try_recv()) {
      if (const auto* v = std::get_if<app_core::state::VoiceComponentChanged>(&n->value)) {
        json w = json::parse(call_status_json(v->status));
        seen_.push_back(w);
      }
    }
    return seen_;
  }
  static std::string call_status_json(const Status& s) {
    zyr::json::Writer w;
    app_core::voice::write_json(w, s);
    return w.take();
  }
  // Where an installed package is expected: dir_/data/components/0.4.2.
  fs::path component() const { return dir_ / "data" / "components" / VERSION; }

  kit::SigningKey key_{5};
  std::shared_ptr<FakeDistributor> distributor_ = std::make_shared<FakeDistributor>();
  // Optional because the receiver can only be created once the constructor body has configured
  // state_.
  std::optional<app_core::state::NotificationReceiver> notes_;
  std::vector<json> seen_;
};

TEST_F(VoiceCommands, StatusForms) {
  const std::pair<Status, std::string> cases[] = {
      {Status::Checking{}, R"({"state":"checking"})"},
      {Status::Missing{}, R"({"state":"missing"})"},
      {Status::Fetching{}, R"({"state":"fetching"})"},
      {Status::Ready{"0.4.2"}, R"({"state":"ready","version":"0.4.2"})"},
      {Status::Failed{"壊れている \"x\""}, R"({"state":"failed","reason":"壊れている \"x\""})"},
  };
  for (const auto& [status, text] : cases) {
    state_->set_voice_component_status(status);
    auto a = call("voice_component_status");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.raw, text);
  }
  // While the launch-time load still checks, a fetch changes nothing.
  state_->set_voice_component_status(Status::Checking{});
  const auto before = announced().size();
  EXPECT_EQ(call("voice_component_fetch").raw, R"({"state":"checking"})");
  EXPECT_EQ(announced().size(), before);
  EXPECT_EQ(distributor_->requests(), 0u);
}

TEST_F(VoiceCommands, ASignedPackageReplacesTheDecoder) {
  auto old = std::make_shared<OldFactory>();
  // The old factory goes in first, so the slot check below can tell it apart from the decoder
  // built from the package.
  state_->set_voice_decoder(old);
  auto p = kit::make_package(key_, VERSION, kit::voice_module(1, "fetched"));
  distributor_->serve(kit::bytes_of(p.manifest), p.module);
  auto a = call("voice_component_fetch");
  EXPECT_EQ(a.raw, R"({"state":"ready","version":"0.4.2"})") << a;
  EXPECT_EQ(announced(), (std::vector<json>{json::parse(R"({"state":"fetching"})"),
                                            json::parse(R"({"state":"ready","version":"0.4.2"})")}));
  auto installed = state_->engine->lock().voice_decoder_slot().get();
  EXPECT_NE(installed, old);
  EXPECT_NE(dynamic_cast<engine::ComponentFactory*>(installed.get()), nullptr);
  EXPECT_EQ(kit::read_file(component() / "manifest.json"), p.manifest);
  // The manifest is fetched first with a 65536-byte cap, then the module with 16777216.
  EXPECT_EQ(distributor_->caps(),
            (std::vector<std::pair<std::string, std::size_t>>{{"https://dl.example.jp/manifest.json", 65536},
                                                              {"https://dl.example.jp/zyr-voice.wasm", 16777216}}));
}

TEST_F(VoiceCommands, OversizeDownloadsFailBeforeAnythingIsWritten) {
  auto p = kit::make_package(key_, VERSION, kit::voice_module(1, "big"));
  // Each oversized body is one byte over its cap: 65537 against 65536 and 16777217 against
  // 16777216. The first case breaks the manifest, the second the module.
  const Bytes big_manifest(65537, '{');
  const Bytes big_module(16777217, 0);
  const std::pair<Bytes, Bytes> cases[] = {{big_manifest, p.module}, {kit::bytes_of(p.manifest), big_module}};
  for (const auto& [manifest, module] : cases) {
    distributor_->serve(manifest, module);
    auto a = call("voice_component_fetch");
    ASSERT_TRUE(a.ok) << a;  // a failed fetch is an ordinary answer
    EXPECT_EQ(a.value["state"], "failed") << a;
    EXPECT_EQ(a.value["reason"], VoiceFetchError::download("大きすぎる").text()) << a;
    // No components directory is created, so nothing was written before the size check refused the
    // download.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "components")) << a;
    EXPECT_FALSE(state_->has_voice_decoder());
  }
  // With a component already loaded the reason says it stays in use.
  state_->set_voice_decoder(std::make_shared<OldFactory>());
  auto kept = call("voice_component_fetch");
  EXPECT_EQ(kept.value["reason"], VoiceFetchError::download("大きすぎる").text() + "（今の部品を使い続けます）") << kept;
}

TEST_F(VoiceCommands, TwoFetchesAtOnceMakeOneFetch) {
  auto p = kit::make_package(key_, VERSION, kit::voice_module(1, "once"));
  distributor_->serve(kit::bytes_of(p.manifest), p.module);
  // Parks the first fetch inside its manifest download. invoke sends the command without waiting
  // for the reply, and wait_held makes sure the fetch is parked before the second call goes out.
  distributor_->hold(true);
  const auto first = main_->invoke("voice_component_fetch");
  ASSERT_TRUE(distributor_->wait_held());
  // The second finds the fetch under way: it answers the current status at once.
  EXPECT_EQ(call("voice_component_fetch").raw, R"({"state":"fetching"})");
  distributor_->hold(false);
  // Releasing the hold lets the first fetch finish. Element 3 of its reply carries the final
  // status.
  auto done = h_.await_reply(*main_, first);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)[3], json::parse(R"({"state":"ready","version":"0.4.2"})"));
  // A single URL request shows that the second call never started a fetch of its own.
  EXPECT_EQ(distributor_->requests(), 1u);
  EXPECT_EQ(announced(), (std::vector<json>{json::parse(R"({"state":"fetching"})"),
                                            json::parse(R"({"state":"ready","version":"0.4.2"})")}));
}

TEST_F(VoiceCommands, WithoutTheSigningKeyTheFetchIsRefused) {
  // Without verification the fetch is a command error rather than a Failed status, and it neither
  // announces nor changes the stored status.
  state_->set_voice_verification(std::nullopt);
  state_->set_voice_component_status(Status::Failed{"鍵が無い"});
  const auto before = announced().size();
  EXPECT_EQ(call("voice_component_fetch"), failed("追加ファイルを確かめる鍵がありません"));
  EXPECT_EQ(announced().size(), before);
  EXPECT_EQ(call("voice_component_status").raw, R"({"state":"failed","reason":"鍵が無い"})");
}

}  // namespace
}  // namespace zyr::app::commands::test
