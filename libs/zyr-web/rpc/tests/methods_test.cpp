// The method groups that need no radio: devices (fake USB bus), presets, output files and the
// path check, voice tuning, the voice component fetch (fake distributor) and the update hooks.

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/usb/fake.hpp"
#include "rpc_test_support.hpp"
#include "support/fake_soapy_control.hpp"
#include "zyr-app-core/config_args/reply.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/rpc_args/records.hpp"

namespace zyr::web::rpc {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Fixture for method tests. The constructor calls start(), so each test begins with a ready state
// and context.
class Methods : public test::RpcFixture {
 protected:
  Methods() { start(); }

  // One preview step: the session, its switches, the piece and the caller.
  json::Value preview(std::string_view session, bool reset, bool bypass, bool last,
                      const std::vector<std::int16_t>& pcm, std::optional<int> caller = std::nullopt) {
    // The caller key is added only when one is given, so an absent caller is left out of the
    // request rather than sent as null.
    json::Value req{{"session", session}, {"reset", reset}, {"bypass", bypass}, {"last", last}, {"pcm", pcm}};
    if (caller) req["caller"] = *caller;
    // The method takes the step under a "req" key. Every preview must answer 200, and the parsed
    // body is returned.
    const Reply r = call("tuning_preview", json::Value({{"req", req}}).dump());
    EXPECT_EQ(r.status, 200);
    return body_of(r);
  }
};

// ---- devices ------------------------------------------------------------------------------

TEST_F(Methods, TwoDonglesWithOneSerialAreBothNotUnique) {
  // Two fake dongles with the same ids and the same serial "00000001", differing only in the
  // product string.
  usb::fake::FakeBackend bus;
  bus.add_device(usb::fake::make_device(0x0bda, 0x2838, "Realtek", "RTL2838UHIDIR", "00000001"));
  bus.add_device(usb::fake::make_device(0x0bda, 0x2838, "Realtek", "Second", "00000001"));
  sdr::soapy::SoapyLoad soapy_absent = sdr::soapy::SoapyNotFound{};
  sdr::soapy::SoapyDeviceCache cache;
  sdr::DeviceListLog log;
  ctx_->devices.enumerate = [&] {
    sdr::DeviceListServices s;
    s.usb = &bus;
    // No Airspy library and no Soapy library are available, so the fake USB bus is the only source
    // of devices.
    s.airspy = [] {
      return sdr::SourceResult<sdr::airspy::AirspyLibraryPtr>(
          std::unexpected(sdr::SourceError(sdr::ErrorKind::NotFound, "absent")));
    };
    s.airspy_env_set = [] { return false; };
    s.soapy = &soapy_absent;
    s.soapy_cache = &cache;
    s.log = &log;
    return sdr::enumerate_devices(s);
  };
  // The extra key is ignored. Because the serial is shared, both devices must report unique=false,
  // with no driver, empty args and no errors.
  const json::Value list = body_of(call("list_devices", R"({"x":1})"));
  ASSERT_EQ(list.at("devices").size(), 2u);
  for (const auto& d : list.at("devices")) {
    EXPECT_EQ(d.at("unique"), false);
    EXPECT_EQ(d.at("soapy_driver"), nullptr);
    EXPECT_EQ(d.at("args"), json::Value::object());
  }
  EXPECT_EQ(list.at("errors"), json::Value::array());
}

TEST_F(Methods, FailedEnumerationKeepsTheShapeAndSaysSo) {
  // When enumeration throws, the answer is still 200 with the usual shape: an empty device list
  // and one error entry carrying the exception text.
  ctx_->devices.enumerate = []() -> sdr::DeviceList { throw std::runtime_error("USB が壊れた"); };
  const Reply r = call("list_devices");
  EXPECT_EQ(r.status, 200);
  const json::Value list = body_of(r);
  EXPECT_EQ(list.at("devices"), json::Value::array());
  ASSERT_EQ(list.at("errors").size(), 1u);
  EXPECT_NE(list.at("errors")[0].get<std::string>().find("USB が壊れた"), std::string::npos);
}

TEST_F(Methods, GainsAndCapabilityArguments) {
  // Gains exist only for serial "1". For any other serial, the NotFound error's message becomes a
  // 422 body sent as a JSON string.
  ctx_->devices.rtl_gains = [](const std::string& serial) -> sdr::SourceResult<std::vector<float>> {
    if (serial != "1") return std::unexpected(sdr::SourceError(sdr::ErrorKind::NotFound, "そのドングルは無い"));
    return std::vector<float>{0.0f, 0.9f, 1.4f, 49.6f};
  };
  EXPECT_EQ(call("rtl_gains", R"({"serial":"1","x":2})").body, "[0.0,0.9,1.4,49.6]");
  const Reply missing = call("rtl_gains", R"({"serial":"2"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"("そのドングルは無い")");
  // The test expects soapy_caps with just these two keys to be an argument mismatch.
  EXPECT_EQ(call("soapy_caps", R"({"driver":"rtlsdr","serial":"1"})").status, 400);
}

// The status comes from the process's one load of the library (here the stand-in named by
// ZYR_SOAPY_LIB): every answer is the same, and no answer loads it again.
TEST_F(Methods, SoapyStatusIsTheOneLoadOfTheProcess) {
  namespace st = sdr::soapy::testing;
  // The process-wide fake load must already be in the loaded state before any call is made.
  ASSERT_TRUE(std::holds_alternative<sdr::soapy::SoapyLoaded>(st::fake_load()));
  // In fmt, doubled braces are literal braces, so only {} takes the library path.
  const std::string loaded =
      fmt::format(R"({{"state":"loaded","lib_version":"0.8.1-fake","abi_version":"0.8","path":"{}"}})", ZYR_FAKE_SOAPY_LIB);
  // Three calls must return byte-identical answers.
  for (int i = 0; i < 3; ++i) {
    const Reply r = call("soapy_status", R"({"x":1})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, loaded);
  }
  // A load checks the library's ABI version; that happened once, for the whole process.
  EXPECT_EQ(st::fake_state().count("getABIVersion"), 1u);
}

// ---- presets ------------------------------------------------------------------------------

TEST_F(Methods, PresetImportExportAndDelete) {
  const std::string text = read_text(test::source_dir() / "presets" / "demo.toml");
  // "Mine.TOML" is expected to become the id "mine". Importing it again without overwrite gets 422
  // with code "exists"; with overwrite it is accepted.
  const std::string import = json::Value({{"fileName", "Mine.TOML"}, {"text", text}, {"overwrite", false}}).dump();
  const Reply first = call("import_preset_text", import);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(body_of(first).at("id"), "mine");
  const Reply again = call("import_preset_text", import);
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.body, R"({"code":"exists","id":"mine"})");
  EXPECT_EQ(call("import_preset_text",
                 json::Value({{"fileName", "Mine.TOML"}, {"text", text}, {"overwrite", true}}).dump())
                .status,
            200);

  // The export file name is built from the id. A standard preset can be exported, but deleting it
  // is refused.
  const json::Value exported = body_of(call("export_preset_text", R"({"id":"mine"})"));
  EXPECT_EQ(exported.at("fileName"), "mine.toml");
  EXPECT_FALSE(exported.at("text").get<std::string>().empty());
  EXPECT_EQ(call("export_preset_text", R"({"id":"demo"})").status, 200);
  EXPECT_EQ(call("delete_preset", R"({"id":"demo"})").body, R"("標準プリセットは変更できません")");

  // Two stored radios use it: the delete names both (the unlabelled one by its id).
  engine::AppConfig c = engine::AppConfig::default_config();
  // Two radios use "mine": r1 has a label and r2 does not. The expected refusal lists r1 by its
  // label and r2 by its id, in that order.
  for (auto [id, label] : {std::pair{"r1", "東局"}, std::pair{"r2", ""}}) {
    engine::RadioConfig r;
    r.id = id;
    r.label = label;
    r.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{"/nonexistent.cu8"}};
    r.center_hz = 351'000'000;
    r.sample_rate = 2'048'000;
    r.gain = engine::GainConfig{engine::GainConfig::None{}};
    r.preset = "mine";
    c.radios.push_back(std::move(r));
  }
  // The config is saved through the remote call itself, with the serialized config under the
  // "config" key.
  ASSERT_EQ(call("save_config_cmd", "{\"config\":" + app_core::config_args::app_config_json(c) + "}").status, 200);
  const Reply refused = call("delete_preset", R"({"id":"mine"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"("無線機「東局、r2」が使っているので削除できません")");
  // The extra key is ignored. The listing is expected to hold two presets.
  const json::Value listing = body_of(call("get_presets", R"({"ignored":true})"));
  EXPECT_EQ(listing.at("presets").size(), 2u);
}

// ---- output files and the path check --------------------------------------------------------

TEST_F(Methods, CheckPathCases) {
  // The probe folder holds a subfolder, a regular file and a named pipe, so three entries.
  const fs::path dir = root_ / "probe";
  fs::create_directories(dir / "folder");
  write_text(dir / "file.cu8", "x");
  // A named pipe gives an existing path that is not a regular file, for the cu8 cases.
  ASSERT_EQ(::mkfifo((dir / "pipe.cu8").c_str(), 0600), 0);
  struct Case {
    std::string kind;
    std::string path;
    std::string body;
  };
  // The dir kind checks a folder that can be written; the cu8 kind checks an existing regular
  // file. A blank path is refused first, and relative paths are refused for both kinds. A missing
  // nested folder is accepted. A path below a file names that file. A 256-byte name is over the
  // 255-byte limit.
  const Case cases[] = {
      {"dir", "  \xe3\x80\x80 ", R"("パスを入力してください")"},
      {"dir", "relative/out", R"("絶対パスで入力してください")"},
      {"cu8", "file.cu8", R"("絶対パスで入力してください")"},
      {"dir", (dir / "new" / "deeper").string(), "null"},
      {"dir", (dir / "file.cu8" / "below").string(), "\"フォルダではありません: " + (dir / "file.cu8").string() + "\""},
      {"dir", "/" + std::string(256, 'a'), R"("フォルダの名前が長すぎます（1 つの名前は 255 バイトまで）")"},
      {"dir", "/proc", R"("書き込めないフォルダです: /proc")"},
      {"cu8", (dir / "file.cu8").string(), "null"},
      {"cu8", (dir / "folder").string(), R"("ファイルではありません")"},
      {"cu8", (dir / "pipe.cu8").string(), R"("ファイルではありません")"},
      {"cu8", (dir / "none.cu8").string(), R"("ファイルが見つかりません")"},
  };
  for (const auto& c : cases) {
    const Reply r = call("check_path", json::Value({{"kind", c.kind}, {"path", c.path}}).dump());
    EXPECT_EQ(r.body, c.body) << c.kind << " " << c.path;
    // The body "null" means accepted with 200; any message means 422.
    EXPECT_EQ(r.status, c.body == "null" ? 200 : 422) << c.path;
  }
  // The check does not create the missing folder it accepted, and the probe folder still has
  // exactly its three entries.
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
  // "file" is not a known kind, so this is an argument mismatch, not a path answer.
  EXPECT_EQ(call("check_path", R"({"kind":"file","path":"/"})").status, 400);
}

TEST_F(Methods, JsonlPagingStopsBeforeAPartialLine) {
  const fs::path out = root_ / "out";
  engine::AppConfig c = engine::AppConfig::default_config();
  c.output.dir = out.string();
  ASSERT_EQ(call("save_config_cmd", "{\"config\":" + app_core::config_args::app_config_json(c) + "}").status, 200);
  const fs::path file = out / "2024-05-01_ch1.frames.jsonl";
  // The third line has no newline yet; it stands for a line still being written.
  write_text(file, "{\"a\":1}\n{\"b\":2}\n{\"c\":");
  const json::Value listed = body_of(call("list_output_files"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("name"), "2024-05-01_ch1.frames.jsonl");

  const auto read = [&](std::uint64_t offset) {
    return call("read_jsonl", fmt::format(R"({{"name":"2024-05-01_ch1.frames.jsonl","offset":{},"maxBytes":1000}})", offset));
  };
  // Each complete line is 8 bytes including its newline, so two lines end at offset 16. The
  // unfinished third line is held back.
  EXPECT_EQ(read(0).body, R"({"lines":["{\"a\":1}","{\"b\":2}"],"next_offset":16})");
  // Reading from 16 finds only the partial line, so no lines come back and next_offset stays 16,
  // ready for a retry.
  EXPECT_EQ(read(16).body, R"({"lines":[],"next_offset":16})");
  write_text(file, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  // Once that line is complete it is returned, and next_offset becomes null because the read
  // reached the end. An offset past the end also gives null.
  EXPECT_EQ(read(16).body, R"({"lines":["{\"c\":3}"],"next_offset":null})");
  EXPECT_EQ(read(100).body, R"({"lines":[],"next_offset":null})");
  // A non-jsonl name is refused by read_jsonl.
  EXPECT_EQ(call("read_jsonl", R"({"name":"x.wav","offset":0,"maxBytes":10})").body, R"("このファイルは読めません")");
  // With no calls stored for that day, the list is expected to be empty.
  EXPECT_EQ(call("list_calls", R"({"businessDay":"2024-5-1","replay":false})").body, "[]");
}

// ---- voice tuning -------------------------------------------------------------------------

TEST_F(Methods, TuningIsClampedAndStored) {
  const json::Value defaults = body_of(call("get_voice_tuning"));
  EXPECT_TRUE(defaults.contains("target_dbfs"));
  // Starts from the stored defaults so that only the two out-of-range values differ.
  json::Value params = defaults;
  params["max_boost_db"] = 1000.0;
  params["low_cut_hz"] = -5.0;
  // The set call answers null, and what comes back later is clamped: the boost falls below 1000
  // and the cut is no longer negative.
  ASSERT_EQ(call("set_voice_tuning", json::Value({{"params", params}}).dump()).body, "null");
  const json::Value stored = body_of(call("get_voice_tuning"));
  EXPECT_LT(stored.at("max_boost_db").get<double>(), 1000.0);
  EXPECT_GE(stored.at("low_cut_hz").get<double>(), 0.0);
}

// A piece of `n` samples of a 300 Hz tone, about 24 dB below full scale.
std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> pcm(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The divisor gives an 8000 Hz sample rate, so 800 samples are 0.1 s and a 300 Hz cycle is
    // about 26.7 samples.
    pcm[i] = static_cast<std::int16_t>(3000.0 * std::sin(2.0 * M_PI * 300.0 * double(i) / 8000.0));
  }
  return pcm;
}

TEST_F(Methods, PreviewPiecesBypassAndTheFlush) {
  // 800 samples, about 0.1 s of tone.
  const std::vector<std::int16_t> piece = tone(800);
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "last" : "not last");
    // Each step starts a fresh session, so both see the same chain.
    const json::Value processed = preview("s", true, false, last, piece);
    const json::Value bypassed = preview("s", true, true, last, piece);
    // The flush adds the chain's 256-sample tail; a bypassed piece comes back exactly as sent.
    ASSERT_EQ(processed.at("pcm").size(), last ? 1056u : 800u);
    EXPECT_NE(processed.at("pcm"), json::Value(piece));
    EXPECT_EQ(bypassed.at("pcm"), json::Value(piece));
    // The chain still ran: the meters are those of the processed piece.
    for (const char* meter : {"inputDb", "gainDb", "outputDb"}) {
      EXPECT_TRUE(processed.at(meter).is_number()) << meter;
      EXPECT_EQ(bypassed.at(meter), processed.at(meter)) << meter;
    }
  }
}

