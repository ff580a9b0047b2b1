/*
 * Builds what a signed-package test needs: files on disk, Base64 and SHA-256 hex through
 * libsodium, Ed25519 key pairs from a repeated seed byte, and Minisign public-key and signature
 * texts assembled byte by byte. good_manifest ties these together. It hashes the module and signs
 * it with signature_text, then stores the Base64 of that text in the fields that manifest_json
 * renders as JSON.
 */
#include "support/package_kit.hpp"

#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace zyr::engine::voice_test {
namespace {

void need_sodium() {
  // sodium_init may be called again after a first success, so helpers call this before using
  // libsodium and treat only a negative result as failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
}

// Only quote, backslash, newline, carriage return and tab are escaped; every other character is
// copied as is.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Missing parent folders are created first, and an existing file is truncated.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open and a short write both leave the stream failed, so one check after the write
  // catches either.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string base64(std::span<const std::uint8_t> bytes) {
  need_sodium();
  // The encoded length counts the terminating zero libsodium writes. For 3 bytes it is 5, and the
  // resize below leaves 4 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string base64(std::string_view text) {
  return base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d;
  crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
  std::string hex;
  char buf[3];
  // Each of the 32 digest bytes becomes two lowercase hex digits, 64 characters in all.
  for (unsigned char b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

MinisignKey make_key(std::uint8_t seed, std::array<std::uint8_t, 8> key_id) {
  need_sodium();
  MinisignKey key;
  key.key_id = key_id;
  std::array<unsigned char, crypto_sign_SEEDBYTES> s;
  // The 32-byte seed is `seed` repeated, so one seed byte always yields the same pair. The key id
  // is stored as given and takes no part in the keys.
  s.fill(seed);
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), s.data());
  return key;
}

std::string public_key_text(const MinisignKey& key, std::string_view algorithm) {
  // The binary line is the algorithm bytes, the 8-byte key id and the 32-byte public key. With
  // "Ed" that is 42 bytes, or 56 Base64 characters.
  std::vector<std::uint8_t> bin(algorithm.begin(), algorithm.end());
  bin.insert(bin.end(), key.key_id.begin(), key.key_id.end());
  bin.insert(bin.end(), key.public_key.begin(), key.public_key.end());
  return "untrusted comment: minisign public key\n" + base64(bin) + "\n";
}

// The configuration holds the whole two-line text Base64-encoded a second time, with the default
// "Ed" algorithm.
std::string public_key_config(const MinisignKey& key) { return base64(public_key_text(key)); }

std::string signature_text(const MinisignKey& key, std::span<const std::uint8_t> data, const SignOptions& options) {
  need_sodium();
  std::vector<std::uint8_t> message(data.begin(), data.end());
  // With "ED" the signed message is the unkeyed 64-byte BLAKE2b hash of the data. Any other
  // algorithm string signs the raw bytes.
  if (options.algorithm == "ED") {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(), data.data(), data.size(), nullptr, 0);
  }
  std::array<std::uint8_t, crypto_sign_BYTES> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.secret_key.data());

  std::vector<std::uint8_t> line2(options.algorithm.begin(), options.algorithm.end());
  line2.insert(line2.end(), key.key_id.begin(), key.key_id.end());
  line2.insert(line2.end(), sig.begin(), sig.end());

  // The global signature covers the first signature followed by the trusted comment. Setting
  // comment_shown therefore prints a line that differs from what was signed.
  std::vector<std::uint8_t> global_message(sig.begin(), sig.end());
  global_message.insert(global_message.end(), options.trusted_comment.begin(), options.trusted_comment.end());
  std::array<std::uint8_t, crypto_sign_BYTES> global;
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), key.secret_key.data());

  const std::string& shown = options.comment_shown.empty() ? options.trusted_comment : options.comment_shown;
  // line_end ends every line, the last included, so a test can produce texts with other line
  // endings throughout.
  const std::string& nl = options.line_end;
  return "untrusted comment: signature from minisign secret key" + nl + base64(line2) + nl +
         "trusted comment: " + shown + nl + base64(global) + nl;
}

std::string manifest_json(const ManifestFields& f) {
  // Keys are written in a fixed order, strings escaped, numbers in decimal, with a closing
  // newline.
  return "{\n  \"version\": " + json_string(f.version) + ",\n  \"abi_version\": " + std::to_string(f.abi_version) +
         ",\n  \"file\": " + json_string(f.file) + ",\n  \"size\": " + std::to_string(f.size) +
         ",\n  \"sha256\": " + json_string(f.sha256) + ",\n  \"signature\": " + json_string(f.signature) + "\n}\n";
}

ManifestFields good_manifest(std::string_view version, std::span<const std::uint8_t> module, const MinisignKey& key) {
  ManifestFields f;
  f.version = std::string(version);
  // Size, hash and signature all come from the same module bytes; abi_version and file keep their
  // defaults. Changing any field afterwards gives a manifest that no longer matches the module.
  f.size = module.size();
  f.sha256 = sha256_hex(module);
  f.signature = base64(signature_text(key, module));
  return f;
}

}  // namespace zyr::engine::voice_test
