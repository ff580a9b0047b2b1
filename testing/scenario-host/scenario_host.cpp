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
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/json/parse.hpp"
#include "testing/scenario/recording.hpp"
#include "testing/scenario/scenario.hpp"
#include "zyr-app-core/config_args/reply.hpp"
#include "zyr-app-core/events.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/rpc_args/presets.hpp"
#include "zyr-app-core/rpc_args/records.hpp"
#include "zyr-app-core/shapes/reply.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-engine/decode.hpp"
#include "zyr-engine/open_input.hpp"
#include "zyr-web/events.hpp"
#include "zyr-web/ui.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace zyr::testing::scenario_host {
namespace {

using app_core::AppState;
using app_core::rpc_args::RemoteMethod;
using app_core::shapes::Reply;

std::shared_ptr<AppState> g_state;

Reply unit(std::expected<void, std::string> r) { return app_core::shapes::reply_unit(std::move(r)); }

Reply dispatch(RemoteMethod method, app_core::rpc_args::MethodArguments args) {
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
      engine::AppConfig copy;
      {
        auto engine = state.engine->lock();
        engine->apply_patch(a.radio_id, engine::RadioPatch{a.monitored, a.gain});
        copy = engine->config();
      }
      if (auto saved = app_core::state::save_app_config(*state.config_path, copy); !saved) {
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
      engine->start_radio(a.radio_id);
      return shapes::reply_null();
    }
    default:
      return shapes::error_response(ra::unknown_method(ra::method_name(method)));
  }
}

Reply rpc(std::string_view name, const std::string& body) {
  namespace ra = app_core::rpc_args;
  const auto method = ra::find_method(name);
  if (!method) return app_core::shapes::error_response(ra::unknown_method(name));
  auto value = json::parse(body.empty() ? std::string_view("{}") : std::string_view(body));
  if (!value) return app_core::shapes::error_response({400, "JSON ではない"});
  auto args = ra::read_method_arguments(*method, std::move(*value));
  if (!args) return app_core::shapes::error_response(args.error());
  return dispatch(*method, std::move(*args));
}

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
    ws.binary(message.kind == web::OutMessage::Binary);
    ws.write(asio::buffer(message.payload), ec);
  }
}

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
      Reply r = rpc(std::string_view(target).substr(9), req.body());
      res.result(r.status);
      res.set(bhttp::field::content_type, r.content_type);
      res.body() = std::move(r.body);
      res.prepare_payload();
    } else {
      const web::UiResponse r = web::serve_ui(req.method_string(), req.target());
      res.result(r.status);
      for (const auto& [k, v] : r.headers) res.set(k, v);
      if (req.method() != bhttp::verb::head) res.body() = std::string(r.body);
      res.content_length(r.body.size());
    }
    bhttp::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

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
  const scenario::Scenario s = scenario_name == "short" ? scenario::short_scenario() : scenario::demo_scenario();
  if (auto written = scenario::write_recording(s, recording); !written) {
    std::cerr << "録音を作れない: " << written.error() << "\n";
    return 1;
  }
  const engine::AppConfig config = scenario_config(recording, out);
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
    auto engine = g_state->engine->lock();
    if (auto applied = engine->apply_config(app_core::ops::config_snapshot(*g_state)); !applied) {
      std::cerr << "設定を適用できない\n";
      return 1;
    }
    (void)engine->cu8_control("r1", engine::Cu8Command{engine::Cu8Command::Pause{}});
    (void)engine->cu8_control("r1", engine::Cu8Command{engine::Cu8Command::Speed{1.0f}});
  }

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket sock(ioc);
    acceptor.accept(sock);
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

int main(int argc, char** argv) {
  try {
    return zyr::testing::scenario_host::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
