// HTTP Basic authentication: the login, its PHC hash, the verification slots and the memory of
// the last accepted header value (kept as a keyed digest, never as the header itself).
#include "zyr-web/auth.hpp"

#include <argon2.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <new>

#include <fmt/format.h>
#include "platform/json/utf8.hpp"
#include "platform/runtime/large_pages.hpp"

namespace zyr::web {

namespace {

// These are the characters of a PHC identifier or parameter name: lowercase letters, digits and
// '-', at most 32 of them in valid_ident.
bool ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}
bool b64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+';
}

bool valid_ident(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), ident_char);
}

// Returns the reason for the first fault in a PHC parameter value, or none. A value holds at most
// 64 characters, each a letter, a digit, '/', '+', '.' or '-'.
std::optional<std::string> value_error(std::string_view v) {
  if (v.size() > 64) return "value to long";
  for (char c : v)
    if (!value_char(c)) return fmt::format("contains invalid character: '{}'", c);
  return std::nullopt;
}

// Unpadded standard Base64 as PHC strings write it.
std::expected<std::vector<std::uint8_t>, std::string> b64_decode(std::string_view s) {
  for (char c : s)
    if (!b64_char(c)) return std::unexpected("invalid Base64 encoding");
  // A length of 4k+1 characters cannot encode whole bytes, so it fails before libsodium is called.
  if (s.size() % 4 == 1) return std::unexpected("invalid Base64 length");
  // Three bytes per four characters plus slack: 22 characters (a 16-byte salt) reserve 16 + 3 =
  // 19. The decoded length lands in len.
  std::vector<std::uint8_t> out(s.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const std::string text(s);
  if (sodium_base642bin(out.data(), out.size(), text.c_str(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return std::unexpected("invalid Base64 encoding");
  out.resize(len);
  return out;
}

std::optional<std::uint32_t> decimal(std::string_view s) {
  // Only canonical decimals pass: no leading zero ("0" itself is fine), no sign and no trailing
  // text. from_chars fails on values above 2^32 − 1.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ArgonParams {
  argon2_type type;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t m = 19456, t = 2, p = 1;
};

// The Argon2 variant and parameters a parsed PHC string names; none when it names something else.
std::optional<ArgonParams> argon_params(const PhcHash& h) {
  // Starts from m = 19456, t = 2, p = 1 and version 1.3. A PHC string overrides only the fields it
  // names.
  ArgonParams a;
  if (h.id == "argon2id") a.type = Argon2_id;
  else if (h.id == "argon2i") a.type = Argon2_i;
  else if (h.id == "argon2d") a.type = Argon2_d;
  else return std::nullopt;
  if (h.version) {
    if (*h.version != ARGON2_VERSION_10 && *h.version != ARGON2_VERSION_13) return std::nullopt;
    a.version = *h.version;
  }
  // A parameter other than m, t or p, or a value that is not a canonical decimal, rejects the
  // whole hash.
  for (const auto& [k, v] : h.params) {
    auto n = decimal(v);
    if (!n) return std::nullopt;
    if (k == "m") a.m = *n;
    else if (k == "t") a.t = *n;
    else if (k == "p") a.p = *n;
    else return std::nullopt;
  }
  return a;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Argon2's working memory (19 MiB with the program's own parameters) is mapped for each
// verification and unmapped after it: from the allocator it would stay with the heap of each
// blocking thread that once verified, for good. Large pages keep filling it as cheap as reusing
// a heap block.
int map_argon_memory(std::uint8_t** memory, std::size_t bytes) {
  // Argon2 calls this as its allocate callback and expects a status code, so a failed mapping is
  // returned as ARGON2_MEMORY_ALLOCATION_ERROR and no exception leaves the callback.
  try {
    *memory = static_cast<std::uint8_t*>(runtime::map_large(bytes));
  } catch (const std::bad_alloc&) {
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  return ARGON2_OK;
}
void unmap_argon_memory(std::uint8_t* memory, std::size_t bytes) { runtime::unmap_large(memory, bytes); }

// Wipes what it holds when it goes.
struct Secret {
  // This holds the decoded header, the password and the computed hash in check_basic, so each of
  // them is wiped on every return path.
  std::vector<unsigned char> bytes;
  ~Secret() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

std::expected<PhcHash, std::string> parse_phc(std::string_view s) {
  const auto missing = std::unexpected(std::string("password hash string missing field"));
  if (s.empty() || s.front() != '$') return missing;
  std::vector<std::string_view> fields;
  std::size_t start = 1;
  // Splits on every '$' after the leading one: "$argon2id$v=19$m=19456,t=2,p=1$S$H" gives five
  // fields. A trailing '$' yields an empty last field, and "$" alone yields one empty field, which
  // then fails as an invalid name.
  for (;;) {
    const auto d = s.find('$', start);
    fields.push_back(s.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  std::size_t i = 0;
  PhcHash h;
  if (i >= fields.size()) return missing;
  if (!valid_ident(fields[i])) return std::unexpected(std::string("invalid parameter name"));
  h.id = std::string(fields[i++]);
  // A field counts as the version only when it starts with "v=" and has no comma. Otherwise it
  // falls through to the parameter-list check below.
  if (i < fields.size() && fields[i].starts_with("v=") && fields[i].find(',') == std::string_view::npos) {
    auto v = decimal(fields[i].substr(2));
    if (!v) return std::unexpected(std::string("invalid algorithm version"));
    h.version = *v;
    ++i;
  }
  // The next field counts as the parameter list only if it contains '='. A field without '=' is
  // taken as the salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view list = fields[i++];
    std::size_t total = 0;
    for (std::size_t p = 0;;) {
      const auto comma = list.find(',', p);
      const auto pair = list.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) return std::unexpected(std::string("invalid parameter value: value malformed"));
      const auto name = pair.substr(0, eq), value = pair.substr(eq + 1);
      if (!valid_ident(name)) return std::unexpected(std::string("invalid parameter name"));
      if (auto e = value_error(value)) return std::unexpected("invalid parameter value: " + *e);
      for (const auto& [k, _] : h.params)
        if (k == name) return std::unexpected(std::string("duplicate parameter"));
      // total is the list's written length, pairs plus the commas between them: "m=19456,t=2,p=1"
      // counts 7 + 1 + 3 + 1 + 3 = 15. Anything past 127 fails.
      total += pair.size() + (h.params.empty() ? 0 : 1);
      if (total > 127) return std::unexpected(std::string("maximum number of parameters reached"));
      h.params.emplace_back(std::string(name), std::string(value));
      if (comma == std::string_view::npos) break;
      p = comma + 1;
    }
  }
  if (i < fields.size()) {
    const auto salt = fields[i++];
    // The salt is checked as 4 to 64 Base64 characters before it is decoded.
    if (salt.size() < 4) return std::unexpected(std::string("salt invalid: value to short"));
    if (salt.size() > 64) return std::unexpected(std::string("salt invalid: value to long"));
    for (char c : salt)
      if (!b64_char(c)) return std::unexpected(fmt::format("salt invalid: contains invalid character: '{}'", c));
    auto bytes = b64_decode(salt);
    if (!bytes) return std::unexpected(bytes.error());
    h.salt = std::move(*bytes);
  }
  if (i < fields.size()) {
    auto out = b64_decode(fields[i++]);
    if (!out) return std::unexpected(out.error());
    if (out->size() < 10) return std::unexpected(std::string("output size too short, expected at least 10 bytes"));
    if (out->size() > 64) return std::unexpected(std::string("output size too long, expected at most 64 bytes"));
    h.hash = std::move(*out);
  }
  // A sixth field, or any field after the hash, fails.
  if (i < fields.size()) return std::unexpected(std::string("password hash string contains trailing characters"));
  return h;
}

std::expected<std::shared_ptr<Credentials>, std::string> Credentials::create(std::string user, std::string password_hash) {
  if (user.empty()) return std::unexpected(std::string("ユーザー名が空です"));
  if (user.find(':') != std::string::npos) return std::unexpected(std::string("ユーザー名に「:」は使えません"));
  auto parsed = parse_phc(password_hash);
  if (!parsed) return std::unexpected(fmt::format("パスワードのハッシュを読めません（{}）", parsed.error()));
  // Limits are checked only when the hash names an Argon2 variant. Other ids pass here, but every
  // check_basic of them then fails at argon_params.
  if (auto a = argon_params(*parsed); a && (a->m > kMaxArgonMemoryKib || a->t > kMaxArgonTime || a->p > kMaxArgonLanes))
    return std::unexpected(fmt::format("パスワードのハッシュを読めません（parameters too large: m at most {}, t at most {}, p at most {}）",
                                       kMaxArgonMemoryKib, kMaxArgonTime, kMaxArgonLanes));
  // Token is private to Credentials, so outside code reaches the public constructor only through
  // create and make_shared.
  return std::make_shared<Credentials>(Token{}, std::move(user), std::move(password_hash));
}

Credentials::Credentials(Token, std::string u, std::string h) : user(std::move(u)), password_hash(std::move(h)) {
  // sodium_init must succeed before randombytes_buf and the later libsodium calls, and the program
  // ends if it does not. The key is drawn per instance, so one instance's digests never match
  // another's.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key_.data(), key_.size());
}

Credentials::Digest Credentials::digest(std::string_view header) const {
  Digest d{};
  // This stores a keyed BLAKE2b digest of the header value, 32 bytes, in place of the value
  // itself.
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(header.data()), header.size(), key_.data(),
                     key_.size());
  return d;
}

bool Credentials::is_last_accepted(std::string_view header) const {
  // Hashes outside the lock, so the mutex guards only the comparison. sodium_memcmp takes the same
  // time wherever the bytes differ.
  const Digest d = digest(header);
  std::lock_guard lock(mu_);
  return last_accepted_ && sodium_memcmp(last_accepted_->data(), d.data(), d.size()) == 0;
}

void Credentials::set_last_accepted(std::string_view header) {
  const Digest d = digest(header);
  std::lock_guard lock(mu_);
  last_accepted_ = d;
}

namespace {

bool check_basic(std::string_view value, const Credentials& creds) {
  const auto sp = value.find(' ');
  // The scheme must be exactly five letters and a space, matched against "basic" without regard to
  // case. Extra spaces before the credentials are removed by trim.
  if (sp != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "basic"[i]) return false;
  }
  const std::string b64(trim(value.substr(sp + 1)));
  Secret decoded;
  decoded.bytes.resize(b64.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer, libsodium stops at the first character it cannot decode instead of
  // failing. Requiring end to reach the string's end rejects any trailing text. This variant
  // expects padding, unlike the PHC fields.
  if (sodium_base642bin(decoded.bytes.data(), decoded.bytes.size(), b64.c_str(), b64.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.c_str() + b64.size())
    return false;
  const std::string_view text(reinterpret_cast<const char*>(decoded.bytes.data()), len);
  if (!zyr::json::is_valid_utf8(text)) return false;
  // The name is everything before the first colon, so a password may itself contain colons.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = text.substr(0, colon), password = text.substr(colon + 1);
  // The stored hash is parsed again on each attempt. One without salt or output, or not naming
  // Argon2, refuses every login here.
  auto parsed = parse_phc(creds.password_hash);
  if (!parsed || !parsed->salt || !parsed->hash) return false;
  auto params = argon_params(*parsed);
  if (!params) return false;
  Secret pwd;
  pwd.bytes.assign(password.begin(), password.end());
  Secret out;
  // The output length follows the stored hash (10 to 64 bytes), so the comparison below covers all
  // of it.
  out.bytes.resize(parsed->hash->size());
  argon2_context ctx{};
  ctx.out = out.bytes.data();
  ctx.outlen = static_cast<std::uint32_t>(out.bytes.size());
  ctx.pwd = pwd.bytes.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.bytes.size());
  ctx.salt = parsed->salt->data();
  ctx.saltlen = static_cast<std::uint32_t>(parsed->salt->size());
  ctx.t_cost = params->t;
  ctx.m_cost = params->m;
  ctx.lanes = params->p;
  ctx.threads = params->p;
  ctx.version = params->version;
  // Argon2's working memory comes from the mapping callbacks above rather than the library's own
  // allocator.
  ctx.allocate_cbk = map_argon_memory;
  ctx.free_cbk = unmap_argon_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, params->type) != ARGON2_OK) return false;
  if (sodium_memcmp(out.bytes.data(), parsed->hash->data(), out.bytes.size()) != 0) return false;
  // The name is compared only after the hash, so a wrong name still costs a full Argon2 run.
  return name == creds.user;
}

}  // namespace

bool verify_basic_auth(std::string header, runtime::Semaphore::Permit permit, const std::shared_ptr<Credentials>& creds) {
  // The count goes up before the check, so refused and failing attempts are counted as well.
  creds->verifications_.fetch_add(1);
  bool ok = false;
  // Any exception counts as a refusal, so the header is still wiped and the permit still released
  // below.
  try {
    ok = check_basic(header, *creds);
  } catch (...) {
    ok = false;
  }
  if (ok) creds->set_last_accepted(header);
  // Wipes this function's own copy of the header after its digest, if any, has been stored.
  sodium_memzero(header.data(), header.size());
  permit.release();
  return ok;
}

Response unauthorized() {
  Response res{http::status::unauthorized, 11};
  res.set(http::field::www_authenticate, fmt::format("Basic realm=\"{}\"", kRealm));
  res.content_length(0);
  return res;
}

void LoginThrottle::set_delays(LoginDelays delays) {
  std::lock_guard lock(mu_);
  delays_ = delays;
}

LoginThrottle::Clock::duration LoginThrottle::delay_after(unsigned attempts) const {
  if (attempts < delays_.free_attempts) return Clock::duration::zero();
  Clock::duration d = delays_.first_delay;
  // Doubles once per counted attempt past the free ones and stops at max_delay, so d cannot grow
  // without bound. With 3 free attempts and a 5 s first delay: 3 gives 5 s, 4 gives 10 s, 5 gives
  // 20 s.
  for (unsigned k = delays_.free_attempts; k < attempts && d < delays_.max_delay; ++k) d *= 2;
  return std::min<Clock::duration>(d, delays_.max_delay);
}

void LoginThrottle::forget_some(Clock::time_point now) {
  // First drops the addresses idle for forget_after. Then it evicts the one with the oldest last
  // attempt until the map is below kMaxPeers, which leaves room for the insert in start.
  std::erase_if(peers_, [&](const auto& kv) { return now - kv.second.last >= delays_.forget_after; });
  while (peers_.size() >= kMaxPeers) {
    auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    peers_.erase(oldest);
  }
}

std::optional<LoginThrottle::Clock::time_point> LoginThrottle::start(const std::string& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Only a new address grows the map, so pruning runs just before that insert.
    if (peers_.size() >= kMaxPeers) forget_some(now);
    it = peers_.emplace(peer, Peer{}).first;
  } else if (now - it->second.last >= delays_.forget_after) {
    it->second = Peer{};
  }
  Peer& p = it->second;
  if (p.attempts > 0) {
    // The turn is the last counted start plus the delay its count has earned. While that is still
    // ahead, the attempt is not counted and last stays as it is.
    const Clock::time_point turn = p.last + delay_after(p.attempts);
    if (turn > now) return turn;
  }
  ++p.attempts;
  p.last = now;
  return std::nullopt;
}

void LoginThrottle::abandoned(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  // Gives back one count but leaves last, so the next turn is still timed from the abandoned
  // attempt.
  if (it != peers_.end() && it->second.attempts > 0) --it->second.attempts;
}

void LoginThrottle::succeeded(const std::string& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
  auto [it, added] = known_.try_emplace(peer, 0);
  // Every login takes the next order number, for a new or a known address. When a new address
  // pushes the map past kMaxKnown, the one with the lowest number, the longest since logging in,
  // is dropped.
  it->second = ++logins_;
  if (added && known_.size() > kMaxKnown) {
    known_.erase(std::min_element(known_.begin(), known_.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

bool LoginThrottle::known(const std::string& peer) const {
  std::lock_guard lock(mu_);
  return known_.contains(peer);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // see the note in events.cpp

namespace {

// A wait in which the attempt's connection gives way; ended once, by end() or when it goes.
class GivingWay {
 public:
  // give_way_ is declared before kept_, so it is already bound when kept_ calls it. With no
  // GiveWay set, the place always counts as kept.
  explicit GivingWay(const GiveWay& give_way) : give_way_(give_way), kept_(!give_way_ || give_way_(true)) {}
  GivingWay(const GivingWay&) = delete;
  GivingWay& operator=(const GivingWay&) = delete;
  ~GivingWay() { end(); }
  // Whether the connection had its place when the wait began.
  bool kept() const { return kept_; }
  // Ends the wait: whether the connection still has its place.
  bool end() {
    // exchange lets the callback be told false at most once. After the first end, including the
    // destructor's call, it returns kept_ without calling give_way again.
    if (std::exchange(ended_, true) || !give_way_) return kept_;
    return give_way_(false) && kept_;
  }

 private:
  const GiveWay& give_way_;
  const bool kept_;
  bool ended_ = false;
};

}  // namespace

boost::asio::awaitable<AuthVerdict> require_auth(std::shared_ptr<Credentials> creds, const RequestHeader& req,
                                                 runtime::Runtime& rt, const std::string& peer,
                                                 const ClientWatch& client_gone, const GiveWay& give_way) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto it = req.find(http::field::authorization);
  if (it == req.end()) co_return AuthVerdict::refuse;
  const std::string_view value = it->value();
  // Only printable ASCII and tab are allowed. Anything else is refused before any digest or
  // throttle state is touched.
  for (unsigned char c : value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) co_return AuthVerdict::refuse;
  // A header equal to the last accepted one passes on one digest comparison, with no Argon2 run
  // and no throttle wait, and it still clears the address's count.
  if (creds->is_last_accepted(value)) {
    creds->throttle.succeeded(peer);
    co_return AuthVerdict::pass;
  }

  // Each wait below also ends when the client goes.
  auto unless_gone = [&](auto wait) -> asio::awaitable<bool> {
    if (!client_gone) {
      co_await std::move(wait);
      co_return true;
    }
    // The awaitable || operator runs both waits and cancels the one that loses. Index 0 means the
    // wait finished before the client went.
    auto first = co_await (std::move(wait) || client_gone());
    co_return first.index() == 0;
  };
  // Its turn, after failed attempts from its address; waiters from one address that wake
  // together go on one at a time.
  for (;;) {
    // start is asked again after every wait, since another waiter from the same address may have
    // taken the turn meanwhile and pushed it later.
    const auto turn = creds->throttle.start(peer, LoginThrottle::Clock::now());
    if (!turn) break;
    // Held by value: it ends the count however this frame goes.
    struct Waiting {
      std::shared_ptr<Credentials> creds;
      explicit Waiting(std::shared_ptr<Credentials> c) : creds(std::move(c)) { creds->throttle.count_waiting(true); }
      ~Waiting() { creds->throttle.count_waiting(false); }
    };
    const Waiting waiting(creds);
    GivingWay giving(give_way);
    if (!giving.kept()) co_return AuthVerdict::client_gone;
    asio::steady_timer timer(co_await asio::this_coro::executor, *turn);
    // The timer is a local of this loop pass, so a client that goes first ends the attempt with no
    // verification and no count.
    if (!co_await unless_gone(timer.async_wait(asio::use_awaitable))) co_return AuthVerdict::client_gone;
    if (!giving.end()) co_return AuthVerdict::client_gone;
  }
  // Counted from here: an attempt that does not reach its verification gives its count back.
  struct Counted {
    std::shared_ptr<Credentials> creds;
    const std::string& peer;
    bool verified = false;
    ~Counted() {
      if (!verified) creds->throttle.abandoned(peer);
    }
  } counted{creds, peer};
  runtime::Semaphore::Permit permit;
  // A free slot is taken at once, with no giving way and no wait.
  if (auto free = creds->verify_slots.try_acquire()) {
    permit = std::move(*free);
  } else {
    // An address that has logged in before goes ahead of the others and keeps its place; the
    // others' queued guesses hold no place that a newcomer needs.
    const bool known = creds->throttle.known(peer);
    std::optional<GivingWay> giving;
    if (!known) {
      giving.emplace(give_way);
      if (!giving->kept()) co_return AuthVerdict::client_gone;
    }
    auto acquire = [&]() -> asio::awaitable<void> {
      permit = co_await creds->verify_slots.async_acquire(asio::use_awaitable, known);
    };
    if (!co_await unless_gone(acquire())) co_return AuthVerdict::client_gone;
    // A known address never gives way, so only the others check that they still hold their place.
    if (giving && !giving->end()) co_return AuthVerdict::client_gone;
  }
  // This is set before the job is spawned, so from here the attempt keeps its count even if the
  // pool delivers no result.
  counted.verified = true;
  // A named job: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto job = [header = std::string(value), permit = std::move(permit), creds]() mutable {
    return verify_basic_auth(std::move(header), std::move(permit), creds);
  };
  // Once started, the verification runs to its end even if the client goes meanwhile.
  auto result = co_await rt.spawn_blocking(std::move(job), asio::use_awaitable);
  // No result from the pool, like a false one, refuses.
  if (!result || !*result) co_return AuthVerdict::refuse;
  // Clears the address's failed attempts and marks it known, so it goes ahead of unknown ones for
  // slots from now on.
  creds->throttle.succeeded(peer);
  co_return AuthVerdict::pass;
}

#pragma GCC diagnostic pop

}  // namespace zyr::web
