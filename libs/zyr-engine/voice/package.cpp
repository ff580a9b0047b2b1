#include "zyr-engine/voice/package.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "platform/json/utf8.hpp"
#include "zyr-engine/voice/signature.hpp"

namespace zyr::engine {
namespace {

// The platform's text for a failed file operation: "{description} (os error {code})".
std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    char buf[256];
    const char* text = strerror_r(ec.value(), buf, sizeof buf);  // GNU form: returns the text
    return fmt::format("{} (os error {})", text, ec.value());
  }
  return ec.message();
}

std::error_code last_error() { return {errno, std::system_category()}; }

// The whole file, read until its end.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(const std::filesystem::path& path,
                                                                   std::size_t size_hint) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::vector<std::uint8_t> out;
  out.reserve(size_hint);
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::refuse;
  auto value = json::parse(text, options);
  if (!value) return std::unexpected(value.error().message());
  Manifest m;
  const json::Field fields[] = {
      json::field("version", json::Presence::required, m.version, json::read_string),
      json::field("abi_version", json::Presence::required, m.abi_version, json::read_u32),
      json::field("file", json::Presence::required, m.file, json::read_string),
      json::field("size", json::Presence::required, m.size, json::read_u64),
      json::field("sha256", json::Presence::required, m.sha256, json::read_string),
      json::field("signature", json::Presence::required, m.signature, json::read_string),
  };
  if (auto st = json::read_record(*value, "Manifest", fields); !st) return std::unexpected(std::move(st.error()));
  return m;
}

std::filesystem::path component_folder(const std::filesystem::path& data_dir, std::string_view version) {
  return data_dir / "components" / std::filesystem::path(std::string(version));
}

VoiceComponentError component_file_error(const std::filesystem::path& path, std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return VoiceComponentError::NotInstalled{path};
  return VoiceComponentError::Unreadable{fmt::format("{}: {}", path.string(), os_error_text(error))};
}

std::expected<std::vector<std::uint8_t>, VoiceComponentError> verify_component(const std::filesystem::path& folder,
                                                                               std::string_view version,
                                                                               std::string_view public_key) {
  using E = VoiceComponentError;
  const auto manifest_path = folder / COMPONENT_MANIFEST_FILE;
  auto manifest_bytes = read_all(manifest_path, 4096);
  if (!manifest_bytes) return std::unexpected(component_file_error(manifest_path, manifest_bytes.error()));
  const std::string_view manifest_text(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size());
  if (!json::is_valid_utf8(manifest_text)) {
    return std::unexpected(E::Unreadable{fmt::format("{}: stream did not contain valid UTF-8", manifest_path.string())});
  }

  auto manifest = parse_manifest(manifest_text);
  if (!manifest) return std::unexpected(E::BadManifest{std::move(manifest.error())});
  if (manifest->file != COMPONENT_MODULE_FILE) {
    return std::unexpected(
        E::BadManifest{fmt::format("file が {} ではありません（{}）", COMPONENT_MODULE_FILE, manifest->file)});
  }
  if (manifest->version != version) return std::unexpected(E::VersionMismatch{manifest->version, std::string(version)});
  if (manifest->abi_version != COMPONENT_ABI_VERSION) {
    return std::unexpected(E::AbiMismatch{manifest->abi_version, COMPONENT_ABI_VERSION});
  }

  const auto module_path = folder / COMPONENT_MODULE_FILE;
  struct stat st {};
  if (::stat(module_path.c_str(), &st) != 0) return std::unexpected(component_file_error(module_path, last_error()));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // An oversized module is refused on its metadata alone and never read.
  if (length > MAX_COMPONENT_SIZE || length != manifest->size) {
    return std::unexpected(E::SizeMismatch{manifest->size, length});
  }
  auto bytes = read_all(module_path, static_cast<std::size_t>(length));
  if (!bytes) return std::unexpected(component_file_error(module_path, bytes.error()));
  if (bytes->size() != length) return std::unexpected(E::SizeMismatch{length, bytes->size()});

  const std::string digest = sha256_hex(*bytes);
  if (!equal_ignoring_ascii_case(digest, trim_unicode_space(manifest->sha256))) return std::unexpected(E::DigestMismatch{});

  if (auto ok = verify_signature(public_key, *bytes, manifest->signature); !ok) {
    return std::unexpected(E::BadSignature{std::move(ok.error())});
  }
  return std::move(*bytes);
}

}  // namespace zyr::engine
