// The voice component package: the manifest, size, digest and Minisign checks, and the exact
// texts a user sees for each refusal. Packages are signed here with a fixed key pair.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/package_kit.hpp"
#include "zyr-engine/voice/package.hpp"
#include "zyr-engine/voice/signature.hpp"

namespace zyr::engine {
namespace {

using voice_test::base64;
using voice_test::good_manifest;
using voice_test::make_key;
using voice_test::manifest_json;
using voice_test::ManifestFields;
using voice_test::MinisignKey;
using voice_test::public_key_config;
using voice_test::public_key_text;
using voice_test::signature_text;
using voice_test::SignOptions;
using voice_test::TempDir;
using voice_test::write_file;

// verify_component compares the manifest's version with this text, and component_folder names the
// folder after it; the first test checks that folder is components/1.4.2 under the temporary
// directory.
constexpr std::string_view kVersion = "1.4.2";

// Gives the same bytes for the same length on every run, so the size, digest and signature that
// good() derives are reproducible; keeping the top byte of the 32-bit state avoids the
// short-period low bits of this generator.
std::vector<std::uint8_t> module_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  std::uint32_t x = 12345;
  for (auto& v : b) {
    // Unsigned arithmetic wraps modulo 2^32; each step gives exactly one output byte.
    x = x * 1103515245u + 12345u;
    v = std::uint8_t(x >> 24);
  }
  return b;
}

// Each test gets a fresh temporary directory, two different keys, a 3000-byte module and the
// folder path for kVersion; nothing exists on disk until a test writes it.
class PackageTest : public ::testing::Test {
 protected:
  // The two keys differ in both seed and key id, so a signature by other_key_ is refused at the
  // key-id comparison rather than at verification.
  PackageTest()
      : key_(make_key(7, {1, 2, 3, 4, 5, 6, 7, 8})),
        other_key_(make_key(9, {9, 9, 9, 9, 9, 9, 9, 9})),
        module_(module_bytes(3000)),
        folder_(component_folder(dir_.path(), kVersion)) {}

  void write_module(std::span<const std::uint8_t> bytes) { write_file(folder_ / "zyr-voice.wasm", bytes); }
  void write_manifest(std::string_view text) { write_file(folder_ / "manifest.json", text); }
  // Writes the module first, then a manifest built from the fields; tests that need a broken
  // manifest call this and then overwrite only the manifest.
  void write_package(const ManifestFields& m) {
    write_module(module_);
    write_manifest(manifest_json(m));
  }
  // Size, digest and signature are computed from the current module_, so after module_ changes
  // this has to be called again to describe the new bytes.
  ManifestFields good() const { return good_manifest(kVersion, module_, key_); }

  // Checks against key_'s public key as the configuration would hold it; on success the value is
  // the module's bytes.
  std::expected<std::vector<std::uint8_t>, VoiceComponentError> verify() const {
    return verify_component(folder_, kVersion, public_key_config(key_));
  }
  // Folding an accepted result into "(accepted)" turns an unexpected success into a readable
  // string mismatch instead of calling error() on a value.
  std::string failure() const {
    auto r = verify();
    if (r) return "(accepted)";
    return r.error().text();
  }
  std::string manifest_path() const { return (folder_ / "manifest.json").string(); }
  std::string module_path() const { return (folder_ / "zyr-voice.wasm").string(); }

  // Must stay declared before folder_: members are initialized in declaration order, and folder_'s
  // initializer reads dir_.path().
  TempDir dir_;
  MinisignKey key_;
  MinisignKey other_key_;
  std::vector<std::uint8_t> module_;
  std::filesystem::path folder_;
};

TEST_F(PackageTest, GoodPackageReturnsExactlyTheModuleBytes) {
  write_package(good());
  auto r = verify();
  ASSERT_TRUE(r) << r.error().text();
  // The returned bytes are exactly the ones written, not a copy altered by the checks.
  EXPECT_EQ(*r, module_);
  EXPECT_EQ(folder_, dir_.path() / "components" / "1.4.2");
}

TEST_F(PackageTest, MissingFilesAreNotInstalled) {
  // Nothing at all: the normal state before the first installation.
  auto r = verify();
  // An empty folder is refused, and the error kind is NotInstalled, not Unreadable.
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<VoiceComponentError::NotInstalled>());
  EXPECT_EQ(r.error().text(), "追加ファイルが置かれていません（" + manifest_path() + "）");

