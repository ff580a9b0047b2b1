// The updater against a loopback HTTPS server whose certificate authority is made at start:
// manifests and the entry of a target, the builder's refusals, downloads in pieces with the
// signature checked, and the installation (refused, unable to start, and in a child process
// started for real).

#include "platform/updater/updater.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "platform/http/fake.hpp"
#include "testing/fs/temp_dir.hpp"
#include "testing/https/server.hpp"
#include "testing/minisign/signer.hpp"

namespace zyr::updater {
namespace {

// Gives "(no error)" on success instead of reading error(), so a comparison with an expected error
// text fails with a readable message; works for any result with a bool test and error().
template <class E>
std::string error_of(const E& e) {
  return e ? std::string("(no error)") : std::string(e.error());
}

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Byte i is (i × 7 + i / 1000) mod 256; the i / 1000 term makes bytes 65536 apart differ by 65 or
// 66, so a piece delivered twice or out of order changes the content.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + i / 1000);
  return b;
}

std::string read_text(const stdfs::path& p) {
  // A file that cannot be opened reads as the empty text.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port on which nothing listens.
int closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port, getsockname reads which one, and
  // closing the socket leaves that port with no listener.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

using CheckResult = std::expected<std::optional<Release>, std::string>;

class UpdaterTest : public ::testing::Test {
 protected:
  // Every test needs the loopback server; its failure text tells why it could not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.failure(); }

  // Key, CA file and installer root come from this fixture's signer, server and temporary folder,
  // so installers the server serves verify and transfers trust the server's certificate.
  UpdaterConfig config() {
    UpdaterConfig c;
    c.pubkey = key_.public_key();
    c.installer_root = dir_ / "data";
    c.ca_file = server_.ca_file();
    c.check_timeout = 20s;
    c.download_timeout = 20s;
    // Counts calls so tests can tell whether the installation reached its hand-over.
    c.cleanup = [this] { ++cleanups_; };
    return c;
  }

  CheckResult check(const std::string& address, std::string target = std::string(DEFAULT_TARGET),
                    Acceptance accept = {}, std::string current = "1.4.0", UpdaterConfig c = {}) {
    // An empty pubkey marks "no configuration given", so a keyless configuration cannot be passed
    // through this helper.
    if (c.pubkey.empty()) c = config();
    UpdaterPlugin plugin(std::move(c), std::move(current));
    UpdaterBuilder b = plugin.builder();
    // Set and build failures are prefixed with their stage; errors from check itself come back as
    // they are.
    if (auto set = b.set_endpoints({address}); !set) return std::unexpected("set: " + set.error());
    b.set_target(std::move(target));
    if (accept) b.set_acceptance(std::move(accept));
    auto u = b.build();
    if (!u) return std::unexpected("build: " + u.error());
    return u->check();
  }

  // A release of `version` whose installer at `path` holds `bytes` (signed unless a
  // signature is given).
  Release release(std::string_view path, const Bytes& bytes, bool content_length = true,
                  std::optional<std::string> signature = std::nullopt, UpdaterConfig c = {}) {
    server_.serve(path, 200, text_of(bytes), content_length);
    const std::string sig = signature.value_or(key_.sign(bytes));
    // The manifest offers 1.5.0 for linux-x86_64 against a running 1.4.0, so check finds a
    // release; on failure the expectation below fails and an empty Release is returned.
    server_.serve("/latest.json", 200,
                  R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":")" + server_.url(path) +
                      R"(","signature":")" + sig + R"("}}})");
    auto r = check(server_.url("/latest.json"), std::string(DEFAULT_TARGET), {}, "1.4.0", std::move(c));
    EXPECT_TRUE(r && *r) << (r ? "none" : r.error());
    return r && *r ? **r : Release{};
  }

  std::vector<stdfs::path> private_folders() {
    std::vector<stdfs::path> out;
    std::error_code ec;
    // With ec, a missing data folder gives an empty list instead of an exception.
    for (const auto& e : stdfs::directory_iterator(dir_ / "data", ec)) out.push_back(e.path());
    return out;
  }

  // dir_ is declared first, so it is constructed before the server and signer and destroyed after
  // them.
  testing::TempDir dir_{"zyr-updater"};
  testing::HttpsServer server_;
  testing::MinisignSigner key_;
  int cleanups_ = 0;
};

