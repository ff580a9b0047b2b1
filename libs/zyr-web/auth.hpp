#pragma once
// HTTP Basic authentication against the console's one login (user name and Argon2 PHC hash).
// Verifications run on the blocking pool, at most two at once; a client that repeats an
// accepted header value passes on one comparison.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/pool.hpp"
#include "platform/runtime/semaphore.hpp"
#include "zyr-web/server.hpp"

namespace zyr::web {

inline constexpr std::string_view kRealm = "Meridane Receiver";

// Highest stored Argon2 parameters accepted: a settings file must not make each login attempt
// allocate gigabytes or run for minutes.
inline constexpr std::uint32_t kMaxArgonMemoryKib = 1024 * 1024;
inline constexpr std::uint32_t kMaxArgonTime = 16;
inline constexpr std::uint32_t kMaxArgonLanes = 16;

// A parsed PHC string: $id[$v=N][$param=value,...][$salt[$hash]].
struct PhcHash {
  std::string id;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::vector<std::uint8_t>> salt;
  std::optional<std::vector<std::uint8_t>> hash;
};
// The description of a failure is the PHC facility's English text ("password hash string
// missing field", "invalid Base64 encoding", ...).
std::expected<PhcHash, std::string> parse_phc(std::string_view text);

class Credentials {
  struct Token {
    explicit Token() = default;
  };

 public:
  // "ユーザー名が空です", "ユーザー名に「:」は使えません" or "パスワードのハッシュを読めません（{}）".
  static std::expected<std::shared_ptr<Credentials>, std::string> create(std::string user, std::string password_hash);
  Credentials(Token, std::string user, std::string password_hash);

  const std::string user;
  const std::string password_hash;
  runtime::Semaphore verify_slots{2};

  // True when `header` equals the remembered accepted value (compared as keyed digests).
  bool is_last_accepted(std::string_view header) const;
  void set_last_accepted(std::string_view header);
  // Verifications started (tests count them).
  std::uint64_t verifications() const { return verifications_.load(); }

 private:
  friend bool verify_basic_auth(std::string header, runtime::Semaphore::Permit permit, const std::shared_ptr<Credentials>& creds);
  using Digest = std::array<std::uint8_t, 32>;
  Digest digest(std::string_view header) const;

  std::array<std::uint8_t, 32> key_{};  // random per instance
  mutable std::mutex mu_;
  std::optional<Digest> last_accepted_;
  std::atomic<std::uint64_t> verifications_{0};
};

// Runs on the blocking pool; returns the permit before its result is delivered.
bool verify_basic_auth(std::string header, runtime::Semaphore::Permit permit, const std::shared_ptr<Credentials>& creds);

// True when the request may pass.
boost::asio::awaitable<bool> require_auth(std::shared_ptr<Credentials> creds, const RequestHeader& req, runtime::Runtime& rt);

// 401 with www-authenticate: Basic realm="Meridane Receiver" and an empty body.
Response unauthorized();

}  // namespace zyr::web
