// The front-end files as the build embeds them: Brotli-compressed, sorted by path,
// each with the SHA-256 of its content. The generated table defines the rows; UiAssets
// (zyr-web/ui.hpp) unpacks them once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyr::web::detail {

struct PackedUiAsset {
  const char* path;
  std::uint64_t build_time;  // seconds since the Unix epoch, the same in every row
  unsigned char sha256[32];
  const unsigned char* brotli;
  std::size_t brotli_size;
  std::size_t size;  // of the content once decompressed
};

extern const PackedUiAsset packed_ui_assets[];
extern const std::size_t packed_ui_asset_count;

}  // namespace zyr::web::detail
