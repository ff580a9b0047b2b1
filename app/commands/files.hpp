#pragma once
// The desktop commands list_output_files, read_jsonl and read_wav.

#include "platform/shell/commands.hpp"

namespace zyr::app::commands {

// list_output_files, read_jsonl and read_wav; until they are built the table answers them "not yet".
void register_files_commands(shell::CommandTable& table);

}  // namespace zyr::app::commands
