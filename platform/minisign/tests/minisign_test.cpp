// The Minisign checks shared by the voice component and the releases: strict Base64 of the
// wrapped texts, and signatures that verify only over the very bytes and with the very key.

#include "platform/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/minisign/signer.hpp"

namespace zyr::minisign {
namespace {

// Gives the failure text, or a marker when the result holds a value, so an unexpected success
// shows up in the mismatch message.
template <class E>
std::string error_of(const E& e) {
  return e ? std::string("(no error)") : std::string(e.error());
}

TEST(DecodeBase64Text, StrictStandardBase64) {
  struct Case {
    std::string_view text;
    std::string expected;  // the text, or the failure
  };
  // Trimming removes Unicode space such as the ideographic space and the line separator, but only
  // at the ends. Padding must be complete, so a two-character group fails. A space, a newline,
  // padding mid-text or the URL-safe '-' fails at its offset. The last case decodes but is not
  // valid UTF-8.
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJDRA==", "ABCD"},
      {"\t QUJD \u3000\u2028", "ABC"},
      {"QQ", "署名の base64 を読めません（Invalid padding）"},
      {"QQ=", "署名の base64 を読めません（Invalid padding）"},
      {"Q", "署名の base64 を読めません（Invalid input length: 1）"},
      {"QUJDR", "署名の base64 を読めません（Invalid input length: 5）"},
      {"QR==", "署名の base64 を読めません（Invalid last symbol 82, offset 1.）"},
      {"Q===", "署名の base64 を読めません（Invalid symbol 61, offset 1.）"},
      {"QQ=A", "署名の base64 を読めません（Invalid symbol 61, offset 2.）"},
      {"QQ==QUJD", "署名の base64 を読めません（Invalid symbol 61, offset 2.）"},
      {"QU JD", "署名の base64 を読めません（Invalid symbol 32, offset 2.）"},
      {"QUJD\nQUJD", "署名の base64 を読めません（Invalid symbol 10, offset 4.）"},
      {"QUJDQUJD!", "署名の base64 を読めません（Invalid symbol 33, offset 8.）"},
      {"QUJD-_==", "署名の base64 を読めません（Invalid symbol 45, offset 4.）"},
      {"gA==", "署名が文字として読めません"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = decode_base64_text("署名", c.text);
    // Compares either the text or the failure with the same field, so each row states one outcome.
    EXPECT_EQ(r ? *r : r.error(), c.expected);
  }
}

TEST(VerifySignature, OnlyTheSignedBytesWithTheSigningKey) {
  const testing::MinisignSigner key, other_key;
  EXPECT_EQ(key.public_key().size(), 152u);
  std::vector<std::uint8_t> data(70000);
  // Index 65536 lies inside these 70000 bytes, so the flip below falls past the first 64 KiB.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 31 + i / 256);
  const std::string sig = key.sign(data);
  EXPECT_TRUE(verify_signature(key.public_key(), data, sig));

  auto tampered = data;
  // One flipped bit in a single byte must make the check fail.
  tampered[65536] ^= 0x20;
  auto r = verify_signature(key.public_key(), tampered, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The signature verification failed");

  // Dropping only the last byte must also fail the check.
  auto shorter = std::vector<std::uint8_t>(data.begin(), data.end() - 1);
  EXPECT_EQ(error_of(verify_signature(key.public_key(), shorter, sig)), "The signature verification failed");
  // A signature checked with a key that did not make it is reported with its own message.
  EXPECT_EQ(error_of(verify_signature(other_key.public_key(), data, sig)),
            "The signature was created with a different key than the one provided");
  // Empty data with its signature still verifies.
  EXPECT_TRUE(verify_signature(key.public_key(), {}, key.sign(std::string_view())));
}

}  // namespace
}  // namespace zyr::minisign
