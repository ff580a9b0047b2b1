// Test host for the front end's browser tests with live data: a real AppState whose engine
// replays a generated recording (testing/scenario) with the standard preset "demo", and the
// front end served by serve_ui. The remote calls the main view makes and the event stream are
// answered by a small stand-in of the web console built on the same operations and reply
// shapes, until the console's own router, remote calls and event stream take its place.
//
//   zyr-scenario-host --presets DIR --work DIR [--port N] [--speed S] [--scenario demo|short]
//
// It writes the recording and config.json under the work folder, applies the configuration,
// starts the replay paused at its beginning and prints "port N" once it listens.
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/json/parse.hpp"
#include "testing/scenario/recording.hpp"
#include "testing/scenario/scenario.hpp"
#include "zyr-app-core/config_args/reply.hpp"
#include "zyr-app-core/events.hpp"
#include "zyr-app-core/files.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/rpc_args/presets.hpp"
#include "zyr-app-core/rpc_args/records.hpp"
#include "zyr-app-core/rpc_args/voice.hpp"
#include "zyr-app-core/shapes/files.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-app-core/tuning.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/open_input.hpp"
#include "zyr-web/events.hpp"
#include "zyr-web/ui.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace zyr::testing::scenario_host {
namespace {

namespace fs = std::filesystem;

using app_core::AppState;
using app_core::rpc_args::RemoteMethod;
using app_core::shapes::Reply;

// Set once in run() before the accept loop starts; every handler dereferences it without a check.
std::shared_ptr<AppState> g_state;

// Wraps an operation's empty success, or its error text, in the reply shape that the remote calls
// use.
Reply unit(std::expected<void, std::string> r) { return app_core::shapes::reply_unit(std::move(r)); }

// The output files, the voice tuning and its preview, and starting and stopping reception:
// what the call player, the history panels, the tuning dialog and the toolbar call. None
// when the method is not one of them.
std::optional<Reply> dispatch_recordings(RemoteMethod method, app_core::rpc_args::MethodArguments& args) {
  namespace shapes = app_core::shapes;
  namespace ra = app_core::rpc_args;
  AppState& state = *g_state;
  // The output folder is read from a fresh snapshot on each call, so the file calls follow a
  // configuration applied in the meantime.
  const auto output = [&] { return app_core::ops::config_snapshot(state).output; };
  switch (method) {
    case RemoteMethod::list_output_files:
      return shapes::write_output_files(app_core::files::list_output_files(output()));
    case RemoteMethod::list_calls: {
      // Each std::get assumes that the variant holds the argument type read for this method; a
      // mismatch throws std::bad_variant_access, and the session thread's catch then ends that
      // connection.
      auto& a = std::get<ra::ListCalls>(args);
      return shapes::write_calls(app_core::files::list_calls(output(), a.business_day, a.replay));
    }
    case RemoteMethod::read_jsonl: {
      auto& a = std::get<ra::ReadJsonl>(args);
      return shapes::reply_read_jsonl(app_core::files::read_jsonl(output(), a.name, a.offset, a.max_bytes));
    }
    case RemoteMethod::get_voice_tuning:
      return ra::write_voice_tuning(state.voice_tuning->params());
    case RemoteMethod::set_voice_tuning: {
      auto& a = std::get<ra::SetVoiceTuning>(args);
      return unit(app_core::tuning::set_voice_tuning(*state.voice_tuning, a.params));
    }
    case RemoteMethod::clear_caller_gains:
      return unit(app_core::tuning::clear_caller_gains(*state.voice_tuning));
    case RemoteMethod::tuning_preview: {
      auto& a = std::get<ra::TuningPreview>(args);
      return ra::reply_tuning_preview(app_core::tuning::preview(state, std::move(a.req)));
    }
    case RemoteMethod::stop_all:
      // The guard returned by lock() is a temporary, so the engine stays locked only until the end
      // of this statement.
      state.engine->lock()->stop_all();
      return shapes::reply_null();
    // Returning nullopt lets dispatch try its own methods next.
    default:
      return std::nullopt;
  }
}

// A recording of the output folder as /api/files serves it: the bytes, or a 404.
void serve_recording(std::string_view target, bhttp::response<bhttp::string_body>& res) {
  std::string name;
  // Percent escapes are decoded byte by byte; for example, "a%20b.wav" becomes "a b.wav". A '%'
  // with fewer than two characters after it is kept as it is, and text that is not hex at all
  // makes stoi throw.
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      name.push_back(static_cast<char>(std::stoi(std::string(target.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      name.push_back(target[i]);
    }
  }
  // The error text of read_wav becomes the body of the 404.
  auto bytes = app_core::files::read_wav(app_core::ops::config_snapshot(*g_state).output, name);
  if (!bytes) {
    res.result(bhttp::status::not_found);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = bytes.error();
  } else {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "audio/wav");
    res.body().assign(bytes->begin(), bytes->end());
  }
  // prepare_payload sets Content-Length from whichever body was chosen.
  res.prepare_payload();
}

// Tries the recording and tuning calls first, then the main view's own; a method found in neither
// gets an unknown-method error.
Reply dispatch(RemoteMethod method, app_core::rpc_args::MethodArguments args) {
  if (auto r = dispatch_recordings(method, args)) return std::move(*r);
  namespace shapes = app_core::shapes;
  namespace ra = app_core::rpc_args;
  AppState& state = *g_state;
  switch (method) {
    case RemoteMethod::server_info:
      return shapes::write_server_info("0.0.0-scenario", shapes::ServerMode::Headless, false);
    case RemoteMethod::load_config_cmd:
      return app_core::config_args::write_app_config(app_core::ops::config_snapshot(state));
    case RemoteMethod::get_presets:
      return ra::reply_get_presets(app_core::ops::get_presets(state));
    case RemoteMethod::states:
      return shapes::write_radio_statuses(app_core::ops::states(*state.engine));
    case RemoteMethod::list_devices:
      return shapes::reply_json(R"({"devices":[],"errors":[]})");
    case RemoteMethod::apply_patch: {
      auto& a = std::get<ra::ApplyPatch>(args);
      app_core::state::PendingSave pending;
      {
        auto engine = state.engine->lock();
        // patch_step runs under the engine lock; the save and the notification below run after the
        // braces, once the lock is released.
        pending = app_core::ops::patch_step(state, engine.engine(), a.radio_id, engine::RadioPatch{a.monitored, a.gain});
      }
      // A failed save is only logged: the patch stays applied, ConfigChanged is still sent, and
      // the call still answers null.
      if (auto saved = state.config_saves.save(pending, *state.config_path); !saved) {
        std::cerr << "設定の保存に失敗\n";
      }
      state.notify(app_core::AppEvent{app_core::state::ConfigChanged{}});
      return shapes::reply_null();
    }
    case RemoteMethod::cu8_control: {
      auto& a = std::get<ra::Cu8Control>(args);
      return unit(state.engine->lock()->cu8_control(a.radio_id, a.command));
    }
    case RemoteMethod::set_iq_recording: {
      auto& a = std::get<ra::SetIqRecording>(args);
      return unit(state.engine->lock()->set_iq_recording(a.radio_id, a.on));
    }
    case RemoteMethod::restart_radio: {
      auto& a = std::get<ra::RadioId>(args);
      auto engine = state.engine->lock();
      engine->stop_radio(a.radio_id);
      // Stop and start happen under one lock, so no other call sees the radio stopped in between.
      engine->start_radio(a.radio_id);
      return shapes::reply_null();
    }
    default:
      return shapes::error_response(ra::unknown_method(ra::method_name(method)));
  }
}

// ---- the calls of the settings screen ----
// Kept apart from the main view's calls above. Apply, save and the preset store run the
// application core's own operations and reply writers; check_path is a small probe.

Reply apply_config_call(engine::AppConfig config) {
  AppState& state = *g_state;
  std::expected<app_core::state::PendingSave, engine::ConfigErrors> pending;
  {
    auto engine = state.engine->lock();
    pending = app_core::ops::apply_step(state, engine.engine(), std::move(config));
  }
  if (!pending) {
    // Validation errors come back as the result's error; nothing is saved or announced.
    return app_core::config_args::reply_config_result(std::unexpected(app_core::state::config_errors_to_json(pending.error())));
  }
  auto saved = state.config_saves.save(*pending, *state.config_path);
  // The change is announced before the save result is checked, since the engine already runs the
  // new configuration either way.
  state.notify(app_core::AppEvent{app_core::state::ConfigChanged{}});
  if (!saved) {
    return app_core::config_args::reply_config_result(std::unexpected(app_core::state::save_error_to_json(saved.error())));
  }
  return app_core::config_args::reply_config_result({});
}

Reply check_path_call(const app_core::rpc_args::CheckPath& a) {
  namespace shapes = app_core::shapes;
  const auto refuse = [](const std::string& text) { return shapes::reply_refusal(text); };
  // The checks run from cheapest to costliest: empty, relative, existence, kind, and for folders a
  // write probe. The error_code overloads make an unreadable path count as missing instead of
  // throwing.
  if (a.path.empty()) return refuse("パスを入力してください");
  const fs::path path(a.path);
  if (!path.is_absolute()) return refuse("絶対パスで入力してください");
  std::error_code ec;
  if (a.kind == shapes::CheckPathKind::Dir) {
    if (!fs::exists(path, ec)) return refuse("フォルダが見つかりません");
    if (!fs::is_directory(path, ec)) return refuse("フォルダではありません: " + a.path);
    if (!app_core::ops::probe_output_dir(a.path)) return refuse("書き込めないフォルダです: " + a.path);
    return shapes::reply_null();
  }
  if (!fs::exists(path, ec)) return refuse("ファイルが見つかりません");
  if (!fs::is_regular_file(path, ec)) return refuse("ファイルではありません");
  return shapes::reply_null();
}

// rpc() calls this before dispatch, so a method handled here never reaches the main view's switch.
std::optional<Reply> dispatch_settings(RemoteMethod method, app_core::rpc_args::MethodArguments& args) {
  namespace shapes = app_core::shapes;
  namespace ra = app_core::rpc_args;
  AppState& state = *g_state;
  switch (method) {
    case RemoteMethod::apply_config:
      return apply_config_call(std::get<ra::Config>(args).config);
    case RemoteMethod::save_config_cmd:
      return app_core::config_args::reply_config_result(app_core::ops::save_config(state, std::get<ra::Config>(args).config));
    case RemoteMethod::save_preset: {
      auto& a = std::get<ra::SavePreset>(args);
      return ra::reply_save_preset(state.save_preset(a.id, a.body));
    }
    case RemoteMethod::delete_preset:
      return ra::reply_get_presets(state.delete_preset(std::get<ra::Id>(args).id));
    case RemoteMethod::import_preset_text: {
      auto& a = std::get<ra::ImportPresetText>(args);
      return ra::write_import_result(state.import_preset(a.file_name, a.text, a.overwrite));
    }
    case RemoteMethod::export_preset_text:
      return ra::reply_export_preset_text(state.export_preset_text(std::get<ra::Id>(args).id));
    case RemoteMethod::check_path:
      return check_path_call(std::get<ra::CheckPath>(args));
    case RemoteMethod::soapy_status:
      return shapes::write_soapy_status(app_core::ops::soapy_status());
    default:
      return std::nullopt;
  }
}

Reply rpc(std::string_view name, const std::string& body) {
  namespace ra = app_core::rpc_args;
  const auto method = ra::find_method(name);
  if (!method) return app_core::shapes::error_response(ra::unknown_method(name));
  // An empty body is read as {}, so methods that take no arguments need no body.
  auto value = json::parse(body.empty() ? std::string_view("{}") : std::string_view(body));
  if (!value) return app_core::shapes::error_response({400, "JSON ではない"});
  auto args = ra::read_method_arguments(*method, std::move(*value));
  if (!args) return app_core::shapes::error_response(args.error());
  // Order of handling: an unknown name, bad JSON (400) and bad arguments are each answered with an
  // error before any dispatch; then the settings calls are tried, then the rest.
  if (auto settings = dispatch_settings(*method, *args)) return std::move(*settings);
  return dispatch(*method, std::move(*args));
}

// Runs on the session's thread for as long as the socket lives. Each call subscribes its own
// stream, and an empty item from wait_next ends the loop.
void events(tcp::socket socket, bhttp::request<bhttp::string_body> req) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept(req);
  app_core::ClientEvents stream = app_core::ops::subscribe(*g_state);
  beast::error_code ec;
  while (!ec) {
    auto item = stream.wait_next();
    if (!item) return;
    // The console's own message forms: binary audio and waterfall, JSON text for the rest.
    const web::OutMessage message = web::message_for(*item);
    // The frame type is set per message because one socket carries both binary and text messages.
    ws.binary(message.kind == web::OutMessage::Binary);
    // A failed write, such as after the browser closed the socket, sets ec and ends the loop.
    ws.write(asio::buffer(message.payload), ec);
  }
}

// Serves one connection's requests in order on its own thread. buf is kept across requests, so
// bytes read past one request start the next. An upgrade on /api/events hands the socket over and
// ends the HTTP loop.
void session(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    bhttp::read(socket, buf, req, ec);
    if (ec) return;
    const std::string target(req.target());
    if (websocket::is_upgrade(req) && target == "/api/events") {
      events(std::move(socket), std::move(req));
      return;
    }
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.method() == bhttp::verb::post && target.starts_with("/api/rpc/")) {
      // substr(9) drops "/api/rpc/" and leaves the method name; for example, "/api/rpc/states"
      // gives "states".
      Reply r = rpc(std::string_view(target).substr(9), req.body());
      res.result(r.status);
      res.set(bhttp::field::content_type, r.content_type);
      res.body() = std::move(r.body);
      res.prepare_payload();
    } else if (req.method() == bhttp::verb::get && target.starts_with("/api/files/")) {
      // substr(11) drops "/api/files/"; the rest, still percent-encoded, names the file.
      serve_recording(std::string_view(target).substr(11), res);
    } else {
      const web::UiResponse r = web::serve_ui(req.method_string(), req.target());
      res.result(r.status);
      for (const auto& [k, v] : r.headers) res.set(k, v);
      // A HEAD reply has no body but keeps the Content-Length of the matching GET body.
      if (req.method() != bhttp::verb::head) res.body() = std::string(r.body);
      res.content_length(r.body.size());
    }
    bhttp::write(socket, res, ec);
    // An error, or a request without keep-alive, ends the connection; the socket closes when it
    // goes out of scope.
    if (ec || !req.keep_alive()) return;
  }
}

