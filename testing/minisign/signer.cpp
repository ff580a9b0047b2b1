/*
 * Produces Minisign public-key and signature texts from a libsodium Ed25519 key pair. The public
 * key line is "Ed", the 8-byte key id and the public key. The signature line is "ED", the key id
 * and a signature of the BLAKE2b hash of the data. A second, global signature covers that
 * signature followed by the trusted comment. Each result is returned as Base64 of the full
 * multi-line text.
 */
#include "testing/minisign/signer.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace zyr::testing {

namespace {

std::string base64(const void* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
std::string base64(std::string_view text) { return base64(text.data(), text.size()); }

}  // namespace

MinisignSigner::MinisignSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  crypto_sign_keypair(public_, secret_);
  randombytes_buf(key_id_, sizeof key_id_);
}

std::string MinisignSigner::public_key() const {
  // The array is 2 + 8 + 32 = 42 bytes; the brace initializer sets the two tag bytes and zeroes
  // the rest before the copies fill it.
  unsigned char raw[2 + sizeof key_id_ + crypto_sign_PUBLICKEYBYTES] = {'E', 'd'};
  std::copy(std::begin(key_id_), std::end(key_id_), raw + 2);
  std::copy(std::begin(public_), std::end(public_), raw + 2 + sizeof key_id_);
  // The key id is shown most significant byte first, as the tool prints it.
  char id[17];
  // Writes two hex digits per byte, from key_id_[7] down to key_id_[0]; the size of 3 leaves room
  // for the NUL, which the next pair overwrites.
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", key_id_[7 - i]);
  return base64("untrusted comment: minisign public key " + std::string(id, 16) + "\n" + base64(raw, sizeof raw) +
                "\n");
}

std::string MinisignSigner::sign(std::span<const std::uint8_t> data) const {
  // The hash uses crypto_generichash's largest output length and no key.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
  unsigned char line[2 + sizeof key_id_ + crypto_sign_BYTES] = {'E', 'D'};
  std::copy(std::begin(key_id_), std::end(key_id_), line + 2);
  crypto_sign_detached(line + 2 + sizeof key_id_, nullptr, hash, sizeof hash, secret_);
  const std::string trusted = "timestamp:1767225600\tfile:zyr-installer\thashed";
  std::vector<unsigned char> global_input(line + 2 + sizeof key_id_, line + sizeof line);
  global_input.insert(global_input.end(), trusted.begin(), trusted.end());
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, global_input.data(), global_input.size(), secret_);
  return base64("untrusted comment: signature from minisign secret key\n" + base64(line, sizeof line) +
                "\ntrusted comment: " + trusted + "\n" + base64(global, sizeof global) + "\n");
}

std::string MinisignSigner::sign(std::string_view data) const {
  return sign(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace zyr::testing