  // The module without its manifest still reports the manifest.
  write_module(module_);
  // With only the module present, the manifest is what gets reported, so the manifest is looked
  // for before the module.
  EXPECT_EQ(failure(), "追加ファイルが置かれていません（" + manifest_path() + "）");

  // The manifest without its module reports the module.
  std::filesystem::remove(folder_ / "zyr-voice.wasm");
  write_manifest(manifest_json(good()));
  r = verify();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<VoiceComponentError::NotInstalled>());
  EXPECT_EQ(r.error().text(), "追加ファイルが置かれていません（" + module_path() + "）");
}

TEST_F(PackageTest, UnreadableFilesNameThePathAndTheError) {
  write_module(module_);
  // A directory named like the manifest exists but is not a regular file, which gives the
  // file-type refusal.
  std::filesystem::create_directories(folder_ / "manifest.json");
  EXPECT_EQ(failure(), "追加ファイルを読めません: " + manifest_path() + ": 通常のファイルではない");

  std::filesystem::remove(folder_ / "manifest.json");
  // An invalid UTF-8 byte inside the manifest is reported as a reading failure with the decoder's
  // text, before any JSON parsing.
  write_manifest("{\"version\": \"1.4.2\xff\"}");
  EXPECT_EQ(failure(), "追加ファイルを読めません: " + manifest_path() + ": stream did not contain valid UTF-8");

  // A folder where the module should be, even with the size its metadata gives.
  std::filesystem::remove(folder_ / "zyr-voice.wasm");
  std::filesystem::create_directories(folder_ / "zyr-voice.wasm");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "zyr-voice.wasm").c_str(), &st), 0);
  ManifestFields m = good();
  // Making the manifest's size match the directory's st_size ensures the refusal comes from the
  // file type, not from the size comparison.
  m.size = std::uint64_t(st.st_size);
  write_manifest(manifest_json(m));
  EXPECT_EQ(failure(), "追加ファイルを読めません: " + module_path() + ": 通常のファイルではない");
}

