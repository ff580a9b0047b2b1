#pragma once
// The error of everything that loads the voice component (verification, installation,
// compilation, instantiation); its text becomes the component's failed status.

#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zyr::engine {

class VoiceComponentError {
 public:
  // A package file does not exist.
  struct NotInstalled {
    std::filesystem::path path;
  };
  // Any other file error.
  struct Unreadable {
    std::string text;
  };
  // The manifest is not a readable manifest, or names another file.
  struct BadManifest {
    std::string text;
  };
  struct VersionMismatch {
    std::string file;
    std::string app;
  };
  struct AbiMismatch {
    std::uint32_t file;
    std::uint32_t app;
  };
  struct SizeMismatch {
    std::uint64_t manifest;
    std::uint64_t file;
  };
  struct DigestMismatch {};
  struct BadSignature {
    std::string text;
  };
  // The runtime refused the module or its first instance.
  struct LoadFailed {
    std::string text;
  };

  using Case = std::variant<NotInstalled, Unreadable, BadManifest, VersionMismatch, AbiMismatch, SizeMismatch,
                            DigestMismatch, BadSignature, LoadFailed>;

  template <class C>
    requires std::is_constructible_v<Case, C&&>
  VoiceComponentError(C&& c) : case_(std::forward<C>(c)) {}

  const Case& value() const { return case_; }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(case_);
  }
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&case_);
  }

  // The text the user sees, e.g. "追加ファイルを読み込めません: {}".
  std::string text() const;

 private:
  Case case_;
};

}  // namespace zyr::engine
