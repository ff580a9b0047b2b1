#pragma once
// Test material for fetching and installing the voice component: signed packages (an Ed25519
// key pair written out in the Minisign forms), a minimal guest module and temporary folders.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fs/temp_dir.hpp"

namespace zyr::app_core::voice::test {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
std::string text_of(std::span<const std::uint8_t> bytes);

using zyr::testing::TempDir;

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

// A release-signing key made from a fixed seed.
class SigningKey {
 public:
  explicit SigningKey(std::uint8_t seed);
  // Base64 of the two-line public-key text, as the application configuration holds it.
  std::string public_key() const;
  // Base64 of the four-line signature text over the BLAKE2b-512 hash of `data`.
  std::string sign(std::span<const std::uint8_t> data) const;

 private:
  std::uint8_t key_id_[8];
  std::uint8_t public_[32];
  std::uint8_t secret_[64];
};

// A module with the exports of the guest interface that decodes nothing; `abi` is what its
// abi_version export reports, and `tag` (in a custom section) tells modules apart.
Bytes voice_module(std::uint32_t abi = 1, std::string_view tag = {});

struct Package {
  std::string manifest;
  Bytes module;
};

// The manifest (signed by `key`, for `version`) and the module as the distributor serves them.
// `sha256` replaces the true digest when not empty.
Package make_package(const SigningKey& key, std::string_view version, Bytes module, std::string sha256 = {});

}  // namespace zyr::app_core::voice::test