// ---- the builder ----------------------------------------------------------------------------

TEST_F(UpdaterTest, TheBuilderRefusesWhatItCannotUse) {
  UpdaterPlugin plugin(config(), "1.4.0");
  auto b = plugin.builder();
  // An http address is refused with its own text.
  EXPECT_EQ(error_of(b.set_endpoints({"http://127.0.0.1:1/latest.json"})), INSECURE_ENDPOINT_TEXT);
  // An address without a scheme and host is refused too.
  EXPECT_FALSE(b.set_endpoints({"latest.json"}));
  // Both addresses were refused, so the builder holds no endpoint and build fails.
  EXPECT_EQ(error_of(b.build()), "更新の案内のアドレスがありません");

  UpdaterConfig no_key = config();
  // Without a public key the builder refuses to build even with a valid endpoint.
  no_key.pubkey.clear();
  auto nk = UpdaterPlugin(no_key, "1.4.0").builder();
  ASSERT_TRUE(nk.set_endpoints({server_.url("/latest.json")}));
  EXPECT_EQ(error_of(nk.build()), "このビルドには署名を確かめる鍵が無いので、更新を使えません");

  // "1.4" has no patch number, so the running version is not semantic.
  auto bad_version = UpdaterPlugin(config(), "1.4").builder();
  ASSERT_TRUE(bad_version.set_endpoints({server_.url("/latest.json")}));
  EXPECT_EQ(error_of(bad_version.build()), "動いている版 1.4 が semantic version ではありません");
}

