/*
 * Keeps the update channel choice and reads the updater plug-in configuration.
 * read_update_settings falls back to beta false on any problem: a missing, oversized or non-UTF-8
 * file, a non-object, a non-boolean beta, or more than one top-level beta key. The BetaKeys SAX
 * pass counts those keys because the parsed value keeps just one. write_update_settings replaces
 * the file whole with one of two fixed texts. updater_endpoints_configured, updates_possible and
 * first_endpoint read the plug-in JSON through endpoints_of, and manifest_url derives the beta
 * manifest address.
 */
#include "app/update/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/atomic.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/regular.hpp"
#include "platform/http/url.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/utf8.hpp"
#include "zyr-app-core/state.hpp"

namespace zyr::app::update {

namespace stdfs = std::filesystem;
namespace fs = ::zyr::fs;

namespace {

// Larger files than this are no settings of ours.
constexpr std::uint64_t kMaxSettingsBytes = 64 * 1024;

// Counts the members named "beta" of the outermost object (the value tree keeps only one).
class BetaKeys final : public nlohmann::json_sax<json::Value> {
 public:
  // Number of beta keys met at depth 1, read after sax_parse returns.
  std::size_t count = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Objects and arrays both raise the depth, so depth 1 is the outermost object. In
  // {"beta":true,"x":{"beta":false}} only the first key counts, while {"beta":true,"beta":false}
  // gives 2.
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && k == "beta") ++count;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false stops the parse, so sax_parse reports failure for malformed text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
};

}  // namespace

std::string save_failure_text(std::string_view error) { return fmt::format("更新の設定を保存できません: {}", error); }

std::string file_error_text(const std::error_code& error) { return fs::os_error_text(error); }

json::Read<UpdateMode> read_update_mode(const json::Value& value) {
  // read_enum gives the index into this list: 0 maps to Normal and 1 to Stable.
  static constexpr std::array<std::string_view, 2> kModes = {"normal", "stable"};
  auto r = json::read_enum(value, kModes);
  if (!r) return std::unexpected(std::move(r.error()));
  return *r == 0 ? UpdateMode::Normal : UpdateMode::Stable;
}

UpdateSettings read_update_settings(const stdfs::path& path) {
  auto text = fs::read_regular_file(path, kMaxSettingsBytes);
  // A read error, including a file over 64 KiB, or bad UTF-8 reads as the defaults.
  if (!text || !json::is_valid_utf8(*text)) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return {};
  auto beta = value->find("beta");
  if (beta == value->end()) return {};
  if (!beta->is_boolean()) return {};
  BetaKeys keys;
  // This is a second pass over the same text, needed because the parsed value would hide a
  // repeated top-level beta.
  if (!json::Value::sax_parse(*text, &keys) || keys.count != 1) return {};
  return UpdateSettings{beta->get<bool>()};
}

std::expected<void, std::error_code> write_update_settings(const stdfs::path& path, bool beta) {
  if (path.has_parent_path()) {
    if (auto ec = app_core::state::create_private_dirs(path.parent_path())) return std::unexpected(ec);
  }
  // Only two contents are possible, so no serializer is needed.
  const std::string_view text = beta ? R"({"beta":true})" : R"({"beta":false})";
  // A temporary file of the save's own: the window's write and an install's write may overlap.
  if (auto written = fs::write_atomic(path, text); !written) return std::unexpected(written.error().code);
  return {};
}

std::optional<std::string> manifest_url(std::string_view address) {
  auto url = http::parse_url(address);
  // Needs a special scheme and at least one path segment. A last segment latest.json is then
  // swapped for beta.json.
  if (!url || !url->special || url->path.empty()) return std::nullopt;
  if (url->path.back() != "latest.json") return std::nullopt;
  url->path.back() = "beta.json";
  return url->serialize(true);
}

namespace {

// Returns a pointer into plugins, valid only while that value lives. It is null unless
// plugins.updater.endpoints is a non-empty array.
const json::Value* endpoints_of(const json::Value& plugins) {
  if (!plugins.is_object()) return nullptr;
  auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->is_object()) return nullptr;
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty()) return nullptr;
  return &*endpoints;
}

}  // namespace

bool updater_endpoints_configured(const json::Value& plugins) { return endpoints_of(plugins) != nullptr; }

bool updates_possible(const json::Value& plugins) {
  if (!updater_endpoints_configured(plugins)) return false;
  // at cannot throw here, because endpoints_of has already found updater as an object.
  const json::Value& updater = plugins.at("updater");  // there, as the endpoints are
  auto key = updater.find("pubkey");
  // An empty pubkey string counts as no key.
  return key != updater.end() && key->is_string() && !key->get_ref<const std::string&>().empty();
}

std::optional<std::string> first_endpoint(const json::Value& plugins) {
  const json::Value* endpoints = endpoints_of(plugins);
  // Only the first element is checked. Index 0 exists because endpoints_of refuses an empty array.
  if (!endpoints || !(*endpoints)[0].is_string()) return std::nullopt;
  const auto& text = (*endpoints)[0].get_ref<const std::string&>();
  if (!http::parse_url(text)) return std::nullopt;
  return text;
}

}  // namespace zyr::app::update
