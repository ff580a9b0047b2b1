// HTTP Basic authentication: PHC hashes made by the argon2 command (argon2id/i/d, versions 16
// and 19, one and four lanes), the checks of Credentials::create, the header rules, and the
// verification slots and remembered value on a running server.

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include <argon2.h>

#include <atomic>
#include <thread>

#include "testing/memory/memory.hpp"
#include "web_test_support.hpp"
#include "zyr-web/auth.hpp"

namespace zyr::web::test {
namespace {

using namespace std::chrono_literals;

// echo -n 'pa:ss wörd' | argon2 saltsalt16bytes <variant> -v <10|13> -m 6 -t 1 -p <1|4> -e
const char* const kFixtures[] = {
    "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQxNmJ5dGVz$ZGnXlNy484V8wA2AtqryUIsrgeVIhG1XuJyPO4zJIeQ",
    "$argon2i$v=19$m=64,t=1,p=4$c2FsdHNhbHQxNmJ5dGVz$v/9WPSsCwcXifaIKAE0OUWKLzwYYUxEjjk4KmwGh/6o",
    "$argon2d$v=16$m=64,t=1,p=1$c2FsdHNhbHQxNmJ5dGVz$jpjYyzatEs+B8Y8jIcg17csOnzDZKbkM3fPvp9J69Lc",
    "$argon2id$v=16$m=64,t=1,p=4$c2FsdHNhbHQxNmJ5dGVz$AhtZimI0tEquSuCjEKe+F+WNiL8VkONMhg1ilvL7Z2U",
    "$argon2i$v=16$m=64,t=1,p=1$c2FsdHNhbHQxNmJ5dGVz$nYg3OWfLVEKn54/OgNFxfixO13qyg0cuvmY1aL/VpKY",
};
const std::string kPassword = "pa:ss wörd";

std::string b64(std::string_view s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string basic(std::string_view user, std::string_view password) { return "Basic " + b64(std::string(user) + ":" + std::string(password)); }

bool verify(const std::shared_ptr<Credentials>& c, std::string header) {
  auto permit = c->verify_slots.try_acquire();
  EXPECT_TRUE(permit);
  const bool ok = verify_basic_auth(std::move(header), std::move(*permit), c);
  EXPECT_EQ(c->verify_slots.available(), 2u);  // the permit went back
  return ok;
}

TEST(Auth, FixturesFromTheArgon2Command) {
  for (const char* phc : kFixtures) {
    auto c = Credentials::create("admin", phc);
    ASSERT_TRUE(c) << phc << ": " << c.error();
    EXPECT_TRUE(verify(*c, basic("admin", kPassword))) << phc;
    EXPECT_FALSE(verify(*c, basic("admin", "pa:ss word"))) << phc;
    EXPECT_FALSE(verify(*c, basic("Admin", kPassword))) << phc;  // user compared byte for byte
  }
}

TEST(Auth, HeaderForms) {
  auto c = *Credentials::create("admin", kFixtures[0]);
  const std::string creds = b64("admin:" + kPassword);
  // The row without padding below needs credentials whose Base64 has some.
  ASSERT_TRUE(creds.ends_with("=")) << creds;
  const std::string unpadded = creds.substr(0, creds.find('='));
  struct Row {
    std::string header;
    bool ok;
  } rows[] = {
      {"Basic " + creds, true},
      {"BASIC " + creds, true},
      {"basic " + creds, true},
      {"bAsIc " + creds, true},
      {"Basic   " + creds + "  ", true},
      {"Bearer " + creds, false},
      {"Basic\t" + creds, false},
      {" Basic " + creds, false},
      {"Basic " + unpadded, false},                           // the "=" padding left out
      {"Basic " + b64("admin" + kPassword), false},           // no colon
      {"Basic " + b64("admin:\xff"), false},                  // not UTF-8
      {"Basic " + creds.substr(0, 4) + " " + creds.substr(4), false},  // white space inside
  };
  for (const auto& r : rows) EXPECT_EQ(verify(c, r.header), r.ok) << r.header;
  // Base64 with non-zero left-over bits is refused ("YQ==" is "a"; "YR==" is not canonical).
  auto a = *Credentials::create("a", "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQxNmJ5dGVz$ZGnXlNy484V8wA2AtqryUIsrgeVIhG1XuJyPO4zJIeQ");
  EXPECT_FALSE(verify(a, "Basic YR=="));
}

TEST(Auth, CreateChecks) {
  const std::string bad = "パスワードのハッシュを読めません（";
  struct Row {
    std::string user, hash, error;
  } rows[] = {
      {"", "nonsense", "ユーザー名が空です"},
      {"a:b", kFixtures[0], "ユーザー名に「:」は使えません"},
      {"u", "", bad + "password hash string missing field）"},
      {"u", "argon2id$v=19", bad + "password hash string missing field）"},
      {"u", "$Argon2id$v=19", bad + "invalid parameter name）"},
      {"u", "$argon2id$v=x", bad + "invalid algorithm version）"},
      {"u", "$argon2id$m=64,m=64", bad + "duplicate parameter）"},
      {"u", "$argon2id$m=6_4", bad + "invalid parameter value: contains invalid character: '_'）"},
      {"u", "$argon2id$m=64$ab", bad + "salt invalid: value to short）"},
      {"u", "$argon2id$m=64$c2FsdHNhbHQxNmJ5dGVz$ZGnX", bad + "output size too short, expected at least 10 bytes）"},
      {"u", "$argon2id$m=64$c2FsdHNhbHQxNmJ5dGVz$Z", bad + "invalid Base64 length）"},
      {"u", std::string(kFixtures[0]) + "$x", bad + "password hash string contains trailing characters）"},
  };
  for (const auto& r : rows) {
    auto c = Credentials::create(r.user, r.hash);
    ASSERT_FALSE(c) << r.hash;
    EXPECT_EQ(c.error(), r.error) << r.hash;
  }
  // Spaces and other scripts are valid user names; another algorithm parses (and never verifies).
  EXPECT_TRUE(Credentials::create("  ", kFixtures[0]));
  EXPECT_TRUE(Credentials::create("管理者", kFixtures[0]));
  auto other = Credentials::create("u", "$pbkdf2$i=1000$c2FsdHNhbHQ$c2FsdHNhbHQxNmJ5dGVz");
  ASSERT_TRUE(other);
  EXPECT_FALSE(verify(*other, basic("u", "x")));
}

TEST(Auth, StoredParametersThatWouldExhaustTheMachineAreRefused) {
  const char* tail = "$c2FsdHNhbHQxNmJ5dGVz$ZGnXlNy484V8wA2AtqryUIsrgeVIhG1XuJyPO4zJIeQ";
  EXPECT_TRUE(Credentials::create("u", std::string("$argon2id$v=19$m=1048576,t=16,p=16") + tail));
  for (const char* params : {"m=1048577,t=1,p=1", "m=64,t=17,p=1", "m=64,t=1,p=17"}) {
    auto c = Credentials::create("u", std::string("$argon2id$v=19$") + params + tail);
    ASSERT_FALSE(c) << params;
    EXPECT_TRUE(c.error().starts_with("パスワードのハッシュを読めません（")) << c.error();
  }
}

TEST(LoginThrottle, SpacesOutTheAttemptsOfOneAddress) {
  using Clock = LoginThrottle::Clock;
  LoginThrottle t;  // five at once, then 1 s doubling up to 8 s
  const Clock::time_point t0{};
  const std::string a = "10.0.0.1";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.start(a, t0), std::nullopt) << i;
  // Each further attempt goes on once its delay has passed since the one before it went on; asked
  // before, it is told when.
  EXPECT_EQ(t.start(a, t0), t0 + 1s);
  EXPECT_EQ(t.start(a, t0 + 500ms), t0 + 1s);
  EXPECT_EQ(t.start(a, t0 + 1s), std::nullopt);
  EXPECT_EQ(t.start(a, t0 + 1s), t0 + 3s);
  EXPECT_EQ(t.start(a, t0 + 3s), std::nullopt);
  EXPECT_EQ(t.start(a, t0 + 3s), t0 + 7s);
  // One that went on but was never verified counts no more: the next waits as that one did.
  t.abandoned(a);
  EXPECT_EQ(t.start(a, t0 + 3s), t0 + 5s);
  // At most 8 s apart.
  EXPECT_EQ(t.start(a, t0 + 20s), std::nullopt);
  EXPECT_EQ(t.start(a, t0 + 20s), t0 + 24s);
  EXPECT_EQ(t.start(a, t0 + 24s), std::nullopt);
  EXPECT_EQ(t.start(a, t0 + 24s), t0 + 32s);
  EXPECT_EQ(t.start(a, t0 + 32s), std::nullopt);
  EXPECT_EQ(t.start(a, t0 + 32s), t0 + 40s);
  // Another address is not held up.
  EXPECT_EQ(t.start("10.0.0.2", t0 + 32s), std::nullopt);
  // A login that passes starts the count again, and the address is known from then on.
  EXPECT_FALSE(t.known(a));
  t.succeeded(a);
  EXPECT_TRUE(t.known(a));
  EXPECT_FALSE(t.known("10.0.0.2"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.start(a, t0 + 40s), std::nullopt) << i;
  EXPECT_EQ(t.start(a, t0 + 40s), t0 + 41s);
  // So does a quarter of an hour without attempts.
  const auto later = t0 + 40s + 15min;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.start(a, later), std::nullopt) << i;
}

TEST(LoginThrottle, RemembersABoundedNumberOfAddresses) {
  using Clock = LoginThrottle::Clock;
  LoginDelays d;
  d.free_attempts = 0;
  d.first_delay = 1h;
  d.max_delay = 1h;
  d.forget_after = 24h;  // only the bound forgets
  LoginThrottle t(d);
  const Clock::time_point t0{};
  const auto name = [](std::size_t i) { return fmt::format("10.1.{}.{}", i / 256, i % 256); };
  const std::size_t last = LoginThrottle::kMaxPeers + 9;
  for (std::size_t i = 0; i <= last; ++i) EXPECT_EQ(t.start(name(i), t0 + std::chrono::seconds(i)), std::nullopt);
  const auto at = t0 + std::chrono::seconds(last);
  // The first addresses, whose attempts are oldest, were forgotten to make room; the last are kept.
  EXPECT_EQ(t.start(name(0), at), std::nullopt);
  EXPECT_EQ(t.start(name(last), at), at + 1h);
  // Of the addresses that logged in, the one whose login is oldest makes room.
  for (std::size_t i = 0; i <= LoginThrottle::kMaxKnown; ++i) t.succeeded(name(i));
  EXPECT_FALSE(t.known(name(0)));
  EXPECT_TRUE(t.known(name(1)));
  EXPECT_TRUE(t.known(name(LoginThrottle::kMaxKnown)));
}

// Verifications on many threads at once, with the program's own Argon2 parameters (19 MiB of
// working memory each): once the threads have ended, the process is about as large as before.
// Working memory from the allocator would stay in each thread's heap.
TEST(Auth, VerificationsGiveTheirWorkingMemoryBack) {
  if (zyr::testing::sanitizer_allocator()) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by its own rules";
  char phc[256];
  const std::string salt = "0123456789abcdef";
  ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, "kanri-pass", 10, salt.data(), salt.size(), 32, phc, sizeof phc), ARGON2_OK);
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<Credentials>> logins;
  for (int i = 0; i < kThreads; ++i) logins.push_back(*Credentials::create("admin", phc));
  const std::size_t before = zyr::testing::resident_bytes();
  std::atomic<int> refused{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto permit = logins[std::size_t(i)]->verify_slots.try_acquire();
        if (!verify_basic_auth(basic("admin", "wrong-" + std::to_string(i)), std::move(*permit), logins[std::size_t(i)]))
          ++refused;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(refused.load(), kThreads);
  const std::size_t after = zyr::testing::resident_bytes();
  EXPECT_LE(after, before + (std::size_t(40) << 20)) << "before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

class AuthServer : public ServerFixture {
 protected:
  // Attempts past the first `free_attempts` held back an hour each: longer than any test looks.
  static LoginDelays an_hour_after(unsigned free_attempts) {
    LoginDelays d;
    d.free_attempts = free_attempts;
    d.first_delay = 1h;
    d.max_delay = 1h;
    return d;
  }
  WebServer& start_login(LoginDelays delays = {}, ServerLimits limits = {}) {
    StartOptions o;
    o.limits = limits;
    o.limits.login = delays;
    return start({"127.0.0.1"}, Login{"admin", kFixtures[0]}, o);
  }
  static std::string req(std::string_view auth) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(auth) + "\r\n\r\n";
  }
};

TEST_F(AuthServer, RefusalAnswer) {
  auto& s = start_login();
  auto creds = s.state->options.credentials;
  Client fresh(s.port());
  for (const std::string& raw : {get("/"), req("Basic \x7f" + b64("admin:" + kPassword)),
                                req("Basic \xc3\xa9" + b64("admin:" + kPassword)),
                                req(basic("admin", "wrong")), req(basic("admin", kPassword).substr(0, 6) + "!!!!")}) {
    auto r = fresh.request(raw);
    EXPECT_EQ(r.result_int(), 401);
    EXPECT_EQ(r[http::field::www_authenticate], "Basic realm=\"Meridane Receiver\"");
    EXPECT_TRUE(r.body().empty());
    EXPECT_EQ(r[http::field::content_length], "0");
  }
  EXPECT_EQ(creds->verifications(), 2u);  // the header without one and those with unusable bytes start none
  // The guard runs first: a foreign Host gets 403, not 401.
  EXPECT_EQ(fresh.request("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n").result_int(), 403);
}

TEST_F(AuthServer, RepeatedValueIsVerifiedOnce) {
  auto& s = start_login();
  auto creds = s.state->options.credentials;
  Client c(s.port());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c.request(req(basic("admin", kPassword))).result_int(), 200) << i;
  EXPECT_EQ(creds->verifications(), 1u);
  // A failed other value leaves the accepted one remembered.
  EXPECT_EQ(c.request(req(basic("admin", "nope"))).result_int(), 401);
  EXPECT_EQ(c.request(req(basic("admin", kPassword))).result_int(), 200);
  EXPECT_EQ(creds->verifications(), 2u);
  // Without a login the same server answers without asking.
  auto& open = start({"127.0.0.1"});
  Client o(open.port());
  EXPECT_EQ(o.request(get("/")).result_int(), 200);
}