TEST_F(UpdaterTest, InsecureTransportOnlyWhereTheConfigurationAllowsIt) {
  // The fake client answers the plain-http URL with a manifest whose url and signature sit at the
  // top level, with no platforms object.
  auto fake = std::make_shared<http::FakeHttpClient>();
  fake->answer("http://updates.test/latest.json",
               http::FakeHttpClient::Answer::body(
                   200, R"({"version":"1.5.0","url":"http://updates.test/i","signature":"c2ln"})"));
  UpdaterConfig c = config();
  c.client = fake;
  c.insecure_transport = true;
  auto r = check("http://updates.test/latest.json", std::string(DEFAULT_TARGET), {}, "1.4.0", c);
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
  EXPECT_EQ((*r)->download_url, "http://updates.test/i");
  // The same configuration without insecure_transport refuses the endpoint already at
  // set_endpoints, hence the "set: " prefix.
  c.insecure_transport = false;
  EXPECT_EQ(error_of(check("http://updates.test/latest.json", std::string(DEFAULT_TARGET), {}, "1.4.0", c)),
            "set: " + std::string(INSECURE_ENDPOINT_TEXT));
}

// ---- the check ------------------------------------------------------------------------------

TEST_F(UpdaterTest, TheCheckTakesTheEntryOfItsTarget) {
  // The two entries differ in their target name, URL and signature, so each check shows which one
  // was chosen.
  server_.serve("/latest.json", 200,
                R"({"version":"1.5.0","notes":"不具合を直した","pub_date":"2026-01-01T00:00:00Z","platforms":{)"
                R"("linux-x86_64-avx2":{"url":"https://example.test/avx2.run","signature":"QQ=="},)"
                R"("linux-x86_64":{"url":"https://example.test/plain.run","signature":"Qg=="}}})");
  auto avx2 = check(server_.url("/latest.json"), "linux-x86_64-avx2");
  ASSERT_TRUE(avx2 && *avx2) << (avx2 ? "none" : avx2.error());
  EXPECT_EQ((*avx2)->version, "1.5.0");
  EXPECT_EQ((*avx2)->current_version, "1.4.0");
  EXPECT_EQ((*avx2)->notes, "不具合を直した");
  EXPECT_EQ((*avx2)->target, "linux-x86_64-avx2");
  EXPECT_EQ((*avx2)->download_url, "https://example.test/avx2.run");
  EXPECT_EQ((*avx2)->signature, "QQ==");

  UpdaterPlugin plugin(config(), "1.4.0");
  // The default target picks the "linux-x86_64" entry.
  auto b = plugin.builder();  // no target set: the default name
  ASSERT_TRUE(b.set_endpoints({server_.url("/latest.json")}));
  auto plain = b.build()->check();
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->download_url, "https://example.test/plain.run");
  // Each of the two updaters fetched the manifest once.
  EXPECT_EQ(server_.requests("/latest.json"), 2u);
}

TEST_F(UpdaterTest, TheCheckAnswersEachManifestAsItMust) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string target = "linux-x86_64";
    std::string current = "1.4.0";
    bool any_version = false;  // an acceptance rule that takes every release
    // A version: a release of it; "": none; otherwise "!" and the error text.
    std::string expected;
  };
  const std::string entry = R"({"url":"https://example.test/i.run","signature":"QQ=="})";
  // The 404 and 500 statuses and each malformed body give the same error text.
  const std::string invalid = "!" + std::string(INVALID_RELEASE_TEXT);
  const Case cases[] = {
      {"newer", 200, R"({"version":"1.5.0","platforms":{"linux-x86_64":)" + entry + "}}", "linux-x86_64", "1.4.0",
       false, "1.5.0"},
      {"no entry for the target", 200, R"({"version":"1.5.0","platforms":{"linux-x86_64":)" + entry + "}}",
       "linux-x86_64-avx2", "1.4.0", false, "!" + missing_platform_text("linux-x86_64-avx2")},
      {"top-level entry", 200, R"({"version":"1.5.0","url":"https://example.test/i.run","signature":"QQ=="})",
       "linux-x86_64-avx2", "1.4.0", false, "1.5.0"},
      {"no content", 204, "", "linux-x86_64", "1.4.0", false, ""},
      {"not found", 404, "{}", "linux-x86_64", "1.4.0", false, invalid},
      {"server error", 500, "{}", "linux-x86_64", "1.4.0", false, invalid},
      {"not JSON", 200, "<html>", "linux-x86_64", "1.4.0", false, invalid},
      {"no version", 200, R"({"platforms":{"linux-x86_64":)" + entry + "}}", "linux-x86_64", "1.4.0", false, invalid},
      {"version not semantic", 200, R"({"version":"1.5","platforms":{"linux-x86_64":)" + entry + "}}",
       "linux-x86_64", "1.4.0", false, invalid},
      {"notes not a text", 200, R"({"version":"1.5.0","notes":5,"platforms":{"linux-x86_64":)" + entry + "}}",
       "linux-x86_64", "1.4.0", false, invalid},
      {"entry without a signature", 200,
       R"({"version":"1.5.0","platforms":{"linux-x86_64":{"url":"https://example.test/i"}}})", "linux-x86_64",
       "1.4.0", false, invalid},
      {"platforms not an object", 200, R"({"version":"1.5.0","platforms":[]})", "linux-x86_64", "1.4.0", false,
       invalid},
      {"same version", 200, R"({"version":"1.4.0","platforms":{"linux-x86_64":)" + entry + "}}", "linux-x86_64",
       "1.4.0", false, ""},
      {"only newer build metadata", 200, R"({"version":"1.4.0+2","platforms":{"linux-x86_64":)" + entry + "}}",
       "linux-x86_64", "1.4.0", false, "1.4.0+2"},
      {"the same build", 200, R"({"version":"1.4.0+2","platforms":{"linux-x86_64":)" + entry + "}}",
       "linux-x86_64", "1.4.0+2", false, ""},
      {"older, by the caller's rule", 200, R"({"version":"1.3.0+7","platforms":{"linux-x86_64":)" + entry + "}}",
       "linux-x86_64", "1.5.0-beta.2", true, "1.3.0+7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the status and body at the same path, so no answer carries over.
    server_.serve("/m.json", c.status, c.body);
    Acceptance any;
    // An empty Acceptance leaves the updater's own rule, which takes 1.4.0+2 over 1.4.0 but not
    // the same version or the same build.
    if (c.any_version) any = [](const Version&, const Version&) { return true; };
    auto r = check(server_.url("/m.json"), c.target, any, c.current);
    if (!c.expected.empty() && c.expected[0] == '!') {
      EXPECT_EQ(error_of(r), c.expected.substr(1));
    } else if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*r);
    } else {
      ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
      EXPECT_EQ((*r)->version, c.expected);
      EXPECT_EQ((*r)->current_version, c.current);
      // None of the bodies that give a release has notes, so notes stays unset.
      EXPECT_FALSE((*r)->notes);
    }
  }
}

