/*
 * Keeps embedded web assets in a table sorted by path and maps request paths to them.
 * resolve_asset strips any query, refuses paths containing '..', backslashes or percent signs, and
 * looks the path up. Other missed paths fall back to index.html, but misses under assets/ do not.
 * placeholder_assets builds a shared table holding one built-in HTML page.
 */
#include "platform/shell/assets.hpp"

#include <algorithm>

namespace zyr::shell {

AssetTable::AssetTable(std::vector<Asset> rows) : rows_(std::move(rows)) {
  // The stable sort keeps the given order among equal paths, so unique keeps the first row for
  // each path.
  std::stable_sort(rows_.begin(), rows_.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
  rows_.erase(std::unique(rows_.begin(), rows_.end(), [](const Asset& a, const Asset& b) { return a.path == b.path; }),
              rows_.end());
}

const Asset* AssetTable::get(std::string_view path) const {
  // Binary search, which is valid only because the constructor sorted the rows by path.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), path,
                             [](const Asset& a, std::string_view p) { return std::string_view(a.path) < p; });
  if (it == rows_.end() || it->path != path) return nullptr;
  return &*it;
}

SchemeAnswer resolve_asset(const AssetTable& table, std::string_view path) {
  // The query or fragment is stripped; for example, '/app?x=1' becomes '/app'.
  if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  // Any '..' is refused, even inside a name such as 'a..b', and the empty answer is returned.
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.find('%') != std::string_view::npos) {
    return {};
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const bool under_assets = path == "assets" || path.starts_with("assets/");
  if (!path.empty()) {
    if (const Asset* a = table.get(path)) return {200, a};
    // A miss under assets/ stays a miss instead of being answered with the page.
    if (under_assets) return {};
  }
  // Empty paths and other misses, such as '/settings', get index.html when the table has it.
  if (const Asset* page = table.get("index.html")) return {200, page};
  return {};
}

namespace {

constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\"><title>Meridane Receiver</title>"
    "<style>body{background:#1b1d21;color:#d8dade;font-family:sans-serif;margin:3em}</style></head>"
    "<body><h1>Meridane Receiver</h1><p>この版には画面がまだ入っていません。</p></body></html>\n";

}  // namespace

std::shared_ptr<const AssetTable> placeholder_assets() {
  // The table is built once on first call and shared by every caller. The span points into a
  // static literal, so it stays valid.
  static const auto table = std::make_shared<const AssetTable>(std::vector<Asset>{
      Asset{"index.html",
            std::span(reinterpret_cast<const std::uint8_t*>(kPlaceholderPage.data()), kPlaceholderPage.size()),
            "text/html"}});
  return table;
}

}  // namespace zyr::shell