TEST_F(AuthServer, TwoVerificationsAtOnceAndTheThirdWaits) {
  auto& s = start_login();
  auto creds = s.state->options.credentials;
  Client c(s.port());
  ASSERT_EQ(c.request(req(basic("admin", kPassword))).result_int(), 200);
  // Both slots taken, as by two running verifications.
  auto p1 = creds->verify_slots.try_acquire();
  auto p2 = creds->verify_slots.try_acquire();
  ASSERT_TRUE(p1 && p2);
  // The remembered value still passes on a comparison alone.
  EXPECT_EQ(c.request(req(basic("admin", kPassword))).result_int(), 200);
  // A value that needs verifying waits for a slot; it is not refused.
  Client waiting(s.port());
  const std::string other = "bAsIc " + b64("admin:" + kPassword);
  waiting.send(req(other));
  eventually([&] { return creds->verify_slots.waiting() > 0; });
  EXPECT_EQ(creds->verify_slots.waiting(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(creds->verifications(), 1u);
  p1->release();
  auto r = waiting.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(creds->verifications(), 2u);
  EXPECT_EQ(creds->verify_slots.available(), 1u);
}

}  // namespace
}  // namespace zyr::web::test

namespace zyr::web::test {
namespace {

TEST_F(AuthServer, AQueuedClientThatLeavesGivesUpItsPlace) {
  auto& s = start_login();
  auto creds = s.state->options.credentials;
  auto p1 = creds->verify_slots.try_acquire();
  auto p2 = creds->verify_slots.try_acquire();
  ASSERT_TRUE(p1 && p2);
  {
    Client waiting(s.port());
    waiting.send(req(basic("admin", kPassword)));
    eventually([&] { return creds->verify_slots.waiting() > 0; });
    ASSERT_EQ(creds->verify_slots.waiting(), 1u);
  }  // the client closes
  eventually([&] { return creds->verify_slots.waiting() == 0; });
  EXPECT_EQ(creds->verify_slots.waiting(), 0u);
  p1->release();
  p2->release();
  // Nothing was verified for it; both slots are free.
  Client c(s.port());
  EXPECT_EQ(c.request(req(basic("admin", "wrong"))).result_int(), 401);
  EXPECT_EQ(creds->verifications(), 1u);
  EXPECT_EQ(creds->verify_slots.available(), 2u);
}

// Failed attempts from 127.0.0.1 hold its next attempt back (here for an hour); meanwhile the
// login it had already made still passes, and another address is verified at once.
TEST_F(AuthServer, FailedAttemptsHoldUpOnlyTheirOwnAddress) {
  auto& s = start_login(an_hour_after(3));
  auto creds = s.state->options.credentials;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  Client c(at);
  ASSERT_EQ(c.request(req(basic("admin", kPassword))).result_int(), 200);  // remembered from now on
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.request(req(basic("admin", "guess" + std::to_string(i)))).result_int(), 401);
  EXPECT_EQ(creds->verifications(), 4u);
  Client held(at);
  held.send(req(basic("admin", "guess3")));
  Client remembered(at);
  EXPECT_EQ(remembered.request(req(basic("admin", kPassword))).result_int(), 200);
  Client elsewhere(at, asio::ip::make_address("127.0.0.2"));
  EXPECT_EQ(elsewhere.request(req(basic("admin", "other"))).result_int(), 401);
  EXPECT_EQ(elsewhere.request(req("bAsIc " + b64("admin:" + kPassword))).result_int(), 200);
  EXPECT_EQ(creds->verifications(), 6u);  // the held attempt is not among them
  EXPECT_FALSE(held.readable_within(0s));
  // Stopping the console does not wait for the held attempt's turn: it is dropped unanswered.
  auto done = asio::co_spawn(rt_.executor(), s.shutdown(), asio::use_future);
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(held.closed_within());
  EXPECT_EQ(creds->verifications(), 6u);
}

// 256 addresses (127.1.0.0 to 127.1.0.255) each keep two attempts waiting for their turn after
// a failed one, 512 connections, every place the server has: a first login from another
// address takes the place of the attempt that has waited longest, which is answered 503, and
// is verified and answered at once.
TEST_F(AuthServer, AttemptsWaitingForTheirTurnGiveWayToALogin) {
  constexpr int kAddresses = 256;
  ASSERT_TRUE(raise_open_files(4096));  // both ends of every connection live in this process
  auto& s = start_login(an_hour_after(1));
  auto creds = s.state->options.credentials;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  std::vector<std::unique_ptr<Client>> guessers;
  for (int a = 0; a < kAddresses; ++a) {
    const auto from = asio::ip::make_address(fmt::format("127.1.0.{}", a));
    auto first = std::make_unique<Client>(at, from);
    ASSERT_EQ(first->request(req(basic("admin", fmt::format("guess-{}", a)))).result_int(), 401);
    first->send(req(basic("admin", fmt::format("guess-{}-again", a))));
    if (a == 0) {
      ASSERT_TRUE(eventually([&] { return creds->throttle.waiting() == 1; }));  // the one waiting longest
    }
    auto second = std::make_unique<Client>(at, from);
    second->send(req(basic("admin", fmt::format("guess-{}-more", a))));
    guessers.push_back(std::move(first));
    guessers.push_back(std::move(second));
  }
  ASSERT_TRUE(eventually([&] { return creds->throttle.waiting() == 2 * kAddresses; }));
  EXPECT_EQ(creds->verifications(), std::uint64_t(kAddresses));

  Client login(at, asio::ip::make_address("127.2.0.1"));
  const auto answer = login.request_within(req(basic("admin", kPassword)));
  ASSERT_TRUE(answer) << "the login was not answered";
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_EQ(creds->verifications(), std::uint64_t(kAddresses) + 1);

  const auto told = guessers.front()->read_within();
  ASSERT_TRUE(told) << "the attempt that gave way was not answered";
  EXPECT_EQ(told->result_int(), 503);
  EXPECT_FALSE(told->keep_alive());
  EXPECT_TRUE(guessers.front()->closed_within());
  EXPECT_TRUE(eventually([&] { return creds->throttle.waiting() == 2 * kAddresses - 1; }));
  for (std::size_t i = 1; i < guessers.size(); ++i) EXPECT_FALSE(guessers[i]->ended()) << i;
}

TEST_F(AuthServer, TheRightPasswordPassesOnceItsTurnHasCome) {
  LoginDelays d;
  d.free_attempts = 1;
  d.first_delay = 500ms;
  auto& s = start_login(d);
  Client c(s.port());
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(c.request(req(basic("admin", "wrong"))).result_int(), 401);
  EXPECT_EQ(c.request(req(basic("admin", kPassword))).result_int(), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 500ms);
  // The count began again with the login: a wrong password after it is verified at once
  // (the first one is free), and it is the remembered login that passes after that.
  EXPECT_EQ(c.request(req(basic("admin", "wrong again"))).result_int(), 401);
  EXPECT_EQ(c.request(req(basic("admin", kPassword))).result_int(), 200);
}

// Attempts whose clients leave before they are verified (here while both verification slots
// are taken: those past the free ones while they wait for their turn, the others while they wait
// for a slot) count for nothing: the right password afterwards from the same address is
// verified at once, not after the hour each counted failure would have added.
TEST_F(AuthServer, AttemptsAbandonedBeforeTheirVerificationDoNotCount) {
  auto& s = start_login(an_hour_after(3));
  auto creds = s.state->options.credentials;
  auto p1 = creds->verify_slots.try_acquire();
  auto p2 = creds->verify_slots.try_acquire();
  ASSERT_TRUE(p1 && p2);
  const auto waiting = [&] { return creds->verify_slots.waiting() + creds->throttle.waiting(); };
  for (int i = 0; i < 30; ++i) {
    {
      Client c(s.port());
      c.send(req(basic("admin", "guess" + std::to_string(i))));
      ASSERT_TRUE(eventually([&] { return waiting() == 1; })) << i;
    }  // the client closes
    ASSERT_TRUE(eventually([&] { return waiting() == 0; })) << i;
  }
  p1->release();
  p2->release();
  Client c(s.port());
  const auto r = c.request_within(req(basic("admin", kPassword)));
  ASSERT_TRUE(r) << "the right password waited";
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(creds->verifications(), 1u);
}

// A request that passes on the remembered value is a login from its address as a verified one
// is: the address's count of failed attempts starts again.
TEST_F(AuthServer, ARememberedLoginStartsTheCountAgain) {
  auto& s = start_login(an_hour_after(1));
  Client c(s.port());
  ASSERT_EQ(c.request(req(basic("admin", kPassword))).result_int(), 200);
  ASSERT_EQ(c.request(req(basic("admin", "wrong"))).result_int(), 401);  // its free attempt
  ASSERT_EQ(c.request(req(basic("admin", kPassword))).result_int(), 200);  // remembered
  const auto r = c.request_within(req(basic("admin", "wrong again")));
  ASSERT_TRUE(r) << "the attempt after the remembered login waited for a turn";
  EXPECT_EQ(r->result_int(), 401);
}

// Eight guesses from fresh addresses wait for a verification slot (both taken) and would fill all
// eight places: they give way, so a browser whose login was accepted before is served, and so is
// a login from an address that has logged in before, which waits for a slot ahead of the guesses
// and keeps its place meanwhile.
TEST_F(AuthServer, GuessesQueuedForAVerificationGiveWayToLoginsOfKnownAddresses) {
  ServerLimits limits;
  limits.max_connections = 8;
  auto& s = start_login({}, limits);
  auto creds = s.state->options.credentials;
  const std::string accepted = basic("admin", kPassword);
  creds->set_last_accepted(accepted);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), s.port());
  auto p1 = creds->verify_slots.try_acquire();
  auto p2 = creds->verify_slots.try_acquire();
  ASSERT_TRUE(p1 && p2);
  std::vector<std::unique_ptr<Client>> guessers;
  for (int a = 1; a <= 8; ++a) {
    guessers.push_back(std::make_unique<Client>(at, asio::ip::make_address(fmt::format("127.4.0.{}", a))));
    guessers.back()->send(req(basic("admin", fmt::format("guess-{}", a))));
    ASSERT_TRUE(eventually([&] { return creds->verify_slots.waiting() == std::size_t(a); })) << a;
  }

  Client browser(at, asio::ip::make_address("127.4.1.1"));
  const auto page = browser.request_within(req(accepted));
  ASSERT_TRUE(page) << "the browser was not served";
  EXPECT_EQ(page->result_int(), 200);

  creds->throttle.succeeded("127.4.2.1");
  Client known(at, asio::ip::make_address("127.4.2.1"));
  known.send(req("bAsIc " + b64("admin:" + kPassword)));  // a value never verified
  // Two guesses gave way, to the browser and to this login, which waits ahead of the others.
  ASSERT_TRUE(eventually([&] { return creds->verify_slots.waiting() == 7; }));
  EXPECT_EQ(creds->verifications(), 0u);
  p1->release();
  const auto login = known.read_within();
  ASSERT_TRUE(login) << "the login was not answered";
  EXPECT_EQ(login->result_int(), 200);
  p2->release();
}

}  // namespace
}  // namespace zyr::web::test
