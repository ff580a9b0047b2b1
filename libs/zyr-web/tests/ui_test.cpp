// serve_ui over a small table of known files, and the embedded table of this build
// against the front-end build output it was made from.
#include "zyr-web/ui.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace zyr::web {
namespace {

// Sets only path and content; every other field keeps its default.
UiAsset row(std::string path, std::string content) {
  UiAsset a;
  a.path = std::move(path);
  a.content = std::move(content);
  return a;
}

// Built once and shared by all tests. The rows are given out of byte order (LICENSE last), so
// KeepsRowsSortedByPathInByteOrder checks that UiAssets sorts them itself.
const UiAssets& table() {
  static const UiAssets t({
      row("index.html", "<!doctype html><div id=\"root\"></div>"),
      row("assets/index-abc.js", "console.log(1)"),
      row("assets/index-def.css", "body{}"),
      row("assets/font.woff2", "woff"),
      row("favicon.htm", "<p>"),
      row("LICENSE", "text"),
  });
  return t;
}

// The expected Cache-Control for files under assets/; every other 200 answer expects no-cache.
constexpr const char* kLong = "public, max-age=31536000, immutable";

struct Case {
  const char* method;
  const char* target;
  unsigned status;
  // The string fields stay empty for cases that expect a status other than 200.
  const char* body = "";  // expected content when 200
  const char* type = "";
  const char* cache = "";
};

class ServeUi : public ::testing::TestWithParam<Case> {};

TEST_P(ServeUi, AnswersByTheRules) {
  const Case& c = GetParam();
  const UiResponse r = serve_ui(c.method, c.target, table());
  EXPECT_EQ(r.status, c.status);
  // An error answer must carry no headers and no body.
  if (c.status != 200) {
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.empty());
    return;
  }
  EXPECT_EQ(r.body, c.body);
  // The order is checked too: Content-Type comes first and Cache-Control second, which
  // EveryRowIsServedWithItsOwnBytesTypeAndCache relies on when it indexes headers.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", c.type},
      {"Cache-Control", c.cache},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
  };
  EXPECT_EQ(r.headers, want);
}

// The same bytes as the index.html row, so the cases that fall back to the page can compare
// against it.
const char* kPage = "<!doctype html><div id=\"root\"></div>";

// The cases show that an empty target, a query string or an absolute-form URI still reach
// index.html. Unknown paths outside assets/ and api fall back to the page with no-cache. A missing
// file under /assets, or any path under /api, is 404 for every method, POST included. Other
// methods get 405 elsewhere, and method names are case-sensitive. Dot-dot, percent-encoding and
// backslashes give 404, while ".." inside the query is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, ServeUi,
    ::testing::Values(
        Case{"GET", "/", 200, kPage, "text/html", "no-cache"},
        Case{"GET", "", 200, kPage, "text/html", "no-cache"},
        Case{"GET", "?x=1", 200, kPage, "text/html", "no-cache"},
        Case{"GET", "http://host:8080", 200, kPage, "text/html", "no-cache"},
        Case{"GET", "http://host:8080/assets/index-abc.js", 200, "console.log(1)", "text/javascript", kLong},
        Case{"GET", "/index.html", 200, kPage, "text/html", "no-cache"},
        Case{"GET", "/index.html?v=2", 200, kPage, "text/html", "no-cache"},
        Case{"GET", "/assets/index-abc.js", 200, "console.log(1)", "text/javascript", kLong},
        Case{"GET", "/assets/index-def.css?x", 200, "body{}", "text/css", kLong},
        Case{"GET", "//assets/index-def.css", 200, "body{}", "text/css", kLong},
        Case{"GET", "/assets/font.woff2", 200, "woff", "application/octet-stream", kLong},
        Case{"GET", "/favicon.htm", 200, "<p>", "text/html", "no-cache"},
        Case{"GET", "/LICENSE", 200, "text", "application/octet-stream", "no-cache"},
        Case{"GET", "/settings/radios", 200, kPage, "text/html", "no-cache"},
        Case{"GET", "/assetsx", 200, kPage, "text/html", "no-cache"},
        Case{"GET", "/apix", 200, kPage, "text/html", "no-cache"},
        Case{"GET", "//api/x", 200, kPage, "text/html", "no-cache"},
        Case{"HEAD", "/", 200, kPage, "text/html", "no-cache"},
        Case{"HEAD", "/assets/index-abc.js", 200, "console.log(1)", "text/javascript", kLong},
        Case{"GET", "/assets/missing.js", 404},
        Case{"GET", "/assets", 404},
        Case{"GET", "/assets/", 404},
        Case{"HEAD", "/assets/missing.js", 404},
        Case{"GET", "/api", 404},
        Case{"GET", "/api/", 404},
        Case{"GET", "/api/anything", 404},
        Case{"GET", "/api?x", 404},
        Case{"POST", "/api/unknown", 404},
        Case{"DELETE", "/api/rpc/x", 404},
        Case{"POST", "/", 405},
        Case{"PUT", "/index.html", 405},
        Case{"OPTIONS", "/assets/index-abc.js", 405},
        Case{"get", "/", 405},
        Case{"GET", "/x..y", 404},
        Case{"GET", "/../index.html", 404},
        Case{"GET", "/assets/..%2findex.html", 404},
        Case{"GET", "/%69ndex.html", 404},
        Case{"GET", "/assets\\index-abc.js", 404},
        Case{"GET", "/index.html?q=..", 200, kPage, "text/html", "no-cache"}));