// Pipes and devices in place of the package files end at once: their metadata (a size of 0)
// says nothing about what reading them would give, so they are not read at all.
TEST_F(PackageTest, PipesAndDevicesAreRefusedAtOnce) {
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> makers = {
      {"named pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [what, make] : makers) {
    SCOPED_TRACE(what);
    // Each maker leaves a pipe or link behind, so the folder is rebuilt from scratch for every
    // iteration.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    write_module(module_);
    make(folder_ / "manifest.json");
    EXPECT_EQ(failure(), "追加ファイルを読めません: " + manifest_path() + ": 通常のファイルではない");

    std::filesystem::remove(folder_ / "manifest.json");
    std::filesystem::remove(folder_ / "zyr-voice.wasm");
    make(folder_ / "zyr-voice.wasm");
    ManifestFields m = good();
    // Size 0 matches what the metadata of a pipe or device reports, so only the file-type check
    // can refuse it.
    m.size = 0;
    write_manifest(manifest_json(m));
    EXPECT_EQ(failure(), "追加ファイルを読めません: " + module_path() + ": 通常のファイルではない");
  }
}

TEST_F(PackageTest, AManifestOverItsLimitIsNotReadOn) {
  write_module(module_);
  std::string text = manifest_json(good());
  // Padding with trailing spaces keeps the JSON valid, so a file of exactly MAX_MANIFEST_SIZE
  // bytes must be accepted; one byte more is refused with the limit, 1048576, in the text.
  write_manifest(text + std::string(MAX_MANIFEST_SIZE - text.size(), ' '));  // exactly the limit
  ASSERT_TRUE(verify()) << failure();
  write_manifest(text + std::string(MAX_MANIFEST_SIZE - text.size() + 1, ' '));
  EXPECT_EQ(failure(), "追加ファイルを読めません: " + manifest_path() + ": 大きすぎる（1048576 バイトを超えている）");
}

TEST(ComponentFileError, OnlyAMissingFileIsNotInstalled) {
  const std::filesystem::path p = "/data/components/1.0/manifest.json";
  // Only "no such file" maps to NotInstalled; any other error code, such as EACCES here, becomes
  // Unreadable with the system message and its os error number.
  auto missing = component_file_error(p, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(missing.is<VoiceComponentError::NotInstalled>());
  auto denied = component_file_error(p, std::error_code(EACCES, std::system_category()));
  ASSERT_TRUE(denied.is<VoiceComponentError::Unreadable>());
  EXPECT_EQ(denied.text(), "追加ファイルを読めません: /data/components/1.0/manifest.json: Permission denied (os error 13)");
}

struct ManifestCase {
  const char* name;
  std::function<std::string(const ManifestFields&)> text;  // the manifest, from a good one
  std::string expected;                                     // the whole failure text, or "" when accepted
};

// Replaces only the first occurrence; it throws when the text is absent, so a case never silently
// checks an unchanged manifest.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(from) + " in " + s);
  return s.replace(at, from.size(), to);
}

// Each case first rewrites a whole good package, then replaces only the manifest with that case's
// text.
TEST_F(PackageTest, ManifestFaults) {
  const std::string bad = "追加ファイルのマニフェストを読めません: ";
  const std::vector<ManifestCase> cases = {
      {"extra key", [](const ManifestFields& m) { return replace(manifest_json(m), "{", "{\"notes\": [1, {}],"); }, ""},
      {"array form",
       [](const ManifestFields& m) {
         // The six fields in positional order are accepted as an array just like the object form;
         // three elements are refused by count.
         return "[\"" + m.version + "\", 1, \"zyr-voice.wasm\", " + std::to_string(m.size) + ", \"" + m.sha256 +
                "\", \"" + m.signature + "\"]";
       },
       ""},
      {"short array", [](const ManifestFields&) { return std::string("[\"1.4.2\", 1, \"zyr-voice.wasm\"]"); },
       bad + "invalid length 3, expected struct Manifest with 6 elements"},
      {"not an object", [](const ManifestFields&) { return std::string("\"manifest\""); },
       bad + "invalid type: string \"manifest\", expected struct Manifest"},
      {"missing version and signature",
       [](const ManifestFields& m) {
         // Both version and signature are missing, but only the first missing field, version, is
         // reported.
         return "{\"abi_version\": 1, \"file\": \"zyr-voice.wasm\", \"size\": " + std::to_string(m.size) +
                ", \"sha256\": \"" + m.sha256 + "\"}";
       },
       bad + "missing field `version`"},
      {"size with a fraction",
       [](const ManifestFields& m) { return replace(manifest_json(m), "\"size\": 3000", "\"size\": 3000.0"); },
       bad + "invalid type: floating point `3000.0`, expected u64"},
      {"size as a string",
       [](const ManifestFields& m) { return replace(manifest_json(m), "\"size\": 3000", "\"size\": \"3000\""); },
       bad + "invalid type: string \"3000\", expected u64"},
      {"negative abi_version",
       [](const ManifestFields& m) { return replace(manifest_json(m), "\"abi_version\": 1", "\"abi_version\": -1"); },
       bad + "invalid value: integer `-1`, expected u32"},
      {"null signature",
       [](const ManifestFields& m) { return replace(manifest_json(m), "\"" + m.signature + "\"", "null"); },
       bad + "invalid type: null, expected a string"},
      {"byte-order mark", [](const ManifestFields& m) { return "\xEF\xBB\xBF" + manifest_json(m); },
       bad + "expected value at line 1 column 1"},
      {"file in another letter case",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         // The file name is compared case-sensitively, so a different letter case is refused.
         f.file = "Zyr-voice.wasm";
         return manifest_json(f);
       },
       bad + "file が zyr-voice.wasm ではありません（Zyr-voice.wasm）"},
      {"version in another letter case",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         // The version must match the engine's exactly; a suffix, or the "v" prefix below, gives
         // the version-mismatch text naming both values.
         f.version = "1.4.2-RC";
         return manifest_json(f);
       },
       "追加ファイルの版が違います（ファイル 1.4.2-RC、本体 1.4.2）"},
      {"version with a prefix letter",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         f.version = "v1.4.2";
         return manifest_json(f);
       },
       "追加ファイルの版が違います（ファイル v1.4.2、本体 1.4.2）"},
      {"other guest ABI",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         // Any abi_version other than the engine's 1 is refused with both numbers in the text.
         f.abi_version = 2;
         return manifest_json(f);
       },
       "追加ファイルの ABI が違います（ファイル 2、本体 1）"},
      {"size differs",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         // One byte short of the real size of 3000 is enough for the size-mismatch text.
         f.size = 2999;
         return manifest_json(f);
       },
       "追加ファイルの大きさがマニフェストと違います（マニフェスト 2999、ファイル 3000 バイト）"},
      {"digest in upper case",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         // An upper-case digest is accepted, so hex digits are compared without regard to case.
         for (auto& c : f.sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
         return manifest_json(f);
       },
       ""},
      {"digest with white space around",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         // Surrounding white space, including U+3000 and CR LF, is trimmed before the digest is
         // compared.
         f.sha256 = "\u3000 " + f.sha256 + "\r\n";
         return manifest_json(f);
       },
       ""},
      {"digest of 63 digits",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         // A digest of the wrong length gives the same mismatch text as one with wrong digits, not
         // a parse error.
         f.sha256.pop_back();
         return manifest_json(f);
       },
       "追加ファイルの sha256 がマニフェストと違います"},
      {"digest of 65 digits",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         f.sha256 += "0";
         return manifest_json(f);
       },
       "追加ファイルの sha256 がマニフェストと違います"},
      {"digest of other bytes",
       [](const ManifestFields& m) {
         ManifestFields f = m;
         // Position 10 is set to '1' if it was '0' and to '0' otherwise, so that digit always
         // changes.
         f.sha256[10] = f.sha256[10] == '0' ? '1' : '0';
         return manifest_json(f);
       },
       "追加ファイルの sha256 がマニフェストと違います"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_package(good());
    write_manifest(c.text(good()));
    auto r = verify();
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.expected);
    }
  }
}