TEST_F(Methods, APreviewSessionStartsWithTheCallersLearnedGain) {
  // 160 zero samples.
  const std::vector<std::int16_t> silence(160, 0);  // one block below the gate: the gain holds
  const auto start_gain = [&](std::string_view session, std::optional<int> caller, bool reset = true) {
    return preview(session, reset, false, false, silence, caller).at("gainDb").get<double>();
  };
  // Stores 20 dB for caller 42 directly in the state, before any preview runs.
  app_->voice_tuning->learn_gain(42, 20.0f);
  // A session made without a caller starts at the chain's 12 dB.
  EXPECT_EQ(start_gain("a", std::nullopt), 12.0);  // the chain's own start
  EXPECT_EQ(start_gain("b", 42), 20.0);
  EXPECT_EQ(start_gain("c", 7), 12.0);  // nothing learned for 7
  // The caller counts only when a session is made.
  EXPECT_EQ(start_gain("a", 42, false), 12.0);
  // After the learned gains are cleared, a fresh session for 42 starts at 12 again.
  EXPECT_EQ(call("clear_caller_gains").body, "null");
  EXPECT_EQ(start_gain("b", 42), 12.0);
}

// The server does not watch the connection of a call that answers at once, so such a call must
// indeed never wait: its answer is there after the first turn of its own executor.
TEST_F(Methods, CallsThatAnswerAtOnceDoNotWait) {
  // One unknown name plus every remote method, taken by index from 0 to kRemoteMethodCount-1.
  std::vector<std::string> names{"no_such_method"};
  for (std::size_t i = 0; i < app_core::rpc_args::kRemoteMethodCount; ++i) {
    names.emplace_back(app_core::rpc_args::method_name(static_cast<app_core::rpc_args::RemoteMethod>(i)));
  }
  int at_once = 0;
  for (const std::string& name : names) {
    if (!answers_at_once(name)) continue;
    ++at_once;
    // Each such call runs on its own io_context. poll() runs only handlers that are ready and
    // never blocks, so the answer must be set by the time it returns.
    boost::asio::io_context io;
    std::optional<RpcAnswer> answer;
    boost::asio::co_spawn(io, handle_request(ctx_, name, std::string("application/json"), "{}"),
                          [&](std::exception_ptr, RpcAnswer a) { answer = std::move(a); });
    io.poll();
    ASSERT_TRUE(answer) << name;
    // The unknown name must get kUnknownMethodStatus; every other at-once method must get 200.
    EXPECT_EQ(answer->reply.status, name == "no_such_method" ? app_core::rpc_args::kUnknownMethodStatus : 200) << name;
  }
  // Exactly four names from the list are expected to answer at once.
  EXPECT_EQ(at_once, 4);
}

}  // namespace
}  // namespace zyr::web::rpc
