/*
 * Loads, writes and changes web.json and the console login. WebSettings::load parses strictly:
 * duplicate keys are refused, and any present field of the wrong type discards the whole file in
 * favour of the defaults. write_web_settings writes the same fields back in a fixed order, and
 * save replaces the file atomically. AuthChange::deserialize reads the set-or-clear change of the
 * login, and normalize_host_list cleans the host argument. resolve_auth_change turns a change into
 * the stored login, hashing a new password with Argon2id through libsodium on a blocking thread.
 */
#include "app/web/settings.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/atomic.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/regular.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "zyr-app-core/state.hpp"
#include "zyr-web/auth.hpp"
#include "zyr-web/hosts.hpp"

namespace zyr::app::web {

namespace stdfs = std::filesystem;
namespace fs = ::zyr::fs;

namespace {

// Larger files than this are no settings of ours.
constexpr std::uint64_t kMaxSettingsBytes = 64 * 1024;

// Argon2id cost of a console password: 19456 KiB, two passes (one lane is libsodium's only).
constexpr unsigned long long kHashPasses = 2;
// 19456 × 1024 = 19,922,944 bytes.
constexpr std::size_t kHashMemoryBytes = std::size_t(19456) * 1024;

// Every save error gets this prefix in front of the operating system's or writer's message.
std::string save_failure(std::string_view why) { return fmt::format("web console の設定を保存できません: {}", why); }

// Absent fields keep their defaults, while a present field that cannot be read rejects the whole
// object.
std::optional<WebSettings> read_settings(const json::Value& root) {
  if (!root.is_object()) return std::nullopt;
  WebSettings s;
  if (auto it = root.find("enabled"); it != root.end()) {
    auto v = json::read_bool(*it);
    if (!v) return std::nullopt;
    s.enabled = *v;
  }
  if (auto it = root.find("port"); it != root.end()) {
    auto v = json::read_u16(*it);
    if (!v) return std::nullopt;
    s.port = *v;
  }
  if (auto it = root.find("hosts"); it != root.end()) {
    auto v = json::read_string_list(*it);
    if (!v) return std::nullopt;
    s.hosts = std::move(*v);
  }
  // An auth of null counts as no login; otherwise both user and password_hash must be present as
  // strings.
  if (auto it = root.find("auth"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto user = it->find("user");
    auto hash = it->find("password_hash");
    if (user == it->end() || hash == it->end()) return std::nullopt;
    auto u = json::read_string(*user);
    auto h = json::read_string(*hash);
    if (!u || !h) return std::nullopt;
    s.auth = WebAuth{std::move(*u), std::move(*h)};
  }
  return s;
}

}  // namespace

WebSettings WebSettings::load(const stdfs::path& path) {
  auto text = fs::read_regular_file(path, kMaxSettingsBytes);
  // A missing, unreadable, oversized (over 64 KiB) or non-UTF-8 file reads as the defaults.
  if (!text || !json::is_valid_utf8(*text)) return {};
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::refuse;
  auto value = json::parse(*text, options);
  if (!value) return {};
  return read_settings(*value).value_or(WebSettings{});
}

// Writes enabled, port and hosts, plus auth only when a login exists, in the form read_settings
// reads back.
std::string write_web_settings(const WebSettings& s) {
  json::Writer w;
  w.begin_object();
  w.key("enabled");
  w.boolean(s.enabled);
  w.key("port");
  w.u64(s.port);
  w.key("hosts");
  w.begin_array();
  for (const auto& h : s.hosts) w.string(h);
  w.end_array();
  if (s.auth) {
    w.key("auth");
    w.begin_object();
    w.key("user");
    w.string(s.auth->user);
    w.key("password_hash");
    w.string(s.auth->password_hash);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

std::expected<void, std::string> WebSettings::save(const stdfs::path& path, const WebSettings& settings) {
  if (path.has_parent_path()) {
    // The folders above the file are created, for the owner only, before the write.
    if (auto ec = app_core::state::create_private_dirs(path.parent_path()))
      return std::unexpected(save_failure(fs::os_error_text(ec.value())));
  }
  // A temporary file of the save's own, as every settings file of the program.
  if (auto written = fs::write_atomic(path, write_web_settings(settings)); !written) {
    return std::unexpected(save_failure(written.error().message));
  }
  return {};
}

json::Read<AuthChange> AuthChange::deserialize(const json::Value& v) {
  // For example, {"type":"clear"} gives Clear and {"type":"set","user":"u","password":"p"} gives
  // Set; other members are not read.
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "internally tagged enum AuthChange"));
  auto tag = v.find("type");
  if (tag == v.end()) return std::unexpected(json::missing_field("type"));
  static constexpr std::array<std::string_view, 2> kTags = {"set", "clear"};
  auto which = json::read_variant_tag(*tag, kTags);
  if (!which) return std::unexpected(std::move(which.error()));
  // Clear needs no other member; user and password are looked at only for set.
  if (*which == 1) return AuthChange{Clear{}};
  Set set;
  auto user = v.find("user");
  if (user == v.end()) return std::unexpected(json::missing_field("user"));
  auto u = json::read_string(*user);
  if (!u) return std::unexpected(std::move(u.error()));
  auto password = v.find("password");
  if (password == v.end()) return std::unexpected(json::missing_field("password"));
  auto p = json::read_string(*password);
  if (!p) return std::unexpected(std::move(p.error()));
  set.user = std::move(*u);
  set.password = std::move(*p);
  return AuthChange{std::move(set)};
}

std::expected<std::vector<std::string>, std::string> normalize_host_list(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& entry : hosts) {
    // Blank entries are skipped. When two entries normalize to the same host, only the first is
    // kept, in input order.
    const std::string_view trimmed = zyr::web::trim_host_space(entry);
    if (trimmed.empty()) continue;
    auto host = zyr::web::normalize_host(trimmed);
    if (!host) return std::unexpected(host.error());
    if (std::find(out.begin(), out.end(), *host) == out.end()) out.push_back(std::move(*host));
  }
  // A list left empty after skipping blanks is refused.
  if (out.empty()) return std::unexpected(std::string("待ち受けるホストを 1 つ以上指定してください"));
  return out;
}

std::string hash_console_password(const std::string& password) {
  // sodium_init returns 0 or 1 when ready and a negative value on failure.
  if (sodium_init() < 0) throw std::runtime_error("argon2 のハッシュを作れません");
  std::array<char, crypto_pwhash_STRBYTES> out{};
  // crypto_pwhash_str_alg draws its 16-byte salt from the system's random source.
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), kHashPasses, kHashMemoryBytes,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("argon2 のハッシュを作れません");
  }
  // The buffer is zero-filled and the hash string is NUL-terminated, so the copy stops at its end.
  return std::string(out.data());
}

