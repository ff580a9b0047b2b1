#pragma once
// Building signed voice-component packages in tests: Ed25519 key pairs, Minisign public-key
// and signature texts made from the format's description, manifests and temporary folders.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fs/temp_dir.hpp"

namespace zyr::engine::voice_test {

using zyr::testing::TempDir;

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_file(const std::filesystem::path& path, std::string_view text);

std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(std::string_view text);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

// A key pair from a fixed seed, so the tests stay deterministic.
MinisignKey make_key(std::uint8_t seed, std::array<std::uint8_t, 8> key_id);

// The two-line public-key text ("E", "d", key id, key), and its Base64 form as the
// application configuration holds it.
std::string public_key_text(const MinisignKey& key, std::string_view algorithm = "Ed");
std::string public_key_config(const MinisignKey& key);

struct SignOptions {
  std::string algorithm = "ED";  // "ED": of the BLAKE2b-512 hash; "Ed": of the raw data
  std::string trusted_comment = "timestamp:1767225600\tfile:zyr-voice.wasm\thashed";
  std::string comment_shown;     // when set, the trusted comment line carries this instead
  std::string line_end = "\n";
};

// The four-line signature text of `data`.
std::string signature_text(const MinisignKey& key, std::span<const std::uint8_t> data, const SignOptions& options = {});

struct ManifestFields {
  std::string version;
  std::uint64_t abi_version = 1;
  std::string file = "zyr-voice.wasm";
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;  // the Base64 of the signature text
};

// The manifest's JSON object with the six keys.
std::string manifest_json(const ManifestFields& fields);

// A good manifest for `module`, signed by `key`.
ManifestFields good_manifest(std::string_view version, std::span<const std::uint8_t> module, const MinisignKey& key);

}  // namespace zyr::engine::voice_test
