#pragma once
// Starting the program again: the executable this process runs (through /proc/self/exe, or the
// file now at its path when an update replaced it) with the same arguments, inheriting no
// descriptor beyond standard input, output and error.

#include <expected>
#include <filesystem>
#include <string>

namespace zyr::shell {

// The program to start: the target of /proc/self/exe; when that file was replaced (its link
// ends in " (deleted)") and a file exists at the old path, that path.
std::filesystem::path restart_executable();

// Starts the new process (it runs on after this one ends); the system's error text otherwise.
std::expected<void, std::string> spawn_restart();

}  // namespace zyr::shell