boost::asio::awaitable<std::expected<std::optional<WebAuth>, std::string>> resolve_auth_change(
    runtime::Runtime& rt, std::optional<WebAuth> current, std::optional<AuthChange> change) {
  using Result = std::expected<std::optional<WebAuth>, std::string>;
  // No change keeps the current login, and clear removes it.
  if (!change) co_return Result(std::move(current));
  if (std::holds_alternative<AuthChange::Clear>(change->change)) co_return Result(std::nullopt);
  auto set = std::get<AuthChange::Set>(std::move(change->change));
  auto job = [password = set.password] { return hash_console_password(password); };
  // The hash uses about 19 MB and two passes, so it runs on the blocking pool rather than on the
  // coroutine's thread.
  auto hashing = rt.spawn_blocking(std::move(job), boost::asio::use_awaitable);
  auto hashed = co_await std::move(hashing);
  if (!hashed) co_return std::unexpected(fmt::format("パスワードをハッシュにできません: {}", hashed.error().describe()));
  // The user and the new hash are checked together before the login is accepted.
  if (auto checked = zyr::web::Credentials::create(set.user, *hashed); !checked) co_return std::unexpected(checked.error());
  // An empty password is refused with its own message.
  if (set.password.empty()) co_return std::unexpected(std::string("パスワードが空です"));
  co_return Result(WebAuth{std::move(set.user), std::move(*hashed)});
}

}  // namespace zyr::app::web
