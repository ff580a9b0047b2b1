/*
 * Creates a per-test folder named from the prefix, the process id and a counter, and removes its
 * whole tree on destruction.
 */
#include "testing/fs/temp_dir.hpp"

#include <unistd.h>

#include <atomic>

namespace zyr::testing {

TempDir::TempDir(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Clears anything left under this name by an earlier process with the same id.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zyr::testing
