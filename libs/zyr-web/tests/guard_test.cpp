// The host and origin guard: its decision table on built requests, and the guard in front of a
// running server (403 answers, refusals logged once per kind).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "web_test_support.hpp"
#include "zyr-web/guard.hpp"

namespace zyr::web::test {
namespace {

// One row of a decision table: the request line, headers in order (repeats kept) and whether the
// guard should let it through.
struct Case {
  const char* name;
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  bool pass;
};

// Builds a request head only, with no body and no connection.
RequestHeader make(const Case& c) {
  RequestHeader h;
  h.method_string(c.method);
  h.target(c.target);
  // 11 is HTTP/1.1.
  h.version(11);
  // insert adds a field even when the name is already there, which the "two hosts" style rows rely
  // on.
  for (const auto& [k, v] : c.headers) h.insert(k, v);
  return h;
}

using H = std::vector<std::pair<std::string, std::string>>;

TEST(Guard, HostTable) {
  // The allowed name comes in mixed case with spaces and a trailing dot, yet "Receiver.LAN:8080"
  // passes, so both sides are normalised; subdomains of localhost, zone indexes, empty ports,
  // control or non-ASCII bytes, repeated Host fields and a missing host are refused; an
  // absolute-form target with no Host field passes on its authority.
  const Case cases[] = {
      {"upper localhost with port", "GET", "/", H{{"Host", "LOCALHOST:8080"}}, true},
      {"localhost with dot", "GET", "/", H{{"Host", "localhost."}}, true},
      {"localhost", "GET", "/", H{{"Host", "localhost"}}, true},
      {"sub localhost", "GET", "/", H{{"Host", "foo.localhost"}}, false},
      {"allowed name", "GET", "/", H{{"Host", "Receiver.LAN:8080"}}, true},
      {"ipv4 with port", "GET", "/", H{{"Host", "192.168.1.5:8080"}}, true},
      {"ipv4", "GET", "/", H{{"Host", "10.0.0.1"}}, true},
      {"port not digits", "GET", "/", H{{"Host", "192.168.1.5:80a"}}, false},
      {"bracketed", "GET", "/", H{{"Host", "[::1]"}}, true},
      {"bracketed port", "GET", "/", H{{"Host", "[::1]:8080"}}, true},
      {"bracketed colon", "GET", "/", H{{"Host", "[::1]:"}}, false},
      {"bracketed junk", "GET", "/", H{{"Host", "[::1]x"}}, false},
      {"bracketed zone", "GET", "/", H{{"Host", "[fe80::1%25eth0]"}}, false},
      {"lone dot", "GET", "/", H{{"Host", "."}}, false},
      {"only port", "GET", "/", H{{"Host", ":8080"}}, false},
      {"name colon", "GET", "/", H{{"Host", "localhost:"}}, false},
      {"empty", "GET", "/", H{{"Host", ""}}, false},
      {"tab", "GET", "/", H{{"Host", "local\thost"}}, false},
      {"two hosts", "GET", "/", H{{"Host", "localhost"}, {"Host", "localhost"}}, false},
      {"evil", "GET", "/", H{{"Host", "evil.example"}}, false},
      {"absolute form", "GET", "http://127.0.0.1:8080/", H{}, true},
      {"absolute form evil", "GET", "http://evil.example/", H{}, false},
      {"nothing", "GET", "/", H{}, false},
      {"non-text host", "GET", "/", H{{"Host", "local\x80host"}}, false},
  };
  HostGuard guard({" Receiver.lan. "});
  // guard_request yields a value only when it refuses, so "passes" is the negation of has_value;
  // the row name is printed on a mismatch.
  for (const auto& c : cases) EXPECT_EQ(!guard_request(guard, make(c)).has_value(), c.pass) << c.name;
}

TEST(Guard, MeshSuffixRule) {
  // No listed names, only the mesh suffix rule.
  HostGuard guard({}, ".ts.net");
  // Returns true when the host passes; the row's own pass field is not used here.
  auto host = [&](const char* h) { return !guard_request(guard, make(Case{"", "GET", "/", H{{"Host", h}}, true})); };
  // Labels of letters, digits and hyphens before the suffix pass, while an underscore or the bare
  // suffix is refused.
  EXPECT_TRUE(host("box-1.tail1234.ts.net"));
  EXPECT_FALSE(host("box_1.ts.net"));
  EXPECT_FALSE(host(".ts.net"));
  // An empty suffix turns the rule off, so a name under it is refused like any unlisted name.
  HostGuard off({}, "");
  EXPECT_TRUE(guard_request(off, make(Case{"", "GET", "/", H{{"Host", "box.ts.net"}}, true})).has_value());
}

TEST(Guard, OriginTable) {
  const H host = {{"Host", "127.0.0.1:8080"}};
  // Appends the extra headers after the fixed Host field, keeping their order.
  auto with = [&](H extra) {
    H h = host;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // Off /api a cross-site GET passes while other methods and any WebSocket upgrade are checked;
  // Origin must match scheme, host and port of the Host field, compared case-insensitively;
  // Sec-Fetch-Site passes only as "same-origin" or "none" in that exact case; any repeated field
  // is refused; X-Forwarded-Proto, trimmed and case-folded, sets the scheme the Origin must carry.
  const Case cases[] = {
      {"root cross-site GET", "GET", "/", with({{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}), true},
      {"root cross-site POST", "POST", "/", with({{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}), false},
      {"websocket anywhere", "GET", "/", with({{"Upgrade", "h2c, WebSocket"}, {"Origin", "http://evil.example"}}), false},
      {"api no origin", "GET", "/api/x", host, true},
      {"exactly /api is not api", "POST", "/api", with({{"Origin", "null"}}), false},
      {"exactly /api GET", "GET", "/api", with({{"Origin", "null"}}), true},
      {"api origin null", "GET", "/api/x", with({{"Origin", "null"}}), false},
      {"api origin case", "POST", "/api/rpc/x", with({{"Origin", "HTTP://127.0.0.1:8080"}}), true},
      {"api origin without port", "GET", "/api/x", H{{"Host", "127.0.0.1:80"}, {"Origin", "http://127.0.0.1"}}, false},
      {"same-site refused", "GET", "/api/x", with({{"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-site"}}), false},
      {"same-origin", "GET", "/api/x", with({{"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}), true},
      {"none", "GET", "/api/x", with({{"Sec-Fetch-Site", "none"}}), true},
      {"capital site", "GET", "/api/x", with({{"Sec-Fetch-Site", "Same-Origin"}}), false},
      {"two sites", "GET", "/api/x", with({{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}}), false},
      {"forwarded https", "GET", "/api/x",
       with({{"X-Forwarded-Proto", "  HTTPS "}, {"Origin", "https://127.0.0.1:8080"}}), true},
      {"forwarded https origin http", "GET", "/api/x",
       with({{"X-Forwarded-Proto", "https"}, {"Origin", "http://127.0.0.1:8080"}}), false},
      {"forwarded without origin", "GET", "/api/x", with({{"X-Forwarded-Proto", "https"}}), true},
      {"two origins", "GET", "/api/x", with({{"Origin", "http://127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}), false},
      {"origin empty rest", "GET", "/api/x", with({{"Origin", "http://"}}), false},
  };
  HostGuard guard({});
  for (const auto& c : cases) EXPECT_EQ(!guard_request(guard, make(c)).has_value(), c.pass) << c.name;
}

// An absolute-form target is routed by its path and names the host by its authority, so the
// guard decides on both of those, whatever the Host field says.
TEST(Guard, AbsoluteFormTargets) {
  // A foreign Origin on a request that is otherwise addressed to this server.
  const H evil_origin = {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example"}};
  // The path comes from the absolute target, and slashes in its query are not part of it; the host
  // and the Origin are matched against the target's authority, not the Host field; an empty
  // authority is refused.
  const Case cases[] = {
      {"api path, foreign origin", "GET", "http://127.0.0.1:8080/api/files/a.wav", evil_origin, false},
      {"api path, own origin", "GET", "http://127.0.0.1:8080/api/files/a.wav",
       H{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, true},
      {"a query's slashes are no path", "GET", "http://127.0.0.1:8080?next=/api/files/a.wav", evil_origin, true},
      {"foreign authority, own Host", "GET", "http://evil.example/", H{{"Host", "127.0.0.1"}}, false},
      {"own authority, foreign Host", "GET", "http://127.0.0.1/", H{{"Host", "evil.example"}}, true},
      {"origin matched to the authority", "POST", "http://127.0.0.1:8080/api/rpc/x",
       H{{"Host", "localhost"}, {"Origin", "http://127.0.0.1:8080"}}, true},
      {"origin matched to the Host only", "POST", "http://127.0.0.1:8080/api/rpc/x",
       H{{"Host", "localhost"}, {"Origin", "http://localhost"}}, false},
      {"empty authority", "GET", "http:///", H{{"Host", "127.0.0.1"}}, false},
      {"two Host fields still refuse", "GET", "http://127.0.0.1/", H{{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}}, false},
  };
  HostGuard guard({});
  for (const auto& c : cases) EXPECT_EQ(!guard_request(guard, make(c)).has_value(), c.pass) << c.name;
}

// The scheme comes back lowercase and the rest after "://" unchanged, possibly empty (which the
// origin table refuses); "null" and other schemes give nothing.
TEST(Guard, SplitOrigin) {
  EXPECT_EQ(split_origin("HtTp://a:1")->scheme, "http");
  EXPECT_EQ(split_origin("HTTPS://a")->rest, "a");
  EXPECT_EQ(split_origin("https://")->rest, "");
  EXPECT_FALSE(split_origin("null"));
  EXPECT_FALSE(split_origin("ftp://a"));
}

class GuardServer : public ServerFixture {};

TEST_F(GuardServer, RefusesAndWarnsOncePerKind) {
  log::CaptureScope capture;
  // start binds a loopback listener on a port of its choosing and keeps the server in the fixture.
  auto& s = start({"127.0.0.1"});
  Client c(s.port());
  // Ten rounds of both refusals, so the logging checks at the end see repeats of each kind.
  for (int i = 0; i < 10; ++i) {
    auto r = c.request("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(r.result_int(), 403);
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r.body(), "forbidden");
    // A refused request's body is not read, so its connection ends after the answer.
    Client post(s.port());
    auto o = post.request(
        "POST /api/rpc/x HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(o.result_int(), 403);
  }
  // The same cross-site headers on a plain page GET pass.
  auto ok = c.request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n\r\n");
  // The page route on "/" is not held to the Origin checks.
  EXPECT_EQ(ok.result_int(), 200);
  // The same refusal for a request that names a foreign host, or comes from another page, by
  // an absolute-form target; and for a Host field holding a DEL byte, like any other byte that
  // is no visible text.
  for (const std::string& raw : {fmt::format("GET http://127.0.0.1:{}/api/files/x.wav HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                             "Origin: https://evil.example\r\n\r\n",
                                             s.port()),
                                 std::string("GET http://evil.example/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                                 std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\x7f\r\n\r\n")}) {
    // Each of the three requests is refused on a connection kept open from the earlier requests.
    EXPECT_EQ(c.request(raw).result_int(), 403) << raw;
  }
  auto& sink = capture.sink();
  // Despite ten refusals of this host, the log holds this line once.
  EXPECT_EQ(sink.count_containing("Host が \"evil.example\" の要求を拒否した"), 1u);
  // The Origin refusals, repeated and from two request forms, are logged once as one kind.
  EXPECT_EQ(sink.count_containing("Origin が Some(\"https://evil.example\")、Sec-Fetch-Site が None、X-Forwarded-Proto が None、Host が 127.0.0.1 の要求を拒否した"), 1u);
}

}  // namespace
}  // namespace zyr::web::test
