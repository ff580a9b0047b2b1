#pragma once
// The output-file commands: list_output_files, read_jsonl (pages of whole lines) and read_wav
// (the recording's raw bytes), each read on the blocking pool from the output folder of the
// configuration as saved.

#include <boost/asio/awaitable.hpp>

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

boost::asio::awaitable<void> list_output_files(shell::Invocation inv);
boost::asio::awaitable<void> read_jsonl(shell::Invocation inv);
boost::asio::awaitable<void> read_wav(shell::Invocation inv);

void register_files_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
