/*
 * Starts the program again. restart_executable picks the file to run from the kernel's link for
 * this process. spawn_restart rebuilds the argument list from /proc/self/cmdline and starts that
 * file with posix_spawn, passing the current environment.
 */
#include "platform/shell/process.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace zyr::shell {

namespace fs = std::filesystem;

fs::path restart_executable() {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "/proc/self/exe";
  constexpr std::string_view kDeleted = " (deleted)";
  std::string s = target.string();
  // The kernel adds " (deleted)" to the link once the running file was unlinked; the suffix is
  // stripped and the path used only if a regular file now sits there.
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    fs::path replaced = s.substr(0, s.size() - kDeleted.size());
    if (fs::is_regular_file(replaced, ec)) return replaced;
    return "/proc/self/exe";
  }
  return target;
}

std::expected<void, std::string> spawn_restart() {
  // The same arguments, as the kernel keeps them.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // cmdline ends each argument with a NUL, so "zyr_app\0--x\0" gives two parts; bytes after the
    // last NUL are not taken.
    if (all[i] == '\0') {
      parts.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // argv must hold at least a program name, so an empty or unreadable cmdline gets a fixed one.
  if (parts.empty()) parts.push_back("zyr_app");
  std::vector<char*> argv;
  for (auto& p : parts) argv.push_back(p.data());
  argv.push_back(nullptr);
  const std::string exe = restart_executable().string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Closes descriptor 3 and every one above it in the child; this is a glibc extension to the
  // standard file actions.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(std::system_category().message(err));
  return {};
}

}  // namespace zyr::shell