// Builds one radio that reads the recording as a cu8 file at the scenario's sample rate, with no
// gain setting and the "demo" preset. The rest is the default configuration, with output placed
// under the given folder.
engine::AppConfig scenario_config(const fs::path& recording, const fs::path& out) {
  engine::RadioConfig radio;
  radio.id = "r1";
  radio.label = "試験局";
  radio.device = engine::DeviceSelector{engine::DeviceSelector::Cu8{recording.string()}};
  radio.center_hz = 351'000'000;
  radio.sample_rate = scenario::kSampleRate;
  radio.gain = engine::GainConfig{engine::GainConfig::None{}};
  radio.preset = "demo";
  // Two channels of the preset stay unmonitored, for the tests that switch monitoring.
  radio.monitored = {"t61-ctl", "t61-tr1", "dcr-1", "dcr-2"};
  engine::AppConfig config = engine::AppConfig::default_config();
  config.output.dir = out.string();
  config.radios = {std::move(radio)};
  return config;
}

int run(int argc, char** argv) {
  unsigned short port = 0;
  fs::path presets, work;
  std::string scenario_name = "demo";
  // Arguments are read in pairs. A flag it does not know is skipped along with its value, and a
  // lone last argument is ignored. A --port value that is not a number makes stoi throw, and main
  // reports that with exit code 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    if (a == "--presets") presets = argv[i + 1];
    if (a == "--work") work = argv[i + 1];
    if (a == "--scenario") scenario_name = argv[i + 1];
  }
  if (presets.empty() || work.empty()) {
    std::cerr << "usage: zyr-scenario-host --presets DIR --work DIR [--port N] [--scenario demo|short]\n";
    return 2;
  }
  web::UiAssets::embedded();
  const fs::path data = work / "data";
  const fs::path out = work / "out";
  const fs::path recording = work / "rec" / "scenario.cu8";
  fs::create_directories(recording.parent_path());
  // Any name other than "short" selects the demo scenario.
  const scenario::Scenario s = scenario_name == "short" ? scenario::short_scenario() : scenario::demo_scenario();
  // The recording is written before the configuration that names it is saved and applied.
  if (auto written = scenario::write_recording(s, recording); !written) {
    std::cerr << "録音を作れない: " << written.error() << "\n";
    return 1;
  }
  const engine::AppConfig config = scenario_config(recording, out);
  // config.json goes into the data folder that AppState is given next.
  if (auto saved = app_core::state::save_app_config(data / "config.json", config); !saved) {
    std::cerr << "config.json を書けない\n";
    return 1;
  }

  app_core::state::AppStateOptions o;
  o.data_dir = data;
  o.standard_presets_dir = presets;
  o.hooks.open_source = engine::default_source_opener();
  o.hooks.decode_main = engine::make_decode_thread_main();
  g_state = AppState::create(std::move(o));
  {
    // While this same lock is held, the replay is also paused and set to normal speed, so the
    // first client finds it stopped at its beginning.
    auto engine = g_state->engine->lock();
    // Through the application core's step, so later patches are saved on top of it.
    if (auto applied = app_core::ops::apply_step(*g_state, engine.engine(), app_core::ops::config_snapshot(*g_state));
        !applied) {
      std::cerr << "設定を適用できない\n";
      return 1;
    }
    (void)engine->cu8_control("r1", engine::Cu8Command{engine::Cu8Command::Pause{}});
    (void)engine->cu8_control("r1", engine::Cu8Command{engine::Cu8Command::Speed{1.0f}});
  }

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  // Binds to loopback only. Port 0 lets the system choose a free port, which the printed line then
  // reports.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  // std::endl flushes, so a parent reading the pipe sees the port line at once.
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket sock(ioc);
    acceptor.accept(sock);
    // Each connection gets a detached thread. The loop never returns, so run() can end from here
    // only by an exception.
    std::thread([sock = std::move(sock)]() mutable {
      try {
        session(std::move(sock));
      } catch (const std::exception&) {
        // a client that went away mid-request
      }
    }).detach();
  }
}

}  // namespace
}  // namespace zyr::testing::scenario_host

// Turns an exception escaping run(), such as a failed bind or a bad --port value, into a message
// and exit code 1.
int main(int argc, char** argv) {
  try {
    return zyr::testing::scenario_host::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