TEST_F(UpdaterTest, AConnectionFailureGivesTheClientsOwnText) {
  // Nothing listens on the port, so the transfer fails and the error carries the HTTP client's own
  // wording.
  auto r = check("https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Couldn't connect to server"), std::string::npos) << r.error();

  // A certificate nobody vouched for is a transfer failure too.
  UpdaterConfig c = config();
  // Without the CA file the server's certificate, issued by the authority made at start, is not
  // trusted.
  c.ca_file.clear();
  server_.serve("/latest.json", 200, R"({"version":"9.0.0","url":"https://example.test/i","signature":"QQ=="})");
  auto untrusted = check(server_.url("/latest.json"), std::string(DEFAULT_TARGET), {}, "1.4.0", c);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

// ---- the download ---------------------------------------------------------------------------

struct Progress {
  // Each piece as reported: its size and the total length, which is unset when the server sent no
  // length.
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> pieces;
  int finished = 0;
  // Set when a piece arrives after finish; the tests expect it to stay false.
  bool piece_after_finish = false;
  PieceFn piece() {
    // The callbacks capture this, so the Progress must outlive the download that calls them.
    return [this](std::size_t n, std::optional<std::uint64_t> total) {
      if (finished) piece_after_finish = true;
      pieces.emplace_back(n, total);
    };
  }
  FinishFn finish() {
    return [this] { ++finished; };
  }
};

TEST_F(UpdaterTest, TheDownloadReportsItsPiecesThenTheEnd) {
  // 65536 + 65536 + 1000 = 132072 bytes, which the download reports as two full pieces of 65536
  // and a last one of 1000.
  const Bytes bytes = pattern(65536 + 65536 + 1000);
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "with a length" : "without a length");
    const std::string path = length ? "/with.run" : "/without.run";
    Release r = release(path, bytes, length);
    Progress p;
    auto got = r.download(p.piece(), p.finish());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, bytes);
    const std::optional<std::uint64_t> total = length ? std::optional<std::uint64_t>(132072) : std::nullopt;
    using Piece = std::pair<std::size_t, std::optional<std::uint64_t>>;
    // The same total comes with every piece, and only when the server sent a length.
    EXPECT_EQ(p.pieces, (std::vector<Piece>{{65536, total}, {65536, total}, {1000, total}}));
    EXPECT_EQ(p.finished, 1);
    EXPECT_FALSE(p.piece_after_finish);
    // release() only served the installer and fetched the manifest, so this single request is the
    // download itself.
    EXPECT_EQ(server_.requests(path), 1u);
  }
}

