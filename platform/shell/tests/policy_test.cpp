/*
 * Table-driven checks of the shell's page policy: which addresses the opener launches, which
 * origin a window may show and navigate to, what the content security policy forbids, how the
 * asset scheme maps request paths to embedded files, and how dropped URI lists and drag events
 * become local paths. Each table pairs an input with its expected result and labels any failure
 * with that input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/assets.hpp"
#include "platform/shell/gtk.hpp"
#include "platform/shell/policy.hpp"

namespace zyr::shell {
namespace {

// Only http or https with a host, mailto with an address, and tel pass. The scheme's case does not
// matter, and a space, a newline or a DEL character anywhere refuses the URL.
TEST(Policy, TheOpenerScopeTable) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/", true},
      {"HTTP://Example.com:8080/x?y#z", true},
      {"mailto:someone@example.com", true},
      {"tel:+81312345678", true},
      {"https://", false},
      {"https:///path", false},
      {"http:example.com", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"zyr://app/index.html", false},
      {"ftp://example.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"https://example.com/\x7f", false},
      {"", false},
      {":", false},
      {"/relative/path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
}

// is_app_origin and allow_navigation agree on every case. Scheme and host compare without regard
// to case, and the host must be exactly app, so app.evil and apple are refused.
TEST(Policy, OnlyTheProgramsOwnOriginMayBeShown) {
  struct Case {
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {"zyr://app/index.html", true},  {"zyr://app", true},          {"ZYR://APP/", true},
      {"zyr://app?x", true},           {"zyr://app#y", true},        {"zyr://app.evil/", false},
      {"zyr://apple/", false},         {"zyr://other/index.html", false}, {"https://app/", false},
      {"file:///index.html", false},   {"about:blank", false},       {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_origin(c.uri), c.own) << c.uri;
    EXPECT_EQ(allow_navigation(c.uri), c.own) << c.uri;
  }
  EXPECT_EQ(app_url("index.html"), "zyr://app/index.html");
  // A leading slash on the path is dropped, so both forms give the same URL.
  EXPECT_EQ(app_url("/index.html"), "zyr://app/index.html");
}

TEST(Policy, ThePolicyForbidsInlineScriptFramesAndOtherOrigins) {
  // The policy text is checked by substring, so each directive must appear in exactly this
  // spelling.
  const std::string csp(CONTENT_SECURITY_POLICY);
  for (const char* part : {"default-src 'self'", "script-src 'self';", "object-src 'none'", "frame-src 'none'",
                           "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Inline scripts must not be re-enabled beside 'self'.
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST(Assets, TheSchemeServesFilesAndThePageForClientRoutes) {
  static const std::uint8_t page[] = {'<', 'p', '>'};
  static const std::uint8_t script[] = {'j', 's'};
  // The repeated index.html leaves one entry, so the table holds two.
  AssetTable table({Asset{"index.html", page, "text/html"}, Asset{"assets/index-1.js", script, "text/javascript"},
                    Asset{"index.html", script, "text/plain"}});
  ASSERT_EQ(table.size(), 2u);
  struct Case {
    const char* path;
    int status;
    const char* served;
  };
  // Query strings are stripped and repeated leading slashes collapse. Any other path that names no
  // file falls back to the page so client routes load, except paths under assets/ or the bare
  // /assets, which give 404. Dots, percent escapes and backslashes also give 404.
  const Case cases[] = {
      {"/", 200, "index.html"},
      {"", 200, "index.html"},
      {"/index.html", 200, "index.html"},
      {"/index.html?x=1", 200, "index.html"},
      {"/assets/index-1.js", 200, "assets/index-1.js"},
      {"//assets/index-1.js", 200, "assets/index-1.js"},
      {"/settings/radios", 200, "index.html"},
      {"/assetsx", 200, "index.html"},
      {"/assets/missing.js", 404, nullptr},
      {"/assets", 404, nullptr},
      {"/x..y", 404, nullptr},
      {"/a%2e", 404, nullptr},
      {"/a\\b", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto a = resolve_asset(table, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.served) {
      ASSERT_NE(a.asset, nullptr) << c.path;
      EXPECT_EQ(a.asset->path, c.served) << c.path;
    } else {
      EXPECT_EQ(a.asset, nullptr) << c.path;
    }
  }
  // An empty table has no page to fall back to, so even "/" is 404.
  EXPECT_EQ(resolve_asset(AssetTable{}, "/").status, 404);
  auto placeholder = placeholder_assets();
  // The placeholder table serves an HTML page at the root.
  auto p = resolve_asset(*placeholder, "/");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.asset->content_type, "text/html");
}

TEST(Drop, UriListsGiveLocalPathsOnly) {
  // Comment lines and non-file URIs are skipped, CRLF and LF both end lines, and percent escapes
  // are decoded into the path.
  EXPECT_EQ(dropped_paths("# comment\r\nfile:///tmp/a%20b.cu8\r\nhttps://example.com/x\r\nfile:///%E9%8C%B2.wav\n"),
            (std::vector<std::string>{"/tmp/a b.cu8", "/録.wav"}));
  // Empty input gives no paths.
  EXPECT_TRUE(dropped_paths("").empty());
}

TEST(Drag, OnlyALetGoGivesPathsOnceTheDropAndItsDataAreBothThere) {
  int a = 0, b = 0;  // two drags, told apart by their address
  const std::vector<std::string> p{"/tmp/a.cu8"}, q{"/tmp/b.cu8"};
  using E = std::optional<DragEvent>;
  const E none;
  // The first motion of a drag gives Enter, and later motions give Over.
  auto enter = [](int x, int y) { return E(DragEvent{DragKind::Enter, x, y, {}}); };
  auto over = [](int x, int y) { return E(DragEvent{DragKind::Over, x, y, {}}); };
  const E left = DragEvent{DragKind::Leave, 0, 0, {}};
  auto drop = [](int x, int y, std::vector<std::string> paths) { return E(DragEvent{DragKind::Drop, x, y, std::move(paths)}); };
  struct Step {
    char what;  // m(otion), l(eave), d(rop), r(eceived data)
    const void* drag;
    int x, y;
    std::vector<std::string> paths;
    E expect;
  };
  // A drop gives paths only when both the let-go and the data have arrived, reported at the
  // let-go's position whichever of the two comes second. Data after that, a leave when not inside
  // and a leave-then-return forgetting earlier data are also covered.
  const std::vector<std::pair<const char*, std::vector<Step>>> cases{
      {"data before the let-go; the view's later request is no second drop",
       {{'m', &a, 1, 2, {}, enter(1, 2)}, {'r', &a, 0, 0, p, none}, {'m', &a, 3, 4, {}, over(3, 4)},
        {'l', &a, 0, 0, {}, left}, {'d', &a, 5, 6, {}, drop(5, 6, p)}, {'r', &a, 0, 0, p, none}}},
      {"data after the let-go",
       {{'m', &a, 1, 2, {}, enter(1, 2)}, {'l', &a, 0, 0, {}, left}, {'d', &a, 7, 8, {}, none},
        {'r', &a, 0, 0, p, drop(7, 8, p)}}},
      {"over and away drops nothing; the next drag brings its own data",
       {{'m', &a, 1, 2, {}, enter(1, 2)}, {'r', &a, 0, 0, p, none}, {'l', &a, 0, 0, {}, left},
        {'l', &a, 0, 0, {}, none}, {'m', &b, 3, 4, {}, enter(3, 4)}, {'d', &b, 3, 4, {}, none},
        {'r', &b, 0, 0, q, drop(3, 4, q)}}},
      {"the same drag back again asks for its data again",
       {{'m', &a, 1, 2, {}, enter(1, 2)}, {'r', &a, 0, 0, p, none}, {'l', &a, 0, 0, {}, left},
        {'m', &a, 5, 5, {}, enter(5, 5)}, {'d', &a, 5, 5, {}, none}, {'r', &a, 0, 0, q, drop(5, 5, q)}}},
  };
  for (const auto& [name, steps] : cases) {
    // A fresh tracker for each case, so no drag state carries over.
    DragTracker t;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      E got = s.what == 'm'   ? t.motion(s.drag, s.x, s.y)
              : s.what == 'l' ? t.leave(s.drag)
              : s.what == 'd' ? t.drop(s.drag, s.x, s.y)
                              : t.data(s.drag, s.paths);
      EXPECT_EQ(got, s.expect) << name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace zyr::shell
