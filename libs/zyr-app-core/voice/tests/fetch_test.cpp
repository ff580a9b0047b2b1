/*
 * Tests fetch_voice_component, the coroutine that takes the fetch permit, publishes Fetching, asks
 * the distributor for URLs, downloads the manifest then the module, installs the package under the
 * data folder, hands a new decoder factory to the state and publishes Ready or Failed. FakeState
 * plays the application state: it records every published status, can refuse a decoder, and locks
 * a mutex because the fetch runs on runtime workers while the test thread reads it. The Fetch
 * fixture signs packages with its own key and serves them through an HttpComponentDistributor on
 * the fake client. Tests cover success, a second fetch while one is held, early returns that
 * publish nothing, and failures that end as Failed.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/fake.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "support/kit.hpp"
#include "zyr-app-core/voice/voice.hpp"

namespace zyr::app_core::voice {
namespace {

namespace fs = std::filesystem;
using http::FakeHttpClient;
using Answer = FakeHttpClient::Answer;
using Status = VoiceComponentStatus;

constexpr std::string_view VERSION = "0.4.2";
// The endpoint the distributor builds from the fixture's base URL; serve answers here with the two
// URLs below.
constexpr const char* COMPONENT_REQUEST = "https://api.example.jp/v1/component";
constexpr const char* MANIFEST_URL = "https://dl.example.jp/c/0.4.2/manifest.json";
constexpr const char* MODULE_URL = "https://dl.example.jp/c/0.4.2/zyr-voice.wasm";

// The application state as far as the fetch uses it; keeps every status it was given.
class FakeState final : public VoiceFetchState {
 public:
  // Returned by reference so the fetch takes and gives back the one permit that tests then inspect
  // with try_take.
  VoiceFetchPermit& voice_fetch_permit() override { return permit_; }
  std::optional<VoiceVerification> voice_verification() const override {
    std::lock_guard lock(mu_);
    return verification_;
  }
  fs::path data_dir() const override { return data_dir_; }
  std::shared_ptr<ComponentDistributor> voice_distributor() const override {
    std::lock_guard lock(mu_);
    return distributor_;
  }
  Status voice_component_status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Appends before storing, so published_ holds every status in order, while status_ holds only
  // the last.
  void set_voice_component_status(Status status) override {
    std::lock_guard lock(mu_);
    published_.push_back(status);
    status_ = std::move(status);
  }
  bool has_voice_decoder() const override {
    std::lock_guard lock(mu_);
    return decoder_ != nullptr;
  }
  // With refuse_decoder_ set this throws inside the fetch, standing for an engine that cannot take
  // the decoder.
  void set_voice_decoder(std::shared_ptr<engine::VoiceDecoderFactory> factory) override {
    std::lock_guard lock(mu_);
    if (refuse_decoder_) throw std::runtime_error("エンジンが受け取れない");
    decoder_ = std::move(factory);
  }

  // Copies under the lock, so the test thread never reads the vector while a worker appends to it.
  std::vector<Status> published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::shared_ptr<engine::VoiceDecoderFactory> decoder() const {
    std::lock_guard lock(mu_);
    return decoder_;
  }

  // Fields are public so tests set up state directly; those writes are made before a fetch starts
  // or after it has ended, and the methods above lock mu_ for the reads and writes a running fetch
  // makes.
  mutable std::mutex mu_;
  VoiceFetchPermit permit_;
  std::optional<VoiceVerification> verification_;
  fs::path data_dir_;
  std::shared_ptr<ComponentDistributor> distributor_;
  Status status_ = Status::Missing{};
  std::vector<Status> published_;
  std::shared_ptr<engine::VoiceDecoderFactory> decoder_;
  bool refuse_decoder_ = false;
};

// A distributor whose answer never comes: the request throws.
class ThrowingDistributor final : public ComponentDistributor {
 public:
  // Neither body uses co_await or co_return, so these are plain functions that throw as soon as
  // they are called, before any awaitable exists.
  boost::asio::awaitable<std::expected<ComponentUrls, VoiceFetchError>> request_component_urls(std::string) override {
    throw std::runtime_error("応答を読めない");
  }
  boost::asio::awaitable<std::expected<Bytes, VoiceFetchError>> download_capped(std::string, std::size_t) override {
    throw std::runtime_error("届かない");
  }
};

// A decoder factory that is not an engine::ComponentFactory, standing for a decoder already in
// use.
class OldFactory final : public engine::VoiceDecoderFactory {
 public:
  std::unique_ptr<engine::VoiceDecoder> new_decoder() override {
    return std::make_unique<engine::SilentVoiceDecoder>();
  }
};

runtime::Runtime::Options two_workers() {
  runtime::Runtime::Options o;
  // The fetch coroutines run on these two workers while the test thread blocks on their futures.
  o.worker_threads = 2;
  return o;
}

class Fetch : public ::testing::Test {
 protected:
  Fetch() {
    // The verification holds VERSION and this fixture's public key, so packages signed with key_
    // for VERSION pass the check.
    state_.verification_ = VoiceVerification{std::string(VERSION), key_.public_key()};
    state_.data_dir_ = dir_.path();
    state_.distributor_ = std::make_shared<HttpComponentDistributor>(
        "https://api.example.jp", std::vector<std::string>{"dl.example.jp"}, fake_, runtime_);
  }

  void serve(const test::Package& p) {
    // Registers all three answers, so one fetch can complete: the URL request, then the manifest,
    // then the module.
    fake_->answer(COMPONENT_REQUEST, Answer::body(200, fmt::format(R"({{"manifest_url":"{}","wasm_url":"{}"}})", MANIFEST_URL,
                                                             MODULE_URL)));
    fake_->answer(MANIFEST_URL, Answer::body(200, p.manifest));
    fake_->answer(MODULE_URL, Answer::body(200, test::text_of(p.module)));
  }
  // The tag changes the module's content, so two packages for the same version differ.
  test::Package package(std::string_view tag = "fetched") const {
    return test::make_package(key_, VERSION, test::voice_module(1, tag));
  }

  std::future<std::expected<Status, std::string>> start_fetch() {
    // Starts the fetch on the runtime and returns at once; fetch() below waits for the result.
    return boost::asio::co_spawn(runtime_.executor(), fetch_voice_component(state_, runtime_), boost::asio::use_future);
  }
  std::expected<Status, std::string> fetch() { return start_fetch().get(); }

  std::vector<std::string> urls_requested() const {
    std::vector<std::string> urls;
    for (const auto& r : fake_->requests()) urls.push_back(r.url);
    return urls;
  }
  // The folder the installed package lands in: components/<VERSION> under the data folder.
  fs::path component() const { return dir_.path() / "components" / VERSION; }

  test::TempDir dir_;
  test::SigningKey key_{3};
  runtime::Runtime runtime_{two_workers()};
  std::shared_ptr<FakeHttpClient> fake_ = std::make_shared<FakeHttpClient>();
  FakeState state_;
  // Captures log records so tests can count the success and failure lines.
  log::CaptureScope log_;
};

// One full fetch: Fetching then Ready is published, the three URLs are requested in order, and the
// decoder installed is a ComponentFactory with one idle instance.
TEST_F(Fetch, DownloadsManifestThenModuleInstallsAndPublishesReady) {
  const test::Package p = package();
  serve(p);
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  const Status ready = Status::Ready{std::string(VERSION)};
  EXPECT_EQ(*got, ready);
  EXPECT_EQ(state_.published(), (std::vector<Status>{Status::Fetching{}, ready}));
  EXPECT_EQ(urls_requested(), (std::vector<std::string>{COMPONENT_REQUEST, MANIFEST_URL, MODULE_URL}));

  auto* factory = dynamic_cast<engine::ComponentFactory*>(state_.decoder().get());
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->component()->idle_instances(), 1u);
  EXPECT_EQ(test::read_file(component() / "manifest.json"), p.manifest);
  EXPECT_EQ(log_.sink().count_at(log::Level::Info, "追加ファイルのダウンロードに成功（0.4.2）", LOG_TARGET), 1u);

  // Fetching again after ready downloads and installs again.
  const auto first = state_.decoder();
  // A second fetch after Ready downloads and installs again: a new decoder replaces the first, the
  // module on disk is the new one, and the requests total 6, three per fetch.
  const test::Package again = package("again");
  serve(again);
  auto second = fetch();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, ready);
  EXPECT_NE(state_.decoder(), first);
  EXPECT_EQ(test::read_file(component() / "zyr-voice.wasm"), test::text_of(again.module));
  EXPECT_EQ(fake_->requests().size(), 6u);
}

TEST_F(Fetch, AFetchUnderWayAnswersTheCurrentStatusAndChangesNothing) {
  serve(package());
  // Holding the URL request keeps the first fetch suspended while it holds the permit.
  fake_->hold(COMPONENT_REQUEST);
  auto first = start_fetch();
  // Waiting until the request is held ensures the first fetch has taken the permit and published
  // Fetching before the second one starts.
  fake_->wait_held(COMPONENT_REQUEST);

  // The second fetch cannot take the permit, so it returns the current status without publishing
  // or sending a request.
  auto second = fetch();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, Status(Status::Fetching{}));
  EXPECT_EQ(state_.published(), (std::vector<Status>{Status::Fetching{}}));
  EXPECT_EQ(fake_->requests().size(), 1u);

  fake_->release(COMPONENT_REQUEST);
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Status(Status::Ready{std::string(VERSION)}));
  // The permit came back with the end of the first fetch.
  EXPECT_TRUE(state_.permit_.try_take().has_value());
}

TEST_F(Fetch, NothingIsFetchedWhileTheLaunchLoadRuns) {
  serve(package());
  // While the status is Checking, the fetch returns it unchanged, publishes nothing, sends nothing
  // and leaves the permit free.
  state_.status_ = Status::Checking{};
  auto got = fetch();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Status(Status::Checking{}));
  EXPECT_TRUE(state_.published().empty());
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(state_.permit_.try_take().has_value());
}

TEST_F(Fetch, WithoutAReleaseKeyTheFetchIsAnErrorAndTheStatusStays) {
  serve(package());
  // Without a verification the result is an error string, not a status, and the previous Failed
  // status stays as it was.
  state_.verification_.reset();
  state_.status_ = Status::Failed{"before"};
  auto got = fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "追加ファイルを確かめる鍵がありません");
  EXPECT_EQ(state_.voice_component_status(), Status(Status::Failed{"before"}));
  EXPECT_TRUE(state_.published().empty());
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(state_.permit_.try_take().has_value());
}

TEST_F(Fetch, WithoutADistributorTheFetchFails) {
  // Without a distributor the fetch still publishes Fetching first, then ends as Failed with a
  // non-empty reason.
  state_.distributor_.reset();
  auto got = fetch();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->is<Status::Failed>());
  EXPECT_FALSE(got->get_if<Status::Failed>()->reason.empty());
  EXPECT_EQ(state_.published(), (std::vector<Status>{Status::Fetching{}, *got}));
}

// A failure scenario: `arrange` registers the answers, `reason` is the Failed text wanted, and
// `requested` lists the URLs that must have been requested, in order.
struct FailureCase {
  const char* name;
  void (*arrange)(FakeHttpClient& fake, const test::SigningKey& key);
  const char* reason;
  std::vector<std::string> requested;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<FailureCase> failure_cases() {
  const std::string urls = fmt::format(R"({{"manifest_url":"{}","wasm_url":"{}"}})", MANIFEST_URL, MODULE_URL);
  // The arrange functions are captureless lambdas converted to function pointers, so they cannot
  // capture `urls`; a function-local static copy lets them refer to it.
  static const std::string kUrls = urls;
  return {
      {"distributor_busy",
       [](FakeHttpClient& f, const test::SigningKey&) { f.answer(COMPONENT_REQUEST, Answer::body(503, "")); },
       "追加ファイルの配布を準備しています。時間をおいて再度お試しください。",
       {COMPONENT_REQUEST}},
      {"distributor_unreachable",
       [](FakeHttpClient& f, const test::SigningKey&) {
         // A client failure on the first request stops the fetch before any download.
         f.answer(COMPONENT_REQUEST, Answer::unreachable("Could not resolve host: api.example.jp"));
       },
       "配布サーバーに接続できません: Could not resolve host: api.example.jp",
       {COMPONENT_REQUEST}},
      {"manifest_missing",
       [](FakeHttpClient& f, const test::SigningKey&) {
         f.answer(COMPONENT_REQUEST, Answer::body(200, kUrls));
         // The 404 on the manifest stops the fetch, so the module URL is never requested.
         f.answer(MANIFEST_URL, Answer::body(404, "not here"));
       },
       "追加ファイルをダウンロードできません（HTTP 404）",
       {COMPONENT_REQUEST, MANIFEST_URL}},
      {"module_url_not_https",
       [](FakeHttpClient& f, const test::SigningKey&) {
         // The http module URL is refused by the URL check after the manifest has been downloaded,
         // so only two requests go out.
         f.answer(COMPONENT_REQUEST,
                  Answer::body(200, fmt::format(R"({{"manifest_url":"{}","wasm_url":"http://dl.example.jp/w"}})",
                                                MANIFEST_URL)));
         f.answer(MANIFEST_URL, Answer::body(200, "{}"));
       },
       "追加ファイルをダウンロードできません（配布サーバーが返した URL が配布元のものではありません）",
       {COMPONENT_REQUEST, MANIFEST_URL}},
      {"module_too_large",
       [](FakeHttpClient& f, const test::SigningKey&) {
         f.answer(COMPONENT_REQUEST, Answer::body(200, kUrls));
         f.answer(MANIFEST_URL, Answer::body(200, "{}"));
         // One byte over MODULE_LIMIT: all three URLs are requested and the download is cut off at
         // the limit.
         f.answer(MODULE_URL, Answer::sized(200, MODULE_LIMIT + 1, 1 << 20));
       },
       "追加ファイルをダウンロードできません（大きすぎます）",
       {COMPONENT_REQUEST, MANIFEST_URL, MODULE_URL}},
      {"package_fails_its_check",
       [](FakeHttpClient& f, const test::SigningKey& key) {
         // The package is built with a digest that does not match its module, so it fails only
         // after all three downloads, at the install check.
         const auto p = test::make_package(key, VERSION, test::voice_module(), std::string(64, '0'));
         f.answer(COMPONENT_REQUEST, Answer::body(200, kUrls));
         f.answer(MANIFEST_URL, Answer::body(200, p.manifest));
         f.answer(MODULE_URL, Answer::body(200, test::text_of(p.module)));
       },
       "取得した追加ファイルを確かめられません: 追加ファイルの sha256 がマニフェストと違います",
       {COMPONENT_REQUEST, MANIFEST_URL, MODULE_URL}},
  };
}

class FetchFailure : public Fetch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FetchFailure, EndsFailedWithTheCauseAndInstallsNothing) {
  // Every failure must publish Fetching then Failed, install no decoder or module file, log one
  // warning with the reason and give the permit back.
  GetParam().arrange(*fake_, key_);
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  const Status failed = Status::Failed{GetParam().reason};
  EXPECT_EQ(*got, failed);
  EXPECT_EQ(state_.published(), (std::vector<Status>{Status::Fetching{}, failed}));
  EXPECT_EQ(urls_requested(), GetParam().requested);
  EXPECT_EQ(state_.decoder(), nullptr);
  EXPECT_FALSE(fs::exists(component() / "zyr-voice.wasm"));
  EXPECT_EQ(log_.sink().count_at(log::Level::Warn,
                                 std::string("追加ファイルのダウンロードに失敗: ") + GetParam().reason, LOG_TARGET),
            1u);
  EXPECT_TRUE(state_.permit_.try_take().has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fetch, AFailureWhileADecoderIsInUseKeepsThatDecoder) {
  const auto in_use = std::make_shared<OldFactory>();
  state_.decoder_ = in_use;
  state_.status_ = Status::Ready{std::string(VERSION)};
  // The 400 reason comes back as a bad-request text, and because a decoder is already present a
  // further note is appended; the old decoder stays.
  fake_->answer(COMPONENT_REQUEST, Answer::body(400, R"({"reason":"この版は配布していません"})"));
  auto got = fetch();
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      Status(Status::Failed{"追加ファイルを取得できません（この版は配布していません）（今の部品を使い続けます）"}));
  EXPECT_EQ(state_.decoder(), in_use);
}

// Once "fetching" is out, the fetch ends as failed with the error's text whatever goes wrong,
// and as ready only with the new decoder in the engine.
TEST_F(Fetch, AnErrorAfterFetchingWentOutEndsAsFailed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  };
  // The expected texts differ: the exception from set_voice_decoder carries an extra task-level
  // prefix, while the distributor's throw carries only the aborted prefix.
  const Case cases[] = {
      {"the engine refuses the decoder",
       [&] {
         serve(package());
         state_.refuse_decoder_ = true;
       },
       "追加ファイルの取得が中断しました: タスクが panic した: エンジンが受け取れない"},
      {"the distributor's request throws", [&] { state_.distributor_ = std::make_shared<ThrowingDistributor>(); },
       "追加ファイルの取得が中断しました: 応答を読めない"},
  };
  for (const auto& c : cases) {
    // state_ carries over between the cases, so the history is cleared to check only this fetch's
    // statuses.
    state_.published_.clear();
    c.arrange();
    auto got = fetch();
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, Status(Status::Failed{c.reason})) << c.name;
    EXPECT_EQ(state_.published(), (std::vector<Status>{Status::Fetching{}, *got})) << c.name;
    EXPECT_EQ(state_.decoder(), nullptr) << c.name;
    EXPECT_TRUE(state_.permit_.try_take().has_value()) << c.name;
  }
}

TEST(VoiceComponentStatusJson, StateWithItsVersionOrReason) {
  // Serializes one status with json::Writer and returns the text.
  const auto text = [](const Status& s) {
    json::Writer w;
    write_json(w, s);
    return w.take();
  };
  // Each variant writes its state name; Ready adds its version and Failed its reason.
  EXPECT_EQ(text(Status::Checking{}), R"({"state":"checking"})");
  EXPECT_EQ(text(Status::Missing{}), R"({"state":"missing"})");
  EXPECT_EQ(text(Status::Fetching{}), R"({"state":"fetching"})");
  EXPECT_EQ(text(Status::Ready{"0.4.2"}), R"({"state":"ready","version":"0.4.2"})");
  EXPECT_EQ(text(Status::Failed{"理由"}), R"({"state":"failed","reason":"理由"})");
}

}  // namespace
}  // namespace zyr::app_core::voice
