/*
 * Compiles WebAssembly text to a binary module by writing it to a scratch file, running the
 * external wat2wasm tool through the shell, and reading the output file back. Scratch files sit
 * under the build tree in a folder per process id and are named by a process-wide counter, so
 * parallel test processes and threads do not collide.
 */
#include "support/wat.hpp"

#include "support/files.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zyr::wasm::testing {

std::vector<uint8_t> wat(std::string_view text, std::string_view flags) {
  // Atomic, so each thread in one process takes a distinct file number.
  static std::atomic<int> counter{0};
  auto dir = binary_dir() / "platform" / "wasm" / "wat" / std::to_string(getpid());
  std::filesystem::create_directories(dir);
  auto base = dir / std::to_string(counter++);
  auto in = base.string() + ".wat", out = base.string() + ".wasm", log = base.string() + ".log";
  {
    std::ofstream f(in, std::ios::binary);
    f << text;
  }
  std::string cmd = "wat2wasm " + std::string(flags) + " '" + in + "' -o '" + out + "' > '" + log + "' 2>&1";
  // Any nonzero exit status counts as refusal, and the tool's combined stdout and stderr become
  // the exception text.
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream l(log);
    std::string msg((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>());
    throw std::runtime_error("wat2wasm failed: " + msg);
  }
  auto bytes = read_file(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  std::filesystem::remove(log);
  return bytes;
}

}  // namespace zyr::wasm::testing
