#pragma once
// A fresh folder under the system's temporary folder for one test, removed with everything in
// it when the test is done.

#include <filesystem>
#include <string>
#include <string_view>

namespace zyr::testing {

class TempDir {
 public:
  // The folder's name starts with `prefix`, then the process id and a counter.
  explicit TempDir(std::string_view prefix = "zyr-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zyr::testing
