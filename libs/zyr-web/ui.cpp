// Serving of the embedded front end: unpacking the build's table once, and the
// single-page rules (assets cached for a year, every other unknown path gets the page,
// the API prefix never does).
#include "zyr-web/ui.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.hpp"
#include "zyr-web/assets/packed.hpp"
#include "zyr-web/target.hpp"

namespace zyr::web {

namespace {

// Logs which check failed and for which embedded path, then aborts the process. A table that fails
// to unpack cannot be served in part.
[[noreturn]] void fatal(const char* what, const char* path) {
  zyr::log::error("zyr_web::ui", "組み込みの画面ファイルが壊れている: {} ({})", path, what);
  std::abort();
}

// Each packed row is Brotli-decompressed into a buffer of its recorded size. Its length must match
// exactly and its SHA-256 must equal the stored digest; any failure aborts through fatal. Both
// timestamps take the build time, so every row reports the same date.
std::vector<UiAsset> unpack() {
  if (sodium_init() < 0) fatal("libsodium", "-");
  std::vector<UiAsset> rows;
  rows.reserve(detail::packed_ui_asset_count);
  for (std::size_t i = 0; i < detail::packed_ui_asset_count; ++i) {
    const detail::PackedUiAsset& p = detail::packed_ui_assets[i];
    UiAsset a;
    a.path = p.path;
    a.last_modified = p.build_time;
    a.created = p.build_time;
    std::copy(std::begin(p.sha256), std::end(p.sha256), a.sha256.begin());
    a.content.resize(p.size);
    std::size_t size = p.size;
    // `size` goes in as the buffer's capacity and comes back as the bytes actually written. A
    // shorter output would leave zero padding at the end of content, so the equality check rejects
    // it.
    if (BrotliDecoderDecompress(p.brotli_size, p.brotli, &size, reinterpret_cast<std::uint8_t*>(a.content.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != p.size) {
      fatal("Brotli", p.path);
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(a.content.data()), a.content.size());
    if (std::memcmp(digest, p.sha256, sizeof digest) != 0) fatal("SHA-256", p.path);
    rows.push_back(std::move(a));
  }
  return rows;
}

// Picks the type from the text after the last dot, so "a.min.js" gives "js". A name with no dot
// gets an empty extension. The match is case-sensitive: "INDEX.HTML" falls through to
// application/octet-stream.
std::string_view content_type(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  return "application/octet-stream";
}

UiResponse status_only(unsigned status) {
  UiResponse r;
  r.status = status;
  return r;
}

// The body is a view into row.content, so the row must outlive the response; the embedded table is
// static. Files under assets/ are cached for a year as immutable; everything else gets no-cache,
// so the page is revalidated on each load.
UiResponse serve_row(const UiAsset& row, bool long_lived) {
  UiResponse r;
  r.status = 200;
  r.headers = {
      {"Content-Type", std::string(content_type(row.path))},
      {"Cache-Control", long_lived ? "public, max-age=31536000, immutable" : "no-cache"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
  };
  r.body = row.content;
  return r;
}

}  // namespace

// Sorting by path is what lets get() use a binary search.
UiAssets::UiAssets(std::vector<UiAsset> rows) : rows_(std::move(rows)) {
  std::sort(rows_.begin(), rows_.end(), [](const UiAsset& a, const UiAsset& b) { return a.path < b.path; });
}

// A function-local static, so unpacking happens on the first call and only once, even under
// concurrent first calls. A corrupt table aborts at the first request served, not at startup.
const UiAssets& UiAssets::embedded() {
  static const UiAssets table(unpack());
  return table;
}

// Backslashes are turned into "/" before the lookup, so "assets\\a.js" finds the row
// "assets/a.js". lower_bound gives the first row not less than the key; it counts only on an exact
// match.
const UiAsset* UiAssets::get(std::string_view path) const {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                                   [](const UiAsset& a, const std::string& k) { return a.path < k; });
  return it != rows_.end() && it->path == key ? &*it : nullptr;
}

// The order of checks matters. API paths get 404 before the method is checked, so POST /api/x is
// 404, not 405. "/apiary" is not an API path. An unknown path outside assets/, such as
// "/settings/users", gets index.html. An unknown "/assets/x.js" gets 404, so a script request
// never receives HTML.
UiResponse serve_ui(std::string_view method, std::string_view target, const UiAssets& assets) {
  const std::string_view path = request_path(target);
  if (path == "/api" || path.starts_with("/api/")) return status_only(404);
  if (method != "GET" && method != "HEAD") return status_only(405);
  // Paths are never percent-decoded: any "%", backslash or ".." gets 404 outright.
  if (path.find("..") != std::string_view::npos || path.find_first_of("\\%") != std::string_view::npos) {
    return status_only(404);
  }
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  // Leading slashes are stripped, so "/", "//" and "" all map to index.html.
  if (name.empty()) name = "index.html";
  const bool under_assets = name == "assets" || name.starts_with("assets/");
  if (const UiAsset* row = assets.get(name)) return serve_row(*row, under_assets);
  if (under_assets) return status_only(404);
  if (const UiAsset* page = assets.get("index.html")) return serve_row(*page, false);
  return status_only(404);
}

// Same routing, served from the build's embedded table.
UiResponse serve_ui(std::string_view method, std::string_view target) {
  return serve_ui(method, target, UiAssets::embedded());
}

}  // namespace zyr::web
