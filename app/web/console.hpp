#pragma once
// The managed web console control: the path of "web.json" and the shared state every server it
// starts gets. The server itself, its settings and the start at launch come with the console's
// control; until then autostart() starts nothing.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "zyr-app-core/state.hpp"

namespace zyr::app::web {

inline constexpr std::string_view LOG_TARGET = "zyr_app::web";

class WebConsole {
 public:
  WebConsole(std::filesystem::path settings, std::shared_ptr<app_core::AppState> app)
      : path(std::move(settings)), app(std::move(app)) {}

  // The launch task: starts the console when "web.json" says it is enabled. Never fails.
  boost::asio::awaitable<void> autostart();

  const std::filesystem::path path;
  const std::shared_ptr<app_core::AppState> app;
};

}  // namespace zyr::app::web
