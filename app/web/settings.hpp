#pragma once
// The web console's settings file "web.json" (read leniently, written whole through a
// temporary file) and the two rules that turn a change from the settings screen into new
// settings: the clean-up of the listening hosts and the login change, whose new password is
// hashed with Argon2id.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/fwd.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/pool.hpp"

namespace zyr::app::web {

inline constexpr std::uint16_t kDefaultPort = 35263;
inline constexpr std::uint16_t kLowestPort = 1024;

struct WebAuth {
  std::string user;
  std::string password_hash;  // Argon2id, PHC string form
  bool operator==(const WebAuth&) const = default;
};

struct WebSettings {
  bool enabled = false;
  std::uint16_t port = kDefaultPort;
  std::vector<std::string> hosts{"127.0.0.1", "localhost"};
  std::optional<WebAuth> auth;
  bool operator==(const WebSettings&) const = default;

  // The settings in `path`; a missing, unreadable or malformed file (not JSON, a member given
  // twice, a wrong type, a port beyond 16 bits, a login without user or hash) reads as the
  // defaults. Logs nothing.
  static WebSettings load(const std::filesystem::path& path);
  // Compact JSON through a temporary file of its own (owner only, on the disk) renamed over
  // `path`; the old file stays until the rename. "web console の設定を保存できません: {}".
  static std::expected<void, std::string> save(const std::filesystem::path& path, const WebSettings& settings);
};

// The compact text save() writes.
std::string write_web_settings(const WebSettings& settings);

// The requested login change: replace the login, or remove it.
struct AuthChange {
  struct Set {
    std::string user;
    std::string password;
  };
  struct Clear {};
  std::variant<Set, Clear> change;

  // {"type": "set", "user", "password"} or {"type": "clear"}.
  static json::Read<AuthChange> deserialize(const json::Value& v);
};

// Trimmed, empty entries skipped, each normalised, repeats dropped; the first refusal of a
// host, or "待ち受けるホストを 1 つ以上指定してください" when nothing is left.
std::expected<std::vector<std::string>, std::string> normalize_host_list(const std::vector<std::string>& hosts);

// Argon2id v19, m=19456 KiB, t=2, p=1, a 16-byte random salt, 32-byte hash, as a PHC string.
// Blocking (run it on the blocking pool); throws when no hash can be made.
std::string hash_console_password(const std::string& password);

// The login after `change`: none keeps `current`, "clear" removes it, "set" hashes the new
// password on the blocking pool and checks the user name and hash as the server will.
boost::asio::awaitable<std::expected<std::optional<WebAuth>, std::string>> resolve_auth_change(
    runtime::Runtime& rt, std::optional<WebAuth> current, std::optional<AuthChange> change);

}  // namespace zyr::app::web