TEST_F(UpdaterTest, TheDownloadFailsOnStatusSignatureAndSize) {
  const Bytes bytes = pattern(5000);
  {
    SCOPED_TRACE("tampered");
    Bytes other = bytes;
    // One bit flipped in bytes that carry the original's signature.
    other[4000] ^= 1;
    Release r = release("/tampered.run", other, true, key_.sign(bytes));
    Progress p;
    EXPECT_EQ(error_of(r.download(p.piece(), p.finish())), SIGNATURE_FAILED_TEXT);
    EXPECT_EQ(p.finished, 1);  // the end came before the check
  }
  {
    SCOPED_TRACE("signed by another key");
    testing::MinisignSigner other_key;
    Release r = release("/other.run", bytes, true, other_key.sign(bytes));
    Progress p;
    // A signature from another key gives a different text from a tampered file.
    EXPECT_EQ(error_of(r.download(p.piece(), p.finish())),
              "The signature was created with a different key than the one provided");
  }
  {
    SCOPED_TRACE("status");
    Release r = release("/gone.run", bytes);
    // The path served during release() is replaced with a 404 before the download starts.
    server_.serve("/gone.run", 404, "nothing");
    Progress p;
    EXPECT_EQ(error_of(r.download(p.piece(), p.finish())), "Download request failed with status: 404");
    // A failed status reports neither pieces nor the end.
    EXPECT_TRUE(p.pieces.empty());
    EXPECT_EQ(p.finished, 0);
  }
  {
    SCOPED_TRACE("empty");
    Release r = release("/empty.run", {});
    Progress p;
    auto got = r.download(p.piece(), p.finish());
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->empty());
    // Zero bytes give no piece, yet finish is still called once.
    EXPECT_TRUE(p.pieces.empty());
    EXPECT_EQ(p.finished, 1);
  }
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "too large, announced" : "too large, found while reading");
    UpdaterConfig small = config();
    // 4096 is below the 5000-byte installer, so both the announced length and the bytes counted
    // while reading exceed it.
    small.max_download_bytes = 4096;
    Release r = release(length ? "/big1.run" : "/big2.run", bytes, length, std::nullopt, small);
    Progress p;
    EXPECT_EQ(error_of(r.download(p.piece(), p.finish())), "更新ファイルが大きすぎます（4096 バイトを超えています）");
    // Neither way reaches the end of the download.
    EXPECT_EQ(p.finished, 0);
  }
}

// ---- the installation -----------------------------------------------------------------------

TEST_F(UpdaterTest, AnInstallerThatCannotStartIsAnErrorAndLeavesNothingBehind) {
  const Bytes not_a_program = bytes_of("signed, but no program\n");
  Release r = release("/i.run", not_a_program);
  // The signed text is no program, so exec fails with ENOEXEC (os error 8) and the error ends with
  // that wording.
  EXPECT_EQ(error_of(r.install(not_a_program)), "更新のインストーラーを起動できません: Exec format error (os error 8)");
  EXPECT_EQ(cleanups_, 1);  // the hand-over had begun
  // No folder is left in the data folder after the failed start.
  EXPECT_TRUE(private_folders().empty());
}

TEST_F(UpdaterTest, NothingIsWrittenOrStartedForBytesThatDoNotVerify) {
  const Bytes bytes = bytes_of("#!/bin/sh\nexit 0\n");
  Release r = release("/i.run", bytes);
  Bytes other = bytes;
  // The last byte, a newline, becomes a space, which the signature no longer matches.
  other.back() = ' ';
  EXPECT_EQ(error_of(r.install(other)), SIGNATURE_FAILED_TEXT);
  // The check comes before cleanup and before any folder is made.
  EXPECT_EQ(cleanups_, 0);
  EXPECT_FALSE(stdfs::exists(dir_ / "data"));

  // A file where the data folder should be: no place for the installer.
  std::ofstream(dir_ / "data") << "x";
  auto blocked = r.install(bytes);
  ASSERT_FALSE(blocked);
  // rfind at position 0 tests that the error begins with the fixed prefix, whatever reason follows
  // it.
  EXPECT_EQ(blocked.error().rfind("更新のインストーラーを置くフォルダを作れません: ", 0), 0u) << blocked.error();
  // Refused before the hand-over, so cleanup did not run.
  EXPECT_EQ(cleanups_, 0);
}

