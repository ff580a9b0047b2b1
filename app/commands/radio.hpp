#pragma once
// The radio control commands: cu8_control (replay steering), set_iq_recording (manual raw
// I/Q capture), stop_all, restart_radio and apply_patch (monitored channels and gain of one
// running radio, kept in config.json). Each engine step is one hold of the engine lock on the
// blocking pool; saving and notifying follow without it.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/commands.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/engine.hpp"

namespace zyr::app::commands {

boost::asio::awaitable<void> cu8_control(shell::Invocation inv);
boost::asio::awaitable<void> set_iq_recording(shell::Invocation inv);
boost::asio::awaitable<void> stop_all(shell::Invocation inv);
boost::asio::awaitable<void> restart_radio(shell::Invocation inv);
boost::asio::awaitable<void> apply_patch(shell::Invocation inv);

void register_radio_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