TEST_F(PackageTest, SyntaxFaultsCarryTheirPosition) {
  write_package(good());
  write_manifest(manifest_json(good()) + "x");
  std::string text = failure();
  EXPECT_TRUE(text.starts_with("追加ファイルのマニフェストを読めません: ")) << text;
  EXPECT_TRUE(text.ends_with(" at line 9 column 1")) << text;

  // A repeated key is refused rather than the last value winning; the error gives the duplicate's
  // line.
  write_manifest(replace(manifest_json(good()), "\"size\": 3000", "\"size\": 3000, \"size\": 3000"));
  text = failure();
  EXPECT_TRUE(text.starts_with("追加ファイルのマニフェストを読めません: duplicate field `size` at line 5 column ")) << text;
}

TEST_F(PackageTest, SizeLimitIsCheckedBeforeReading) {
  // A module of exactly MAX_COMPONENT_SIZE bytes is still accepted.
  auto big = module_bytes(std::size_t(MAX_COMPONENT_SIZE));
  module_ = big;
  write_package(good());
  auto r = verify();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), MAX_COMPONENT_SIZE);

  // One byte more fails with the size text even though the manifest states it.
  big.push_back(0);
  // good() is called again by write_package, so manifest size, digest and signature all describe
  // the larger module.
  module_ = big;
  write_package(good());
  // Manifest and file agree on 16777217, yet the size-mismatch text is given: the limit is
  // enforced with that message, before the file is read.
  EXPECT_EQ(failure(), "追加ファイルの大きさがマニフェストと違います（マニフェスト 16777217、ファイル 16777217 バイト）");
}

// ---- Signatures ----------------------------------------------------------------------------------

TEST_F(PackageTest, SignatureFaults) {
  const std::string bad = "追加ファイルの署名を検証できません: ";
  struct Case {
    const char* name;
    std::function<std::string()> signature;  // the manifest's signature value
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"crlf lines and extra lines",
       [&] {
         SignOptions o;
         o.line_end = "\r\n";
         // CR LF line ends and an extra trailing line in the Minisign text are accepted.
         return base64(signature_text(key_, module_, o) + "extra line\n");
       },
       ""},
      {"last line unterminated",
       [&] {
         std::string t = signature_text(key_, module_);
         // Dropping the final newline still verifies.
         t.pop_back();
         return base64(t);
       },
       ""},
      {"legacy signature of the raw data",
       [&] {
         SignOptions o;
         // "Ed" marks a legacy signature over the raw data; with the right key it is refused as an
         // unexpected algorithm.
         o.algorithm = "Ed";
         return base64(signature_text(key_, module_, o));
       },
       bad + "Unexpected signature algorithm"},
      {"another key, legacy form",
       [&] {
         SignOptions o;
         // With a different key, the key-id comparison comes before the algorithm check and gives
         // its own text.
         o.algorithm = "Ed";
         return base64(signature_text(other_key_, module_, o));
       },
       bad + "The signature was created with a different key than the one provided"},
      {"another key with the same key id",
       [&] {
         // The forged key reuses key_'s id, so the id check passes and only the signature
         // verification itself fails.
         MinisignKey forged = make_key(11, key_.key_id);
         return base64(signature_text(forged, module_));
       },
       bad + "The signature verification failed"},
      {"trusted comment edited",
       [&] {
         SignOptions o;
         // The trusted comment is covered by the global signature, so editing it makes
         // verification fail.
         o.comment_shown = "timestamp:1767225600\tfile:zyr-voice.wasm\tbeta";
         return base64(signature_text(key_, module_, o));
       },
       bad + "The signature verification failed"},
      {"signature of other bytes",
       [&] {
         auto other = module_;
         // Flipping the lowest bit of the first byte changes the signed data, so the signature no
         // longer matches.
         other[0] ^= 1;
         return base64(signature_text(key_, other));
       },
       bad + "The signature verification failed"},
      {"the Minisign text itself",
       [&] { return signature_text(key_, module_); },
       bad + "署名の base64 を読めません（Invalid symbol 32, offset 9.）"},
      {"not UTF-8", [] { return std::string("/w=="); }, bad + "署名が文字として読めません"},
      {"three lines",
       [&] {
         std::string t = signature_text(key_, module_);
         // Cuts the text after the line break that precedes the last line, leaving three lines,
         // which are refused as invalid encoding.
         return base64(t.substr(0, t.rfind('\n', t.size() - 2) + 1));
       },
       bad + "署名を読めません（Invalid encoding in minisign data）"},
      {"no trusted comment prefix",
       [&] { return base64(replace(signature_text(key_, module_), "\ntrusted comment: ", "\ntrusted comment:")); },
       bad + "署名を読めません（Invalid encoding in minisign data）"},
      {"unknown algorithm",
       [&] {
         SignOptions o;
         o.algorithm = "EX";
         return base64(signature_text(key_, module_, o));
       },
       bad + "署名を読めません（This signature algorithm is not supported by this implementation）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestFields m = good();
    m.signature = c.signature();
    write_package(m);
    auto r = verify();
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      // Every refused signature is of kind BadSignature, whatever the stage at which it failed.
      EXPECT_TRUE(r.error().is<VoiceComponentError::BadSignature>());
      EXPECT_EQ(r.error().text(), c.expected);
    }
  }
}

