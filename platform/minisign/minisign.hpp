#pragma once
// Minisign signatures with the release-signing key: the Base64-wrapped key and signature
// texts, and the check of a signature over given bytes (voice components and releases alike).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zyr::minisign {

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Trims `text`, decodes it as strict standard Base64 and reads the bytes as UTF-8. The
// failure names `label` ("公開鍵" or "署名").
std::expected<std::string, std::string> decode_base64_text(std::string_view label, std::string_view text);

// Checks the Minisign signature `signature` (Base64 of the signature text) of `data` with
// `public_key` (Base64 of the public-key text). Only signatures of the data's BLAKE2b-512
// hash are accepted, and the trusted comment must verify too.
std::expected<void, std::string> verify_signature(std::string_view public_key, std::span<const std::uint8_t> data,
                                                  std::string_view signature);

}  // namespace zyr::minisign
