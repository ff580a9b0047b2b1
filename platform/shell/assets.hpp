#pragma once
// The files the program's URI scheme serves to its windows: a table of {path, bytes, content
// type} sorted by path (the embedded front end plugs in here), and the rule that maps a
// requested path to a file, with the page served for client-side routes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::shell {

struct Asset {
  std::string path;                      // relative, "/" separators, no leading slash
  std::span<const std::uint8_t> bytes;  // must outlive every window (static, or held for life)
  std::string content_type;
};

class AssetTable {
 public:
  AssetTable() = default;
  // Sorts the rows by path (byte order); a repeated path keeps its first row.
  explicit AssetTable(std::vector<Asset> rows);
  // The row whose path equals `path`, or none.
  const Asset* get(std::string_view path) const;
  std::size_t size() const { return rows_.size(); }
  const std::vector<Asset>& rows() const { return rows_; }

 private:
  std::vector<Asset> rows_;
};

// What the scheme answers for the path of a request ("/", "/index.html", "/assets/x.js"):
// 200 with the file; the page "index.html" for the root and for any unknown path outside
// "assets/"; 404 for an unknown file under "assets/" and for paths with "..", "\" or "%".
struct SchemeAnswer {
  int status = 404;
  const Asset* asset = nullptr;
};
SchemeAnswer resolve_asset(const AssetTable& table, std::string_view path);

// A table with one page of its own, for builds without the front end: a Japanese note that
// the screen is not there.
std::shared_ptr<const AssetTable> placeholder_assets();

}  // namespace zyr::shell
