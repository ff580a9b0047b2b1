/*
 * Builds test material for the voice component. SigningKey derives an Ed25519 key pair from a
 * one-byte seed and writes its public key and signatures as base64 of Minisign-style text.
 * voice_module assembles a tiny guest module byte by byte from LEB128-encoded sections.
 * make_package pairs that module with a JSON manifest signed by the key. SigningKey and
 * make_package call need_sodium before any libsodium call.
 */
#include "support/kit.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zyr::app_core::voice::test {

namespace fs = std::filesystem;

// Both copy byte for byte with no encoding step, so text_of(bytes_of(t)) gives t back.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reads in binary mode, and a missing or empty file yields an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Missing parent folders are created first, and any earlier content of the file is replaced.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

namespace {

// sodium_init is negative only on failure, and a repeated call after success does nothing more, so
// each libsodium user may call this first.
void need_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
}

std::string base64(const void* data, std::size_t size) {
  // libsodium's encoded length counts a terminating NUL, so the string starts one byte longer than
  // the text and is trimmed afterwards.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
std::string base64(std::string_view text) { return base64(text.data(), text.size()); }

// Unsigned LEB128 takes seven bits per byte, low bits first, with the high bit set on every byte
// but the last. For 300 the bytes are 0xAC (low bits 0x2C plus the continuation bit), then 0x02.
// Zero still gives one byte because the do-while always writes once.
void uleb(Bytes& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// Signed LEB128 stops once what remains is all sign bits and bit 0x40 of the last byte agrees with
// it. For 1024 the bytes are 0x80 then 0x08. 64 takes 0xC0 then 0x00, because a lone 0x40 would
// read back negative. -1 is the single byte 0x7F.
void sleb(Bytes& out, std::int64_t v) {
  for (;;) {
    const std::uint8_t b = v & 0x7F;
    v >>= 7;
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

// A section is its id byte, the content's byte length as unsigned LEB128, then the content itself.
void section(Bytes& module, std::uint8_t id, const Bytes& content) {
  module.push_back(id);
  uleb(module, std::uint32_t(content.size()));
  module.insert(module.end(), content.begin(), content.end());
}

// A name is prefixed with its byte length and has no terminator.
void name(Bytes& out, std::string_view s) {
  uleb(out, std::uint32_t(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

// All seed bytes and the 8-byte key id come from `seed` alone, so the same seed gives the same key
// pair and id in every run.
SigningKey::SigningKey(std::uint8_t seed) {
  need_sodium();
  unsigned char s[crypto_sign_SEEDBYTES];
  for (std::size_t i = 0; i < sizeof s; ++i) s[i] = static_cast<unsigned char>(seed * 31 + i);
  crypto_sign_seed_keypair(public_, secret_, s);
  for (std::size_t i = 0; i < sizeof key_id_; ++i) key_id_[i] = static_cast<std::uint8_t>(seed + 0x40 + i);
}

// The 42 bytes are the two algorithm bytes, the key id at offset 2 and the 32-byte public key at
// offset 10. They become the second line, and the whole two-line text is base64-encoded once more.
std::string SigningKey::public_key() const {
  std::uint8_t raw[42] = {'E', 'd'};
  std::copy(std::begin(key_id_), std::end(key_id_), raw + 2);
  std::copy(std::begin(public_), std::end(public_), raw + 10);
  return base64("untrusted comment: minisign public key\n" + base64(raw, sizeof raw) + "\n");
}

// The first signature covers the 64-byte BLAKE2b hash, not the data, and fills the 74-byte line
// after algorithm bytes and key id (2 + 8 + 64). A global signature then covers those 64 signature
// bytes plus the trusted comment, so changing the comment breaks it.
std::string SigningKey::sign(std::span<const std::uint8_t> data) const {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
  std::uint8_t line2[74] = {'E', 'D'};
  std::copy(std::begin(key_id_), std::end(key_id_), line2 + 2);
  crypto_sign_detached(line2 + 10, nullptr, hash, sizeof hash, secret_);
  const std::string trusted = "timestamp:1767225600\tfile:zyr-voice.wasm\thashed";
  Bytes global_input(line2 + 10, line2 + 74);
  global_input.insert(global_input.end(), trusted.begin(), trusted.end());
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, global_input.data(), global_input.size(), secret_);
  return base64("untrusted comment: signature from minisign secret key\n" + base64(line2, sizeof line2) +
                "\ntrusted comment: " + trusted + "\n" + base64(global, sizeof global) + "\n");
}

// Sections follow the fixed 8-byte header in ascending id order. The custom section appears only
// with a non-empty tag, so differently tagged modules differ in bytes and in digest.
Bytes voice_module(std::uint32_t abi, std::string_view tag) {
  Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  if (!tag.empty()) {
    Bytes custom;
    name(custom, "tag");
    custom.insert(custom.end(), tag.begin(), tag.end());
    section(m, 0, custom);
  }
  const std::uint8_t i32 = 0x7F;
  // Types: () -> i32, (i32) -> i32, (i32 x6) -> i32, (i32 i32) -> i32, (i32) -> ().
  section(m, 1, {5,   0x60, 0,   1, i32, 0x60, 1, i32, 1,   i32, 0x60, 6,    i32, i32, i32,
                 i32, i32,  i32, 1, i32, 0x60, 2, i32, i32, 1,   i32,  0x60, 1,   i32, 0});
  // abi_version, alloc, voice_decoder_new, voice_decode_word, voice_decode_lost,
  // voice_pcm_ptr, voice_decoder_free.
  section(m, 3, {7, 0, 1, 1, 2, 3, 1, 4});
  section(m, 5, {1, 0x00, 1});  // one memory of one page
  // The count 8 is the memory plus seven functions. Function export i points at function i, so
  // these names must keep the order of the function section.
  Bytes exports = {8};
  name(exports, "memory");
  exports.insert(exports.end(), {0x02, 0});
  const char* funcs[] = {"abi_version",       "alloc",         "voice_decoder_new", "voice_decode_word",
                         "voice_decode_lost", "voice_pcm_ptr", "voice_decoder_free"};
  for (std::uint8_t i = 0; i < 7; ++i) {
    name(exports, funcs[i]);
    exports.insert(exports.end(), {0x00, i});
  }
  section(m, 7, exports);
  // Bodies: each returns a constant (no samples ever), the last returns nothing.
  const std::int64_t results[] = {std::int64_t(abi), 1024, 1, 0, 0, 2048};
  Bytes code = {7};
  for (std::int64_t r : results) {
    Bytes body = {0x00, 0x41};
    sleb(body, r);
    body.push_back(0x0B);
    uleb(code, std::uint32_t(body.size()));
    code.insert(code.end(), body.begin(), body.end());
  }
  // The seventh body, for voice_decoder_free, is appended by hand with its length 2 and produces
  // no value.
  code.insert(code.end(), {2, 0x00, 0x0B});
  section(m, 10, code);
  return m;
}

// The module is hashed only when no digest is given, giving 64 lowercase hex characters, so a test
// can pass a wrong one. Size and signature always come from the real module bytes. abi_version is
// written as 1 whatever the module reports.
Package make_package(const SigningKey& key, std::string_view version, Bytes module, std::string sha256) {
  need_sodium();
  if (sha256.empty()) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, module.data(), module.size());
    for (unsigned char b : digest) sha256 += fmt::format("{:02x}", b);
  }
  Package p;
  p.manifest = fmt::format(
      "{{\n  \"version\": \"{}\",\n  \"abi_version\": 1,\n  \"file\": \"zyr-voice.wasm\",\n  \"size\": {},\n"
      "  \"sha256\": \"{}\",\n  \"signature\": \"{}\"\n}}\n",
      version, module.size(), sha256, key.sign(module));
  // The move comes after formatting because size() and sign() read the module first.
  p.module = std::move(module);
  return p;
}

}  // namespace zyr::app_core::voice::test
