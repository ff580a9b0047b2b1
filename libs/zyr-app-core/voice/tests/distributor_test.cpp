/*
 * Tests HttpComponentDistributor: the POST that asks for the component URLs, how its answer is
 * read under each status, capped downloads, the check of download URLs against the allowed hosts,
 * and the text of each VoiceFetchError kind. The Distributor fixture wires a FakeHttpClient and a
 * one-worker runtime into the distributor. Its ask and download helpers register a canned answer
 * for a URL and then call the blocking form. The fake records every request and counts the body
 * pieces read per URL, so tests can tell a body that was never read from one that was read and
 * refused. Later tests run the coroutine forms and check_component_url directly.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "platform/http/fake.hpp"
#include "support/kit.hpp"
#include "zyr-app-core/voice/voice.hpp"

namespace zyr::app_core::voice {
namespace {

using http::FakeHttpClient;
using Answer = FakeHttpClient::Answer;

constexpr const char* BASE = "https://api.example.jp";
// BASE with the endpoint path appended; the first test checks that the POST goes to exactly this
// URL.
constexpr const char* REQUEST_URL = "https://api.example.jp/v1/component";
constexpr const char* MANIFEST = "https://dl.example.jp/c/0.4.2/manifest.json";

class Distributor : public ::testing::Test {
 protected:
  // The allowed-host list holds only the download host, so a download URL on BASE's own host is
  // refused.
  Distributor() : distributor_(BASE, {"dl.example.jp"}, fake_, runtime_) {}

  // Registers the answer for REQUEST_URL and runs the blocking request for version "0.4.2", the
  // version the body check in the first test expects.
  std::expected<ComponentUrls, VoiceFetchError> ask(Answer answer) {
    fake_->answer(REQUEST_URL, std::move(answer));
    return distributor_.request_component_urls_blocking("0.4.2");
  }
  // Serves `answer` at `url` (the manifest URL by default) and downloads it with `cap` as the byte
  // limit.
  std::expected<Bytes, VoiceFetchError> download(Answer answer, std::size_t cap, const char* url = MANIFEST) {
    fake_->answer(url, std::move(answer));
    return distributor_.download_capped_blocking(url, cap);
  }

  // One worker thread is enough because every call here blocks on the runtime until its exchange
  // ends.
  static runtime::Runtime::Options one_worker() {
    runtime::Runtime::Options o;
    o.worker_threads = 1;
    return o;
  }
  runtime::Runtime runtime_{one_worker()};
  std::shared_ptr<FakeHttpClient> fake_ = std::make_shared<FakeHttpClient>();
  // Declared after runtime_ and fake_, and members are built in declaration order, so both exist
  // when the constructor passes them to the distributor.
  HttpComponentDistributor distributor_;
};

// Errors the answer cases expect; they are compared through text(), so the whole message must
// match.
const VoiceFetchError UNREADABLE = VoiceFetchError::server("配布サーバーの応答を読み取れません");
const VoiceFetchError ANSWER_TOO_LARGE = VoiceFetchError::server("配布サーバーの応答が大きすぎます");
const VoiceFetchError DEFAULT_BAD_REQUEST = VoiceFetchError::bad_request("リクエストの形式が正しくありません");

// A non-https manifest URL, a bare wasm_url and an unknown "extra" member are all accepted here;
// the URL rules apply only at download time.
TEST_F(Distributor, PostsVersionAndPlatformAndReturnsTheUrlsUnjudged) {
  // The URLs are judged only when downloaded.
  auto urls = ask(Answer::body(200, R"({"manifest_url":"http://elsewhere/m","wasm_url":"w","extra":[1,{}]})"));
  ASSERT_TRUE(urls) << urls.error().text();
  EXPECT_EQ(*urls, (ComponentUrls{"http://elsewhere/m", "w"}));

  // Exactly one POST with a JSON body of platform then version, and Content-Type as the only
  // header.
  const auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, http::HttpRequest::Method::Post);
  EXPECT_EQ(seen[0].url, REQUEST_URL);
  EXPECT_EQ(seen[0].body, R"({"platform":"windows","version":"0.4.2"})");
  EXPECT_EQ(seen[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
}

// One served answer (status and body) and the result wanted: either the two URLs or the error.
struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  std::expected<ComponentUrls, VoiceFetchError> want;
};
// Lets gtest print the case name instead of the struct's bytes when an assertion fails.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const ComponentUrls URLS{"https://dl.example.jp/m", "https://dl.example.jp/w"};

// Cases around the size limit: padding `good` with COMPONENT_ANSWER_LIMIT - good.size() spaces
// makes the body exactly the limit and it is accepted; one more space is refused as too large. The
// 503 and 400 cases show the limit is applied before the status is acted on, so an oversized 503
// is "too large", not "unavailable". A 400 reason is used only when it is a non-empty string;
// otherwise the default bad-request text is given.
std::vector<AnswerCase> answer_cases() {
  // Bodies accepted with a 200 must be one JSON object with string manifest_url and wasm_url, no
  // repeated key, no byte order mark and nothing but whitespace around it.
  const std::string good = R"({"manifest_url":"https://dl.example.jp/m","wasm_url":"https://dl.example.jp/w"})";
  return {
      {"spaced", 200, " \t\r\n" + good + "\n ", URLS},
      {"exactly_the_limit", 200, good + std::string(COMPONENT_ANSWER_LIMIT - good.size(), ' '), URLS},
      {"one_byte_over", 200, good + std::string(COMPONENT_ANSWER_LIMIT - good.size() + 1, ' '),
       std::unexpected(ANSWER_TOO_LARGE)},
      {"not_json", 200, "<html>", std::unexpected(UNREADABLE)},
      {"no_wasm_url", 200, R"({"manifest_url":"https://dl.example.jp/m"})", std::unexpected(UNREADABLE)},
      {"manifest_url_twice", 200, R"({"manifest_url":"a","manifest_url":"b","wasm_url":"c"})",
       std::unexpected(UNREADABLE)},
      {"number_as_url", 200, R"({"manifest_url":1,"wasm_url":"c"})", std::unexpected(UNREADABLE)},
      {"text_after", 200, good + "x", std::unexpected(UNREADABLE)},
      {"array", 200, R"(["a","b"])", std::unexpected(UNREADABLE)},
      {"byte_order_mark", 200, "\xEF\xBB\xBF" + good, std::unexpected(UNREADABLE)},
      {"busy", 503, "", std::unexpected(VoiceFetchError::unavailable())},
      {"busy_with_body", 503, "{not looked at", std::unexpected(VoiceFetchError::unavailable())},
      {"busy_too_large", 503, std::string(COMPONENT_ANSWER_LIMIT + 1, 'x'), std::unexpected(ANSWER_TOO_LARGE)},
      {"reason", 400, R"({"reason":"version unknown","code":7})",
       std::unexpected(VoiceFetchError::bad_request("version unknown"))},
      {"empty_reason", 400, R"({"reason":""})", std::unexpected(DEFAULT_BAD_REQUEST)},
      {"null_reason", 400, R"({"reason":null})", std::unexpected(DEFAULT_BAD_REQUEST)},
      {"no_reason", 400, R"({"why":"x"})", std::unexpected(DEFAULT_BAD_REQUEST)},
      {"number_reason", 400, R"({"reason":5})", std::unexpected(DEFAULT_BAD_REQUEST)},
      {"refusal_not_json", 400, "Bad Request", std::unexpected(DEFAULT_BAD_REQUEST)},
      {"refusal_too_large", 400, std::string(COMPONENT_ANSWER_LIMIT + 1, ' '), std::unexpected(ANSWER_TOO_LARGE)},
  };
}

// Reuses the Distributor fixture and takes its answer from the parameter.
class DistributorAnswer : public Distributor, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DistributorAnswer, IsReadAsTheStatusSays) {
  // The 1000-byte pieces make the larger bodies arrive in several reads, so the limit is crossed
  // in the middle of one.
  const AnswerCase& c = GetParam();
  // Small pieces, so the limit is met part-way through a body.
  auto got = ask(Answer::body(c.status, c.body, 1000));
  // Presence is compared first, and on a mismatch the message shows the error text, so the value
  // comparison below runs only when both sides agree.
  ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "urls" : got.error().text());
  if (got) {
    EXPECT_EQ(*got, *c.want);
  } else {
    EXPECT_EQ(got.error().text(), c.want.error().text());
  }
}

// Each case's name becomes the test name, so a failing case is reported as, for example,
// Cases/DistributorAnswer.busy.
INSTANTIATE_TEST_SUITE_P(Cases, DistributorAnswer, ::testing::ValuesIn(answer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Distributor, OtherStatusesFailWithoutReadingTheBody) {
  // Statuses other than 200, 400 and 503 give a server error naming the status, and the "{}" body
  // is never read.
  for (int status : {302, 404, 500}) {
    const std::string url = REQUEST_URL;
    fake_->answer(url, Answer::body(status, "{}"));
    auto got = distributor_.request_component_urls_blocking("0.4.2");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), fmt::format("配布サーバーに接続できません: HTTP {}", status));
  }
  // chunks_read is summed over all three answers; 0 means no body piece was read for any of them.
  EXPECT_EQ(fake_->chunks_read(REQUEST_URL), 0u);
  EXPECT_EQ(fake_->requests().size(), 3u);  // one request each; a redirect is not followed
}

TEST_F(Distributor, ClientFailuresAreServerErrorsWithTheClientsText) {
  // The client's own failure text follows the server-error prefix unchanged.
  auto unreachable = ask(Answer::unreachable("Couldn't connect to server"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), "配布サーバーに接続できません: Couldn't connect to server");

  // The body is cut off mid-object and the read itself fails, so the read error is reported as-is,
  // not as an unreadable answer.
  Answer cut = Answer::body(200, R"({"manifest_url":)");
  cut.read_error = "Timeout was reached";
  auto timed_out = ask(cut);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), VoiceFetchError::server("Timeout was reached"));

  // A base URL that does not parse fails as a Server-kind error, not a bad request.
  HttpComponentDistributor broken("not a url", {"dl.example.jp"}, fake_, runtime_);
  auto malformed = broken.request_component_urls_blocking("0.4.2");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, VoiceFetchError::Kind::Server);
}

TEST_F(Distributor, DownloadsUpToTheCapAndStopsReadingPastIt) {
  // 65536 bytes in 4096-byte pieces is 16 pieces and lands exactly on the cap, which is allowed.
  auto exact = download(Answer::sized(200, 65536, 4096), 65536);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), 65536u);

  // 262144 bytes in 4096-byte pieces: after 16 pieces the count is at the cap, and the 17th takes
  // it to 69632, over the cap, so reading stops. The chunk count below is cumulative for MANIFEST,
  // 16 from the download above plus 17 here.
  auto over = download(Answer::sized(200, 65536 * 4, 4096), 65536);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "追加ファイルをダウンロードできません（大きすぎます）");
  // 16 pieces read in full, the 17th read and dropped, nothing after it.
  EXPECT_EQ(fake_->chunks_read(MANIFEST), 16u + 17u);

  const char* module = "https://dl.example.jp/c/0.4.2/zyr-voice.wasm";
  // The module limit is tested with 1 MiB pieces; exactly MODULE_LIMIT passes and one byte more
  // fails.
  auto whole_module = download(Answer::sized(200, MODULE_LIMIT, 1 << 20), MODULE_LIMIT, module);
  ASSERT_TRUE(whole_module) << whole_module.error().text();
  EXPECT_EQ(whole_module->size(), MODULE_LIMIT);
  auto module_over = download(Answer::sized(200, MODULE_LIMIT + 1, 1 << 20), MODULE_LIMIT, module);
  ASSERT_FALSE(module_over);
  EXPECT_EQ(module_over.error(), VoiceFetchError::download("大きすぎます"));

  // An empty 200 body is a successful, empty download, not an error.
  Answer empty = Answer::body(200, "");
  auto nothing = download(empty, 65536);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(Distributor, ADownloadAnsweredOtherThan200FailsUnread) {
  // Unlike the component request, a 503 here is not "unavailable"; any status but 200 fails with
  // the status in the text, and no body piece is read.
  for (int status : {302, 404, 503}) {
    auto got = download(Answer::body(status, "body"), 65536);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), fmt::format("追加ファイルをダウンロードできません（HTTP {}）", status));
  }
  EXPECT_EQ(fake_->chunks_read(MANIFEST), 0u);

  // A transport failure during a download is a Server error carrying the client's text, not a
  // download error.
  auto unreachable = download(Answer::unreachable("TLS handshake failed"), 65536);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), VoiceFetchError::server("TLS handshake failed"));
}

TEST_F(Distributor, AForeignDownloadUrlIsRefusedWithoutARequest) {
  // Each URL breaks one rule: http scheme, a host not in the list (even BASE's host), a
  // non-default port, a relative path. None of them reaches the client.
  for (const char* url :
       {"http://dl.example.jp/m", "https://api.example.jp/m", "https://dl.example.jp:8443/m", "/c/manifest.json"}) {
    auto got = distributor_.download_capped_blocking(url, 65536);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().text(),
              "追加ファイルをダウンロードできません（配布サーバーが返した URL が配布元のものではありません）");
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(Distributor, TheCheckedAddressIsTheOneRequested) {
  // Whatever the text looked like, the request goes to its parsed form.
  fake_->answer("https://dl.example.jp/c/m%20x?a=1", Answer::body(200, "ok"));
  auto got = distributor_.download_capped_blocking("  HTTPS://DL.example.jp:443/c/./d/../m x?a=1#frag", 100);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(test::text_of(*got), "ok");
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].method, http::HttpRequest::Method::Get);
}

TEST_F(Distributor, TheAsynchronousOperationsRunTheSameExchanges) {
  // Both answers are registered first because the coroutine runs the whole exchange without
  // returning to the test.
  fake_->answer(REQUEST_URL, Answer::body(200, R"({"manifest_url":"m","wasm_url":"w"})"));
  fake_->answer(MANIFEST, Answer::body(200, "manifest"));
  auto run = [&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    // Calling through the base class reference checks that the overrides are reached through the
    // ComponentDistributor interface.
    ComponentDistributor& d = distributor_;
    auto urls = co_await d.request_component_urls("0.4.2");
    auto body = co_await d.download_capped(MANIFEST, 100);
    // Each side is either the value or the error text, so a failure shows its message in the
    // EXPECT_EQ output.
    co_return std::pair{urls ? urls->wasm_url : urls.error().text(), body ? test::text_of(*body) : body.error().text()};
  };
  // co_spawn with use_future runs the coroutine on the runtime; get() blocks the test thread until
  // it finishes.
  auto got = boost::asio::co_spawn(runtime_.executor(), run(), boost::asio::use_future).get();
  EXPECT_EQ(got.first, "w");
  EXPECT_EQ(got.second, "manifest");
}

TEST_F(Distributor, TheStartUpDistributorSpeaksHttpsWithTheBuiltInAddresses) {
  // The factory's result must be an HttpComponentDistributor holding the base URL and host list it
  // was given.
  auto built = make_component_distributor(BASE, {"dl.example.jp"}, runtime_);
  auto* https = dynamic_cast<HttpComponentDistributor*>(built.get());
  ASSERT_NE(https, nullptr);
  EXPECT_EQ(https->base_url(), BASE);
  EXPECT_EQ(https->allowed_hosts(), (std::vector<std::string>{"dl.example.jp"}));
}

// A URL and whether check_component_url must accept it.
struct UrlCase {
  const char* url;
  bool accepted;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class ComponentUrlCheck : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ComponentUrlCheck, AcceptsOnlyHttpsOnAListedHostWithoutPortOrCredentials) {
  const std::vector<std::string> allowed = {"dl.example.jp", "127.0.0.1"};
  EXPECT_EQ(check_component_url(GetParam().url, allowed), GetParam().accepted) << GetParam().url;
}

// Accepted: host in any case, explicit port 443, the hex IPv4 form of a listed address, a
// percent-encoded host letter and a backslash read as a path separator. Refused: a trailing dot,
// another port, any scheme but https, user or password parts, a listed host in the user part or
// path, a listed host as a prefix of another, and scheme-relative, relative or empty URLs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComponentUrlCheck,
    ::testing::Values(UrlCase{"https://dl.example.jp/c/zyr-voice.wasm", true},
                      UrlCase{"https://DL.Example.JP/c/zyr-voice.wasm", true},
                      UrlCase{"https://dl.example.jp:443/x", true}, UrlCase{"https://dl.example.jp./x", false},
                      UrlCase{"https://dl.example.jp:8443/x", false}, UrlCase{"http://dl.example.jp/x", false},
                      UrlCase{"ftp://dl.example.jp/x", false}, UrlCase{"https://user@dl.example.jp/x", false},
                      UrlCase{"https://:secret@dl.example.jp/x", false},
                      UrlCase{"https://dl.example.jp@evil.example/x", false},
                      UrlCase{"https://evil.example/https://dl.example.jp/", false},
                      UrlCase{"https://api.example.jp/x", false},
                      UrlCase{"https://dl.example.jp.evil.example/x", false}, UrlCase{"//dl.example.jp/x", false},
                      UrlCase{"/x", false}, UrlCase{"", false}, UrlCase{"https://0x7f.0.0.1/x", true},
                      UrlCase{"https://%64l.example.jp/x", true}, UrlCase{"https://dl.example.jp\\x", true}));

TEST(VoiceFetchErrorText, EveryKindHasItsText) {
  // Unavailable has a fixed message; each other kind wraps the given detail in its own prefix or
  // brackets.
  EXPECT_EQ(VoiceFetchError::unavailable().text(),
            "追加ファイルの配布を準備しています。時間をおいて再度お試しください。");
  EXPECT_EQ(VoiceFetchError::bad_request("x").text(), "追加ファイルを取得できません（x）");
  EXPECT_EQ(VoiceFetchError::server("x").text(), "配布サーバーに接続できません: x");
  EXPECT_EQ(VoiceFetchError::download("x").text(), "追加ファイルをダウンロードできません（x）");
}

}  // namespace
}  // namespace zyr::app_core::voice
