// Reading and verifying the voice component package: manifest, size, digest and signature.

#include "zyr-engine/voice/package.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/fs/error.hpp"
#include "platform/fs/regular.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/read.hpp"
#include "platform/json/utf8.hpp"
#include "platform/minisign/minisign.hpp"

namespace zyr::engine {
namespace {

// A package file that could not be read: missing (NotInstalled), or why not (Unreadable).
VoiceComponentError file_failure(const std::filesystem::path& path, const fs::FileError& error) {
  if (error.kind == fs::FileError::Kind::os) return component_file_error(path, error.code());
  return VoiceComponentError::Unreadable{fmt::format("{}: {}", path.string(), error.text())};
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
  return VoiceComponentError::Unreadable{fmt::format("{}: {}", path.string(), fs::os_error_text(error))};
}

std::expected<std::vector<std::uint8_t>, VoiceComponentError> verify_component(const std::filesystem::path& folder,
                                                                               std::string_view version,
                                                                               std::string_view public_key) {
  using E = VoiceComponentError;
  const auto manifest_path = folder / COMPONENT_MANIFEST_FILE;
  // Only a regular file, and only so much of it: a pipe or a device in its place must neither
  // block nor be read without end.
  auto manifest_bytes = fs::read_regular_file(manifest_path, MAX_MANIFEST_SIZE);
  if (!manifest_bytes) return std::unexpected(file_failure(manifest_path, manifest_bytes.error()));
  const std::string_view manifest_text(*manifest_bytes);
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
  // The size comes from the open file itself, which must be a regular one: the metadata of a
  // pipe or a device says nothing about what reading it would give.
  auto module_file = fs::open_regular(module_path);
  if (!module_file) return std::unexpected(file_failure(module_path, module_file.error()));
  struct stat st {};
  if (::fstat(module_file->fd(), &st) != 0) {
    return std::unexpected(component_file_error(module_path, {errno, std::system_category()}));
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // An oversized module is refused on its metadata alone and never read.
  if (length > MAX_COMPONENT_SIZE || length != manifest->size) {
    return std::unexpected(E::SizeMismatch{manifest->size, length});
  }
  // At most one byte past the checked size: a file that grew meanwhile is refused, not read on.
  auto read = fs::read_to_end(*module_file, length);
  if (!read) {
    if (read.error().kind == fs::FileError::Kind::too_large) return std::unexpected(E::SizeMismatch{length, length + 1});
    return std::unexpected(file_failure(module_path, read.error()));
  }
  if (read->size() != length) return std::unexpected(E::SizeMismatch{length, read->size()});
  std::vector<std::uint8_t> bytes(read->begin(), read->end());

  const std::string digest = sha256_hex(bytes);
  if (!equal_ignoring_ascii_case(digest, minisign::trim_unicode_space(manifest->sha256))) {
    return std::unexpected(E::DigestMismatch{});
  }

  if (auto ok = minisign::verify_signature(public_key, bytes, manifest->signature); !ok) {
    return std::unexpected(E::BadSignature{std::move(ok.error())});
  }
  return bytes;
}

}  // namespace zyr::engine
