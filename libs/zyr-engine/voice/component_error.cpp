// The voice component's error texts.

#include "zyr-engine/voice/component_error.hpp"

#include <fmt/format.h>

namespace zyr::engine {

// text() visits case_ with a local function object that has one overload per alternative of Case.
// std::visit needs every alternative handled, so a new case added to the variant without an
// overload here fails to compile.
std::string VoiceComponentError::text() const {
  struct Text {
    std::string operator()(const NotInstalled& e) const {
      return fmt::format("追加ファイルが置かれていません（{}）", e.path.string());
    }
    std::string operator()(const Unreadable& e) const { return fmt::format("追加ファイルを読めません: {}", e.text); }
    std::string operator()(const BadManifest& e) const {
      return fmt::format("追加ファイルのマニフェストを読めません: {}", e.text);
    }
    std::string operator()(const VersionMismatch& e) const {
      return fmt::format("追加ファイルの版が違います（ファイル {}、本体 {}）", e.file, e.app);
    }
    std::string operator()(const AbiMismatch& e) const {
      return fmt::format("追加ファイルの ABI が違います（ファイル {}、本体 {}）", e.file, e.app);
    }
    std::string operator()(const SizeMismatch& e) const {
      return fmt::format("追加ファイルの大きさがマニフェストと違います（マニフェスト {}、ファイル {} バイト）", e.manifest,
                         e.file);
    }
    // DigestMismatch carries no data, so its text is fixed. SizeMismatch above puts the manifest's
    // figure first and the file's byte count second.
    std::string operator()(const DigestMismatch&) const { return "追加ファイルの sha256 がマニフェストと違います"; }
    std::string operator()(const BadSignature& e) const {
      return fmt::format("追加ファイルの署名を検証できません: {}", e.text);
    }
    std::string operator()(const LoadFailed& e) const { return fmt::format("追加ファイルを読み込めません: {}", e.text); }
  };
  return std::visit(Text{}, case_);
}

}  // namespace zyr::engine
