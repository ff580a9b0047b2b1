#pragma once
// HTTP Basic authentication against the console's one login (user name and Argon2 PHC hash).
// Verifications run on the blocking pool, at most two at once; a client that repeats an
// accepted header value passes on one comparison.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Spaces out the password attempts of one client address once it has made a few without a
// login, so that guessing runs at a few attempts a minute per address, and remembers the
// addresses that have logged in. An attempt counts from the moment it goes on to its
// verification; one whose client leaves, or that gives its place away, before it is verified
// counts no more. Other addresses, and logins already remembered, are not held up. Internally
// synchronised.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // Addresses remembered at most; beyond, the ones whose last attempt is oldest are forgotten.
  static constexpr std::size_t kMaxPeers = 4096;
  // Addresses remembered for having logged in; beyond, the one whose last login is oldest.
  static constexpr std::size_t kMaxKnown = 256;

  explicit LoginThrottle(LoginDelays delays = {}) : delays_(delays) {}
  void set_delays(LoginDelays delays);

  // Whether an attempt from `peer` may go on to its verification at `now`: then it is counted
  // and none is returned; else the moment to ask again (after the last counted attempt's start,
  // by the delay its count has earned).
  std::optional<Clock::time_point> start(const std::string& peer, Clock::time_point now);
  // An attempt that `start` counted and that was never verified: it counts no more.
  void abandoned(const std::string& peer);
  // A login from `peer` has passed (verified, or on the remembered value): its attempts count
  // from nothing again, and the address is known from now on.
  void succeeded(const std::string& peer);
  // Whether a login from `peer` has passed before.
  bool known(const std::string& peer) const;
  // Attempts now waiting for their turn (tests wait on it): each is counted while it waits.
  std::size_t waiting() const { return waiting_.load(); }
  void count_waiting(bool waiting) { waiting ? ++waiting_ : --waiting_; }

 private:
  struct Peer {
    unsigned attempts = 0;       // counted since its last login
    Clock::time_point last{};    // when the last counted one went on
  };
  Clock::duration delay_after(unsigned attempts) const;
  void forget_some(Clock::time_point now);

  mutable std::mutex mu_;
  LoginDelays delays_;
  std::unordered_map<std::string, Peer> peers_;
  std::unordered_map<std::string, std::uint64_t> known_;  // the login's order number
  std::uint64_t logins_ = 0;
  std::atomic<std::size_t> waiting_{0};
};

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
  LoginThrottle throttle;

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

enum class AuthVerdict { pass, refuse, client_gone };

// Completes when the request's client has closed its connection; ends when cancelled.
using ClientWatch = std::function<boost::asio::awaitable<void>()>;
// Told true when an attempt begins a wait in which its connection may give its place to a
// newcomer (its turn after failed attempts from its address; a verification slot, unless its
// address has logged in before), and false when that wait ends, however it ends. Answers whether
// the connection still has its place: one given away ends the attempt.
using GiveWay = std::function<bool(bool waiting)>;

// Whether the request from `peer` may pass. While it waits (for its turn after failed attempts
// from its address, or for a verification slot) `client_gone` is watched: a client that leaves
// gives up its place (client_gone), and no verification runs for it. An address that has logged
// in before waits for a slot ahead of the others.
boost::asio::awaitable<AuthVerdict> require_auth(std::shared_ptr<Credentials> creds, const RequestHeader& req,
                                                 runtime::Runtime& rt, const std::string& peer,
                                                 const ClientWatch& client_gone, const GiveWay& give_way = {});

// 401 with www-authenticate: Basic realm="Meridane Receiver" and an empty body.
Response unauthorized();

}  // namespace zyr::web
