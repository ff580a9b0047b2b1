// The web console's front-end files: the embedded table (UiAssets), unpacked once,
// and serve_ui, the router's fallback that serves them as a single-page application.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zyr::web {

struct UiAsset {
  std::string path;  // relative to the front-end root, "/" separators, no leading slash
  std::optional<std::uint64_t> last_modified;
  std::optional<std::uint64_t> created;
  std::array<std::uint8_t, 32> sha256{};
  std::string content;
};

class UiAssets {
 public:
  /** A table from rows in any order; it keeps them sorted by path in byte order. */
  explicit UiAssets(std::vector<UiAsset> rows);

  /** The files of this build, decompressed and checked on first use. */
  static const UiAssets& embedded();

  /** The row whose path equals `path` once backslashes are turned into "/". */
  const UiAsset* get(std::string_view path) const;

  std::span<const UiAsset> rows() const { return rows_; }

 private:
  std::vector<UiAsset> rows_;
};

struct UiResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string_view body;  // the table's own bytes; empty for 404 and 405
};

/** Answers a request (method and request target; no body) from the table. */
UiResponse serve_ui(std::string_view method, std::string_view target, const UiAssets& assets);
UiResponse serve_ui(std::string_view method, std::string_view target);

}  // namespace zyr::web
