// The endpoint's checks (media type, JSON, nesting depth), the name match, the argument rule
// and interrupted work.

#include "rpc_test_support.hpp"

namespace zyr::web::rpc {
namespace {

namespace fs = std::filesystem;
using test::RpcFixture;

// Every test of the suite calls start() in the constructor, so each one talks to a ready state and
// call context in a fresh data folder.
class Endpoint : public RpcFixture {
 protected:
  Endpoint() { start(); }
};

// Wraps n nested empty arrays in one object, so the depth is n+1. For example, n=2 gives
// {"a":[[]]} with depth 3. The Bodies cases use 126 and 127 to place the depth limit exactly
// between them.
std::string nested_arrays(int n) { return "{\"a\":" + std::string(n, '[') + std::string(n, ']') + "}"; }

// Each case sends the same empty object to app_version under a different Content-Type. Accepted
// types must reach the method and get 200; the others get 415 with a fixed JSON error. Matching
// ignores case, surrounding spaces and tabs, and parameters after ';'. It does not accept a longer
// or different type. An empty header and a missing one are both refused.
TEST_F(Endpoint, MediaTypes) {
  struct Case {
    std::optional<std::string> type;
    bool accepted;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {"  application/json  ; charset=utf-8; x=y", true},
      {"\tapplication/json\t", true},
      {"text/json", false},
      {"application/json-seq", false},
      {"application/jsonx", false},
      {"application/json\xc3\xa9", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Reply r = request("app_version", c.type, "{}").reply;
    // Labels any failure with the header under test, or "(none)" when no header is sent.
    SCOPED_TRACE(c.type.value_or("(none)"));
    if (c.accepted) {
      EXPECT_EQ(r.status, 200);
    } else {
      EXPECT_EQ(r.status, 415);
      EXPECT_EQ(r.body, R"({"error":"Content-Type は application/json にしてください"})");
      EXPECT_EQ(r.content_type, "application/json");
    }
  }
}

// call() always sends a JSON media type, so here only the body check decides. An empty
// error_prefix means the method itself answered. Otherwise the error must start with the prefix,
// and a parse failure must also mention a line.
TEST_F(Endpoint, Bodies) {
  struct Case {
    std::string body;
    int status;
    std::string error_prefix;  // empty: answered by the method
  };
  const std::string unreadable = "本文を JSON として読めません: ";
  const std::string not_object = "本文は JSON のオブジェクトにしてください";
  const Case cases[] = {
      {"{}", 200, ""},
      {" \r\n\t{\"x\":1}\n ", 200, ""},
      {nested_arrays(126), 200, ""},
      {nested_arrays(127), 400, unreadable},
      {"", 400, unreadable},
      {"{}{}", 400, unreadable},
      {"{", 400, unreadable},
      {"\xef\xbb\xbf{}", 400, unreadable},
      {"[]", 400, not_object},
      {"null", 400, not_object},
      {"1", 400, not_object},
      {"\"x\"", 400, not_object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    const Reply r = call("app_version", c.body);
    EXPECT_EQ(r.status, c.status);
    // Bodies that passed the checks have nothing more to verify.
    if (c.error_prefix.empty()) continue;
    const std::string message = body_of(r).at("error").get<std::string>();
    EXPECT_TRUE(message.starts_with(c.error_prefix)) << message;
    if (c.error_prefix == unreadable) {
      EXPECT_NE(message.find("line"), std::string::npos) << message;
    }
  }
}

// Names must match exactly. A different case, a space before or after, a prefix of a real name, a
// long unknown name and the empty name all get 404, with the name as sent echoed in the error.
TEST_F(Endpoint, UnknownAndMisCasedNamesAre404) {
  for (std::string name : {"States", "STATES", " states", "states ", "stat", "abcdefghijklmnopqrstuvwxyz1234", ""}) {
    const Reply r = call(name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(body_of(r), json::Value({{"error", "知らないコマンドです: " + name}}));
  }
  // A bad body decides before the name.
  EXPECT_EQ(call("nope", "[").status, 400);
}

// Arguments are checked before any work runs. A missing field gets 400 with a message naming it. A
// wrong type, a wrong key spelling, an unknown command type or a bad config shape is rejected the
// same way.
TEST_F(Endpoint, ArgumentMismatchIs400AndRunsNothing) {
  Reply r = call("rtl_gains", "{}");
  EXPECT_EQ(r.status, 400);
  std::string message = body_of(r).at("error").get<std::string>();
  EXPECT_TRUE(message.starts_with("引数が合いません: ")) << message;
  EXPECT_NE(message.find("serial"), std::string::npos) << message;
  EXPECT_EQ(call("rtl_gains", R"({"serial":5})").status, 400);
  EXPECT_EQ(call("restart_radio", R"({"radio_id":"r1"})").status, 400);
  EXPECT_EQ(call("cu8_control", R"({"radioId":"r1","command":{"type":"jump"}})").status, 400);
  EXPECT_EQ(call("cu8_control", R"({"radioId":"r1","command":{"type":"seek"}})").status, 400);
  EXPECT_EQ(call("save_config_cmd", R"({"config":{"radios":7}})").status, 400);
  // The rejected save left no config file, which shows the mismatch stopped the call before it
  // wrote anything.
  EXPECT_FALSE(fs::exists(config_file()));
  // Extra keys are ignored.
  EXPECT_EQ(call("list_devices", R"({"x":1})").status, 200);
}

TEST_F(Endpoint, ThrowingWorkIs500AndTheNextCallIsServed) {
  // Starts at 1 and fetch_sub returns the old value. The first states call sees 1 (>0) and throws;
  // the second sees 0 and runs normally, so exactly one call fails.
  std::atomic<int> throws{1};
  // task_probe is called with the method name of the work about to run, which lets the test inject
  // a failure into that work only.
  ctx_->task_probe = [&](std::string_view method) {
    if (method == "states" && throws.fetch_sub(1) > 0) throw std::runtime_error("probe");
  };
  const Reply failed = call("states");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"処理が中断しました"})");
  // After the failed call, the same method still gets served and answers with an empty list, so
  // one failure does not break later calls.
  const Reply next = call("states");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "[]");
}

// The default context is the desktop mode without a self-update hook. server_info ignores its
// extra argument, and both update methods answer 422 with a fixed message.
TEST_F(Endpoint, ServerInformationOfTheDesktopProgram) {
  EXPECT_EQ(call("server_info", R"({"x":[1]})").body, R"({"version":"0.1.1","mode":"desktop","selfUpdate":false})");
  const Reply v = call("app_version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, R"("0.1.1")");
  for (const char* name : {"update_check", "update_install"}) {
    const Reply r = call(name);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, R"("この環境では、web console からの更新は使えません")");
  }
}

}  // namespace
}  // namespace zyr::web::rpc
