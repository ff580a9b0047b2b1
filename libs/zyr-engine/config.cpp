// Configuration issues: their codes and Japanese texts.

#include "zyr-engine/config.hpp"

#include <fmt/format.h>

#include "platform/text/number.hpp"

namespace zyr::engine {
namespace {

// Merges the lambdas given to std::visit in message into one callable whose call operator is
// overloaded on each issue kind.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// Indexes the table by the active alternative, so a BadPpm issue (index 5) yields "bad_ppm" and a
// SaveFailed issue (index 13) yields "save".
std::string_view ConfigError::code() const {
  // The fourteen codes stand in the variant's declared order; adding, removing or reordering a
  // kind in ConfigError needs the same change here, or codes are mismatched or read past the
  // table's end.
  static constexpr std::string_view kCodes[] = {
      "unknown_preset",      "channel_conflict",     "unknown_channel",   "outside_window",
      "bad_sample_rate",     "bad_ppm",              "bad_rtl_tcp_address", "bad_spy_server_address",
      "bad_tcp_sink_address", "bad_boundary_hour",   "duplicate_radio_id", "bad_output_dir",
      "bad_cu8_path",        "save"};
  return kCodes[value.index()];
}

std::string ConfigError::message() const {
  // Each kind needs a matching lambda, or the visit does not compile, so a new kind must get its
  // text here.
  return std::visit(
      Overloaded{
          [](const UnknownPreset& e) {
            return fmt::format("無線機 {}: プリセットが選ばれていないか、見つからない", e.radio);
          },
          [](const ChannelConflict& e) {
            // The frequency is shown in MHz with six decimals: 145800000 Hz gives "145.800000".
            return fmt::format(
                "プリセット「{}」と「{}」で、波「{}」（{} MHz）の内容が食い違っている（記録が混ざるので同時には使えない）",
                e.preset_a, e.preset_b, e.name, text::fixed(double(e.freq_hz) / 1000000.0, 6));
          },
          [](const UnknownChannel& e) {
            return fmt::format("無線機 {}: チャンネル {} はプリセットに無い", e.radio, e.channel);
          },
          [](const OutsideWindow& e) {
            return fmt::format("無線機 {}: チャンネル {} は受信窓の外（または DC・窓端に近すぎる）", e.radio, e.channel);
          },
          [](const BadSampleRate& e) {
            return fmt::format("無線機 {}: サンプルレート {} は使えない（256k / 1.024M / 1.536M / 2.048M）", e.radio,
                               e.sample_rate);
          },
          [](const BadPpm& e) {
            // The bound 1000 in the text is a literal here, not taken from any checking code.
            return fmt::format("無線機 {}: ppm {} は範囲外（|ppm| ≤ {})", e.radio, text::display(e.ppm), 1000);
          },
          [](const BadRtlTcpAddress& e) {
            return fmt::format(
                "無線機 {}: rtl_tcp の接続先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）", e.radio);
          },
          [](const BadSpyServerAddress& e) {
            return fmt::format(
                "無線機 {}: SpyServer の接続先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）",
                e.radio);
          },
          [](const BadTcpSinkAddress&) {
            // The issue carries no fields, so its text is fixed.
            return std::string("TCP の送り先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）");
          },
          [](const BadBoundaryHour& e) { return fmt::format("日付境界の時刻 {} は 0〜23 で指定する", e.hour); },
          [](const DuplicateRadioId& e) { return fmt::format("無線機 ID {} が重複している", e.radio); },
          [](const BadOutputDir&) {
            return std::string("出力先のフォルダのパスが正しくない（使えない文字を含まない絶対パス）");
          },
          [](const BadCu8Path& e) {
            return fmt::format("無線機 {}: cu8 ファイルのパスが正しくない（使えない文字を含まない絶対パス）", e.radio);
          },
          [](const SaveFailed& e) { return fmt::format("設定の保存に失敗: {}", e.message); },
      },
      value);
}

}  // namespace zyr::engine