// get takes table paths without a leading slash and maps backslashes to slashes itself, whereas
// serve_ui answers 404 to a target that contains one.
TEST(UiAssetsTable, LookupTurnsBackslashesIntoSlashes) {
  ASSERT_NE(table().get("assets\\index-abc.js"), nullptr);
  EXPECT_EQ(table().get("assets\\index-abc.js")->content, "console.log(1)");
  EXPECT_EQ(table().get("/index.html"), nullptr);
  EXPECT_EQ(table().get(""), nullptr);
  EXPECT_EQ(table().get("assets/index-abc.jsx"), nullptr);
}

// std::string compares bytes, so "LICENSE" with its capital L precedes "assets/".
TEST(UiAssetsTable, KeepsRowsSortedByPathInByteOrder) {
  const auto rows = table().rows();
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].path, rows[i].path);
  EXPECT_EQ(rows.front().path, "LICENSE");  // upper case sorts before lower case
}

// Falling back to the page needs an index.html row; without one, unknown paths are 404, while
// listed files are still served.
TEST(ServeUiFallback, WithoutAPageAnUnknownPathIs404) {
  const UiAssets no_page({row("assets/a.js", "a")});
  EXPECT_EQ(serve_ui("GET", "/", no_page).status, 404u);
  EXPECT_EQ(serve_ui("GET", "/somewhere", no_page).status, 404u);
  EXPECT_EQ(serve_ui("GET", "/assets/a.js", no_page).status, 200u);
}

// ---- the embedded table of this build ----

std::string read_file(const std::filesystem::path& p) {
  // Opened in binary mode so the bytes are compared without newline translation.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedUi, EveryRowIsServedWithItsOwnBytesTypeAndCache) {
  // libsodium must be initialised before crypto_hash_sha256 is called.
  ASSERT_GE(sodium_init(), 0);
  const UiAssets& ui = UiAssets::embedded();
  ASSERT_NE(ui.get("index.html"), nullptr);
  const auto rows = ui.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const UiAsset& a = rows[i];
    SCOPED_TRACE(a.path);
    if (i > 0) {
      EXPECT_LT(rows[i - 1].path, a.path);
    }
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(a.content.data()), a.content.size());
    EXPECT_EQ(digest, a.sha256);
    // All rows carry the same timestamp, the one on the first row.
    EXPECT_EQ(a.last_modified, rows[0].last_modified);
    EXPECT_EQ(a.created, a.last_modified);
    const UiResponse r = serve_ui("GET", "/" + a.path);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, a.content);
    // Equal data pointers show that the body refers to the row's own bytes.
    EXPECT_EQ(r.body.data(), a.content.data()) << "served from the table, not copied";
    const bool asset = a.path.starts_with("assets/");
    // Index 1 is Cache-Control, in the order the ServeUi cases fix.
    EXPECT_EQ(r.headers[1].second, asset ? kLong : "no-cache");
    if (a.path.ends_with(".js")) {
      EXPECT_EQ(r.headers[0].second, "text/javascript");
    }
    if (a.path.ends_with(".css")) {
      EXPECT_EQ(r.headers[0].second, "text/css");
    }
  }
}

TEST(EmbeddedUi, PageRefersToItsAssetsByAbsolutePaths) {
  const UiAsset* page = UiAssets::embedded().get("index.html");
  ASSERT_NE(page, nullptr);
  const std::string& html = page->content;
  EXPECT_NE(html.find("<html lang=\"ja\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Meridane Receiver</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  std::size_t refs = 0;
  for (const UiAsset& a : UiAssets::embedded().rows()) {
    // Only the hashed bundle files count, and only when the page names them as a quoted absolute
    // path such as "/assets/index-….js".
    if (!a.path.starts_with("assets/index-")) continue;
    if (html.find("\"/" + a.path + "\"") != std::string::npos) ++refs;
  }
  EXPECT_GE(refs, 2u) << "the page loads its script and style sheet from /assets/";
}

TEST(EmbeddedUi, MatchesTheFrontEndBuildOutput) {
  // The bundle this build tree made and embedded.
  const char* build = std::getenv("ZYR_BINARY_DIR");
  // The test runner must set this variable; without it, the test stops here.
  ASSERT_NE(build, nullptr);
  const std::filesystem::path dist = std::filesystem::path(build) / "ui" / "dist";
  ASSERT_TRUE(std::filesystem::is_directory(dist)) << dist;
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    // generic_string uses forward slashes, so the keys match table paths on every platform.
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), dist).generic_string()] = read_file(e.path());
  }
  std::map<std::string, std::string> embedded;
  for (const UiAsset& a : UiAssets::embedded().rows()) embedded[a.path] = a.content;
  // The maps must have the same paths with identical bytes, so an extra file, a missing file or a
  // changed file each fails the test.
  EXPECT_EQ(embedded, files);
}

}  // namespace
}  // namespace zyr::web