TEST_F(PackageTest, PublicKeyFaults) {
  write_package(good());
  const std::string bad = "追加ファイルの署名を検証できません: ";
  // Passes the key text straight to verify_component, bypassing public_key_config.
  const auto with_key = [&](std::string_view key) {
    auto r = verify_component(folder_, kVersion, key);
    return r ? std::string("(accepted)") : r.error().text();
  };
  // White space around the key, including U+3000 and a newline, is trimmed.
  EXPECT_EQ(with_key(" \u3000" + public_key_config(key_) + "\n"), "(accepted)");
  EXPECT_EQ(with_key(""), bad + "公開鍵を読めません（Invalid encoding in minisign data）");
  // The public key's plain Minisign text is not base64 and is refused at its first invalid symbol.
  EXPECT_EQ(with_key(public_key_text(key_)), bad + "公開鍵の base64 を読めません（Invalid symbol 32, offset 9.）");
  EXPECT_EQ(with_key(base64("one line only")), bad + "公開鍵を読めません（Invalid encoding in minisign data）");
  // A key whose algorithm tag is not supported is refused while parsing the key.
  EXPECT_EQ(with_key(base64(public_key_text(key_, "Xd"))),
            bad + "公開鍵を読めません（This signature algorithm is not supported by this implementation）");
  EXPECT_EQ(with_key("/w=="), bad + "公開鍵が文字として読めません");
  // Another key with a valid form is refused at the key-id comparison.
  EXPECT_EQ(with_key(public_key_config(other_key_)),
            bad + "The signature was created with a different key than the one provided");
}

// The label passed as the first argument starts every error text; padding is required, white space
// is trimmed only at both ends, and the URL-safe alphabet is refused.
TEST(DecodeBase64Text, StrictStandardBase64) {
  struct Case {
    std::string_view text;
    std::string expected;  // the text, or the failure
  };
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
    // Successes and failures are both compared as text, so one list holds both.
    EXPECT_EQ(r ? *r : r.error(), c.expected);
  }
}

// verify_signature checks the given bytes directly, without reading any file.
TEST(VerifySignature, ChecksTheGivenBytes) {
  const MinisignKey key = make_key(3, {8, 7, 6, 5, 4, 3, 2, 1});
  const std::vector<std::uint8_t> data = {1, 2, 3};
  const std::string sig = base64(signature_text(key, data));
  EXPECT_TRUE(verify_signature(public_key_config(key), data, sig));
  const std::vector<std::uint8_t> other = {1, 2, 4};
  auto r = verify_signature(public_key_config(key), other, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The signature verification failed");
  // The empty module signs and verifies like any other.
  EXPECT_TRUE(verify_signature(public_key_config(key), {}, base64(signature_text(key, {}))));
}

}  // namespace
}  // namespace zyr::engine
