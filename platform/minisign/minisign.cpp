/*
 * Verifies a minisign signature over a byte buffer with libsodium. The public key and the
 * signature each arrive as Base64 of the whole minisign text; decode_base64_text trims Unicode
 * white space, decodes and requires UTF-8, then the key and signature lines are parsed and the key
 * id and algorithm are compared. The data is hashed with crypto_generichash at 64 bytes and the
 * Ed25519 signature on that hash is checked, along with a second signature over the signature
 * bytes followed by the comment text. Inner parsers return fixed English messages, which the outer
 * steps wrap with a label.
 */
#include "platform/minisign/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/json/utf8.hpp"

namespace zyr::minisign {
namespace {

constexpr std::string_view kEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kAlgorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::size_t kKeyIdBytes = 8;
// Layout: two algorithm bytes, the key id, then the key.
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;           // 74

// ---- Unicode white space --------------------------------------------------------------------

bool is_white_space(char32_t c) {
  // The code points of the Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `n` bytes at the start of `s`.
char32_t code_point(std::string_view s, std::size_t n) {
  const auto b = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Covers 4-byte sequences; callers pass n from json::utf8_sequence_length. For E3 80 80, case
    // 3 gives (3 << 12) | 0 | 0 = 0x3000.
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// ---- Base64 ---------------------------------------------------------------------------------

constexpr std::uint8_t kInvalid = 0xFF;

// Maps each alphabet byte to its 6-bit value ('A' to 0, '/' to 63) and every other byte, '='
// included, to kInvalid.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < symbols.size(); ++i) t[static_cast<unsigned char>(symbols[i])] = std::uint8_t(i);
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

// Strict standard Base64: canonical "=" padding, no spare bits in the last symbol, nothing
// outside the alphabet. The failure is the decoder's description.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view in) {
  const std::size_t n = in.size();
  const std::size_t rem = n % 4;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  // A stray trailing byte (a line break, say) is named as such rather than as a length fault.
  if (rem == 1 && byte(n - 1) != '=' && kTable[byte(n - 1)] == kInvalid) return std::unexpected(invalid_symbol(n - 1, byte(n - 1)));

  // Every quad but the last is plain data; the last may carry padding.
  const std::size_t body = rem == 0 ? (n >= 4 ? n - 4 : 0) : n - rem;
  // For n = 8, body is 4 and the last quad goes to the tail loop; for n = 6 (rem 2), body is 4 and
  // the two tail symbols lack padding, so the padding check below refuses them.
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = kTable[byte(i + k)];
      if (v == kInvalid) return std::unexpected(invalid_symbol(i + k, byte(i + k)));
      // Four symbols give 24 bits, split into three bytes below.
      acc = (acc << 6) | v;
    }
    out.push_back(std::uint8_t(acc >> 16));
    out.push_back(std::uint8_t(acc >> 8));
    out.push_back(std::uint8_t(acc));
  }

  // The tail is at most four symbols: data values go into m, '=' only counts.
  std::size_t morsels = 0, padding = 0, first_padding = 0;
  std::array<std::uint8_t, 4> m{};
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    const unsigned char b = byte(body + k);
    if (b == '=') {
      // A group needs two data symbols for even one byte, so '=' in its first two places is an
      // invalid symbol.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // Data after padding is reported at the offset of the first '='.
    if (padding > 0) return std::unexpected(invalid_symbol(body + first_padding, '='));
    last_symbol = b;
    const std::uint8_t v = kTable[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, b));
    m[morsels++] = v;
  }
  // Fewer than two data symbols cannot form a byte; the length reported counts data symbols only.
  // Empty input skips this and decodes to nothing.
  if (n > 0 && morsels < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + morsels));
  // Padding must complete the group of four: "QQ" alone fails, "QQ==" passes.
  if ((padding + morsels) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // Four symbols give 3 bytes, three give 2, two give 1.
  const std::size_t tail_bytes = morsels * 6 / 8;
  const std::uint32_t bits = (std::uint32_t(m[0]) << 26) | (std::uint32_t(m[1]) << 20) | (std::uint32_t(m[2]) << 14) |
                             (std::uint32_t(m[3]) << 8);
  // The mask covers the bits below the output bytes, and any set bit there is refused: "QQ=="
  // decodes to 'A', but "QR==" sets a spare bit and fails. Unused slots of m stay zero, so they
  // never trip it.
  const std::uint32_t spare = tail_bytes == 0 ? ~0u : (~0u >> (tail_bytes * 8));
  if ((bits & spare) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(std::uint8_t(bits >> (24 - 8 * k)));
  return out;
}

// ---- Minisign texts ---------------------------------------------------------------------------

// Lines ended by a line feed or a carriage return and line feed; the last may be unterminated.
std::vector<std::string_view> split_lines(std::string_view s) {
  // Empty input gives no lines and a final line feed adds no empty line; a carriage return without
  // a line feed does not end a line.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(pos));
      break;
    }
    std::string_view line = s.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

// Accepts "Ed" and "ED"; callers check the length first, so both bytes exist.
bool known_algorithm(const std::vector<std::uint8_t>& bin) { return bin[0] == 'E' && (bin[1] == 'd' || bin[1] == 'D'); }

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> key_id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

// The first line is not read; only the second is decoded, and it must be exactly 42 bytes.
std::expected<PublicKey, std::string_view> parse_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2) return std::unexpected(kEncoding);
  auto bin = decode_base64(lines[1]);
  if (!bin || bin->size() != kPublicKeyBytes) return std::unexpected(kEncoding);
  if (!known_algorithm(*bin)) return std::unexpected(kAlgorithm);
  PublicKey pk;
  std::memcpy(pk.key_id.data(), bin->data() + 2, kKeyIdBytes);
  std::memcpy(pk.key.data(), bin->data() + 2 + kKeyIdBytes, pk.key.size());
  return pk;
}