TEST_F(UpdaterTest, TheVerifiedInstallerStartsDetachedAndTheProcessEndsWithZero) {
  // The "fast" style forks the test process without re-running it, so the fixture's server, signer
  // and folders stay in place in the child that calls install.
  GTEST_FLAG_SET(death_test_style, "fast");
  const stdfs::path marker = dir_ / "installed";
  const stdfs::path cleaned = dir_ / "cleaned";
  // The script records its own path, its file mode, its process and session ids (fields 1 and 6 of
  // /proc/$$/stat) and where its standard input points, writing a temporary file and renaming it
  // so the reader never sees half a file.
  const std::string script = "#!/bin/sh\n"
                             "m='" + marker.string() + "'\n"
                             "{ echo \"$0\"; stat -c %a \"$0\"; cut -d' ' -f1,6 /proc/$$/stat; readlink /proc/$$/fd/0; }"
                             " > \"$m.tmp\" && mv \"$m.tmp\" \"$m\"\n";
  const Bytes bytes = bytes_of(script);
  UpdaterConfig c = config();
  // The cleanup runs in the child that install ends, so it leaves a file for the parent to read.
  c.cleanup = [cleaned] { std::ofstream(cleaned) << "done"; };
  Release r = release("/installer.run", bytes, true, std::nullopt, c);
  auto downloaded = r.download([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  ASSERT_TRUE(downloaded) << downloaded.error();

  // install is expected to end the process with status 0 once the installer has started, so it
  // runs in a child under EXPECT_EXIT.
  EXPECT_EXIT((void)r.install(*downloaded), ::testing::ExitedWithCode(0), "");

  EXPECT_EQ(read_text(cleaned), "done");
  // The installer runs detached, so the marker is polled for up to 1000 × 10 ms = 10 seconds.
  for (int i = 0; i < 1000 && !stdfs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  std::istringstream lines(read_text(marker));
  std::string path, mode, ids, input;
  std::getline(lines, path);
  std::getline(lines, mode);
  std::getline(lines, ids);
  std::getline(lines, input);
  const stdfs::path started(path);
  EXPECT_EQ(started.filename(), "installer");
  EXPECT_EQ(started.parent_path().parent_path(), dir_ / "data");
  EXPECT_EQ(started.parent_path().filename().string().rfind("update-", 0), 0u) << path;
  // Mode 700: only the owner may read, write and run the installer.
  EXPECT_EQ(mode, "700");
  EXPECT_EQ((stdfs::status(started.parent_path()).permissions() & stdfs::perms::all), stdfs::perms::owner_all);
  // Its own session: it leads it.
  const auto space = ids.find(' ');
  // A missing space means the stat line was not written as the script intends.
  ASSERT_NE(space, std::string::npos) << ids;
  EXPECT_EQ(ids.substr(0, space), ids.substr(space + 1));
  // Standard input is /dev/null, not whatever the test process had.
  EXPECT_EQ(input, "/dev/null");
  EXPECT_EQ(read_text(started), script);
  EXPECT_EQ(server_.requests("/installer.run"), 1u);  // the bytes installed are the bytes downloaded

  // The hand-over ended the process before its folder could go: the next start clears it, and
  // only it.
  const std::vector<stdfs::path> decoys = {dir_ / "data" / "update-abc", dir_ / "data" / "update-abc1234",
                                           dir_ / "data" / "update-a.c_12"};
  // Decoys whose names differ in form from the folder install made; with the file and symlink
  // below, each must survive the removal.
  for (const auto& d : decoys) stdfs::create_directories(d);
  std::ofstream(dir_ / "data" / "update-file00") << "a file of that name";
  stdfs::create_symlink(dir_ / "data" / "update-abc", dir_ / "data" / "update-link00");
  // The result lists only the folder actually removed, by its name.
  EXPECT_EQ(remove_installer_folders(dir_ / "data"), std::vector<std::string>{started.parent_path().filename().string()});
  EXPECT_FALSE(stdfs::exists(started.parent_path()));
  for (const auto& d : decoys) EXPECT_TRUE(stdfs::is_directory(d)) << d;
  EXPECT_TRUE(stdfs::exists(dir_ / "data" / "update-file00"));
  // The link itself is left in place, and update-abc, its target, survived above.
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "data" / "update-link00"));
}

}  // namespace
}  // namespace zyr::updater
