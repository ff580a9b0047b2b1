#pragma once
// A Minisign signer for tests: a fresh key pair per object (nothing is ever stored), the public
// key and signatures in the Base64-wrapped text forms the release-signing key is given in.

#include <sodium.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zyr::testing {

class MinisignSigner {
 public:
  // A random key pair and key id.
  MinisignSigner();

  // Base64 of "untrusted comment: minisign public key {ID}\n{key}\n" (152 characters).
  std::string public_key() const;
  // Base64 of the four-line signature text over the BLAKE2b-512 hash of `data`.
  std::string sign(std::span<const std::uint8_t> data) const;
  std::string sign(std::string_view data) const;

 private:
  unsigned char public_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_[crypto_sign_SECRETKEYBYTES];
  unsigned char key_id_[8];
};

}  // namespace zyr::testing
