// The default configuration and its output folder.

#include "zyr-engine/config/records.hpp"

#include <cstdlib>
#include <filesystem>

namespace zyr::engine {

OutputConfig default_output_dir() {
  // HOME first (set but empty still counts), then USERPROFILE, then the working folder.
  const char* base = std::getenv("HOME");
  if (base == nullptr) base = std::getenv("USERPROFILE");
  if (base == nullptr) base = ".";
  OutputConfig out;
  const std::string_view b(base);
  out.dir = b.empty() ? std::string("zyr-captures")
                      : (std::filesystem::path(b) / "zyr-captures").string();
  return out;
}

AppConfig AppConfig::default_config() {
  AppConfig c;
  c.output = default_output_dir();
  return c;
}

}  // namespace zyr::engine