struct Signature {
  std::array<std::uint8_t, 2> algorithm;
  std::array<std::uint8_t, kKeyIdBytes> key_id;
  std::array<std::uint8_t, crypto_sign_BYTES> signature;
  std::string trusted_comment;  // the text after the prefix
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature;
};

std::expected<Signature, std::string_view> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4) return std::unexpected(kEncoding);
  auto bin = decode_base64(lines[1]);
  if (!bin || bin->size() != kSignatureBytes) return std::unexpected(kEncoding);
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return std::unexpected(kEncoding);
  const std::string_view comment = lines[2];
  if (comment.size() < kTrustedPrefix.size() || !comment.starts_with(kTrustedPrefix)) return std::unexpected(kEncoding);
  if (!known_algorithm(*bin)) return std::unexpected(kAlgorithm);
  Signature sig;
  std::memcpy(sig.algorithm.data(), bin->data(), 2);
  std::memcpy(sig.key_id.data(), bin->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), bin->data() + 2 + kKeyIdBytes, sig.signature.size());
  sig.trusted_comment = std::string(comment.substr(kTrustedPrefix.size()));
  std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
  return sig;
}

bool sodium_ready() {
  // sodium_init runs once on first use, and a negative result makes every later verification fail.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// Leading sequences are dropped while they decode and are white space. For the end, the scan backs
// over at most three continuation bytes to find where the last sequence starts, and stops when
// that sequence is not exactly the remaining tail or is not white space.
std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = json::utf8_sequence_length(text);
    if (n == 0 || !is_white_space(code_point(text, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::string_view tail = text.substr(start);
    const std::size_t n = json::utf8_sequence_length(tail);
    if (n != tail.size() || !is_white_space(code_point(tail, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

// The label only goes into the error messages; the decoded bytes must also form valid UTF-8 before
// they are parsed as text.
std::expected<std::string, std::string> decode_base64_text(std::string_view label, std::string_view text) {
  auto bytes = decode_base64(trim_unicode_space(text));
  if (!bytes) return std::unexpected(fmt::format("{}の base64 を読めません（{}）", label, bytes.error()));
  std::string out(bytes->begin(), bytes->end());
  if (!json::is_valid_utf8(out)) return std::unexpected(fmt::format("{}が文字として読めません", label));
  return out;
}

std::expected<void, std::string> verify_signature(std::string_view public_key, std::span<const std::uint8_t> data,
                                                  std::string_view signature) {
  auto key_text = decode_base64_text("公開鍵", public_key);
  if (!key_text) return std::unexpected(std::move(key_text.error()));
  auto key = parse_public_key(*key_text);
  if (!key) return std::unexpected(fmt::format("公開鍵を読めません（{}）", key.error()));
  auto sig_text = decode_base64_text("署名", signature);
  if (!sig_text) return std::unexpected(std::move(sig_text.error()));
  auto sig = parse_signature(*sig_text);
  if (!sig) return std::unexpected(fmt::format("署名を読めません（{}）", sig.error()));

  // Key ids are compared before the algorithm, so a signature from another key is named as such
  // first.
  if (sig->key_id != key->key_id) {
    return std::unexpected(std::string("The signature was created with a different key than the one provided"));
  }
  // Only the prehashed form is accepted; legacy signatures of the raw data are refused.
  if (sig->algorithm[1] != 'D') return std::unexpected(std::string("Unexpected signature algorithm"));

  constexpr std::string_view kFailed = "The signature verification failed";
  if (!sodium_ready()) return std::unexpected(std::string(kFailed));
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash;
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // A null key with length 0 gives an unkeyed 64-byte hash of the data, which is what the
  // signature covers.
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  const bool data_ok =
      crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key->key.data()) == 0;

  // The second signature covers the 64 signature bytes followed by the comment text without its
  // prefix.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  const bool comment_ok = crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                                      key->key.data()) == 0;
  // Both checks run before either result is used, and either failing gives the same message.
  if (!data_ok || !comment_ok) return std::unexpected(std::string(kFailed));
  return {};
}

}  // namespace zyr::minisign
