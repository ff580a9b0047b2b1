#pragma once
// The voice component package on disk (manifest.json and zyr-voice.wasm in the folder of
// one application version) and its verification before every use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zyr-engine/voice/component_error.hpp"

namespace zyr::engine {

// Revision of the guest interface this host speaks.
inline constexpr std::uint32_t COMPONENT_ABI_VERSION = 1;
// Largest module accepted, in bytes.
inline constexpr std::uint64_t MAX_COMPONENT_SIZE = 16777216;
// Largest manifest read, in bytes (a real one is well under a kilobyte).
inline constexpr std::uint64_t MAX_MANIFEST_SIZE = 1048576;
inline constexpr std::string_view COMPONENT_MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view COMPONENT_MODULE_FILE = "zyr-voice.wasm";

// What manifest.json says about the module beside it.
struct Manifest {
  std::string version;  // the application version the module was built for
  std::uint32_t abi_version = 0;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;     // hexadecimal, either letter case
  std::string signature;  // Base64 of a Minisign signature text
};

// Reads the manifest text: one object (or the array of the six values in key order), every
// key required, a repeated key refused, other keys ignored. The failure is the JSON reader's
// message.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The component folder of application version `version`: components/<version> inside the
// per-user data folder.
std::filesystem::path component_folder(const std::filesystem::path& data_dir, std::string_view version);

// A file error on `path`: NotInstalled when the file does not exist, otherwise Unreadable
// with "{path}: {error}".
VoiceComponentError component_file_error(const std::filesystem::path& path, std::error_code error);

// Checks the package in `folder` against the application version and the release-signing
// public key and returns exactly the module bytes that passed. Reads files only.
std::expected<std::vector<std::uint8_t>, VoiceComponentError> verify_component(const std::filesystem::path& folder,
                                                                               std::string_view version,
                                                                               std::string_view public_key);

}  // namespace zyr::engine
