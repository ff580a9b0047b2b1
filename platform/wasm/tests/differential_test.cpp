// C guests compiled twice, by clang for wasm32 (run by the runtime) and natively: the
// two must give bit-identical results on the same inputs. Each guest is built for the
// MVP and with the 2.0 features that newer compilers emit by default.

#include "guests.h"
#include "platform/wasm/wasm.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace zyr::wasm {
namespace {

struct Loaded {
  Engine engine;
  Store store;
  Instance instance;
  Memory memory;
};

Loaded load(const std::string& name) {
  Engine e = *Engine::create();
  auto bytes = testing::read_file(std::string(ZYR_WASM_GUEST_DIR) + "/" + name + ".wasm");
  auto m = Module::compile(e, bytes);
  if (!m) throw std::runtime_error(m.error().text());
  Store s(e);
  auto i = Linker(e).instantiate(s, *m);
  if (!i) throw std::runtime_error(i.error().text());
  auto mem = i->get_memory("memory");
  if (!mem) throw std::runtime_error("no memory");
  return Loaded{e, std::move(s), *i, *mem};
}

template <class T>
uint64_t bits_of(T v) {
  if constexpr (sizeof(T) == 4) return std::bit_cast<uint32_t>(v);
  else return std::bit_cast<uint64_t>(v);
}

// Inputs: the awkward values first, then random ones, each kept inside what C defines.
template <class T>
std::vector<T> inputs(std::mt19937_64& rng, size_t n) {
  std::vector<T> v;
  if constexpr (std::is_integral_v<T>) {
    v = {0, 1, T(-1), 2, 31, 32, 63, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0x55555555)};
    while (v.size() < n) {
      T x = T(rng());
      // Small values as often as wide ones: shift counts and divisors matter.
      v.push_back(rng() % 3 == 0 ? T(x % 97) : x);
    }
  } else {
    v = {T(0), T(-0.0), T(1), T(-1), T(0.5), T(1.5), T(2.5), T(-2.5), T(1e-40), std::numeric_limits<T>::min(),
         std::numeric_limits<T>::max(), std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
         std::numeric_limits<T>::quiet_NaN(), T(123456.789), T(1e7), T(-3.999)};
    std::uniform_real_distribution<double> small(-1000.0, 1000.0);
    while (v.size() < n) {
      if (rng() % 2) {
        v.push_back(T(small(rng)));
      } else {
        using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        v.push_back(std::bit_cast<T>(U(rng())));
      }
    }
  }
  return v;
}

class Differential : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { g_ = std::make_unique<Loaded>(load(std::string("ops-") + GetParam())); }

  // Compares `native` with the export of the same name on every pair of inputs.
  template <class R, class A, class B>
  void compare(const char* name, R (*native)(A, B), bool (*allowed)(A, B) = nullptr) {
    auto f = g_->instance.get_typed_func<R(A, B)>(name);
    ASSERT_TRUE(f) << f.error().text();
    std::mt19937_64 rng(0x5EED);
    auto as = inputs<A>(rng, 120);
    auto bs = inputs<B>(rng, 120);
    int mismatches = 0;
    for (A a : as) {
      for (B b : bs) {
        if (allowed && !allowed(a, b)) continue;
        R want = native(a, b);
        auto got = f->call(a, b);
        ASSERT_TRUE(got) << name << ": " << got.error().text();
        // C leaves the sign and payload of a NaN result to the compiler (gcc and clang
        // order commutative operands differently), so NaN matches any NaN.
        if constexpr (std::is_floating_point_v<R>) {
          if (std::isnan(want) && std::isnan(*got)) continue;
        }
        if (bits_of(want) != bits_of(*got) && mismatches++ < 5)
          ADD_FAILURE() << name << "(" << a << ", " << b << "): native " << want << " (" << std::hex << bits_of(want)
                        << "), wasm " << *got << " (" << bits_of(*got) << ")" << std::dec;
      }
    }
    EXPECT_EQ(mismatches, 0) << name;
  }

  std::unique_ptr<Loaded> g_;
};

template <class F>
bool finite_range(F a, F b) {
  // Conversions to integers are defined in C only in range; keep to finite inputs and
  // let the guest's own range checks decide the rest.
  return std::isfinite(a) && std::isfinite(b);
}

TEST_P(Differential, OperatorsAgreeBitForBit) {
  compare("g_i32_add", g_i32_add);
  compare("g_i32_sub", g_i32_sub);
  compare("g_i32_mul", g_i32_mul);
  compare("g_i32_div", g_i32_div);
  compare("g_i32_rem", g_i32_rem);
  compare("g_u32_div", g_u32_div);
  compare("g_u32_rem", g_u32_rem);
  compare("g_i32_shifts", g_i32_shifts);
  compare("g_i32_rot", g_i32_rot);
  compare("g_i32_bits", g_i32_bits);
  compare("g_i32_cmp", g_i32_cmp);
  compare("g_i32_mulhi", g_i32_mulhi);
  compare("g_i32_ext", g_i32_ext);
  compare("g_i64_mix", g_i64_mix);
  compare("g_i64_div", g_i64_div);
  compare("g_i64_bits", g_i64_bits);
  compare("g_f32_arith", g_f32_arith);
  compare("g_f32_div", g_f32_div);
  compare("g_f32_sqrt", g_f32_sqrt);
  compare("g_f32_round", g_f32_round);
  compare("g_f32_sign", g_f32_sign);
  compare("g_f64_arith", g_f64_arith);
  compare("g_f64_div", g_f64_div);
  compare("g_f64_sqrt", g_f64_sqrt);
  compare("g_f64_round", g_f64_round);
  compare("g_f64_mixed", g_f64_mixed);
  compare("g_f32_to_i32", g_f32_to_i32, finite_range<float>);
  compare("g_f64_to_i64", g_f64_to_i64, finite_range<double>);
  compare("g_i32_to_f32", g_i32_to_f32);
  compare("g_i64_to_f64", g_i64_to_f64);
  compare("g_u64_to_f32", g_u64_to_f32);
  compare("g_f32_cmp", g_f32_cmp);
}

TEST_P(Differential, ProgramsOverMemoryAgree) {
  auto buffer = *g_->instance.get_typed_func<int32_t()>("g_buffer");
  uint32_t addr = uint32_t(*buffer.call());
  std::mt19937_64 rng(42);
  std::vector<uint8_t> data(40000);
  for (auto& b : data) b = uint8_t(rng());
  std::memcpy(g_buffer(), data.data(), data.size());
  ASSERT_TRUE(g_->memory.write(addr, data));

  auto crc = *g_->instance.get_typed_func<int32_t(int32_t)>("g_crc32");
  auto hash = *g_->instance.get_typed_func<int64_t(int32_t)>("g_hash");
  for (uint32_t len : {0u, 1u, 7u, 4096u, 40000u}) {
    EXPECT_EQ(uint32_t(*crc.call(int32_t(len))), g_crc32(len)) << len;
    EXPECT_EQ(uint64_t(*hash.call(int32_t(len))), g_hash(len)) << len;
  }
  // The sort rewrites the area: both copies must end up identical.
  auto sort = *g_->instance.get_typed_func<int32_t(int32_t)>("g_sort");
  EXPECT_EQ(*sort.call(10000), g_sort(10000));
  std::vector<uint8_t> after(40000);
  ASSERT_TRUE(g_->memory.read(addr, after));
  EXPECT_EQ(std::memcmp(after.data(), g_buffer(), after.size()), 0);

  auto fib = *g_->instance.get_typed_func<int32_t(int32_t)>("g_fib");
  EXPECT_EQ(*fib.call(22), g_fib(22));
  auto dispatch = *g_->instance.get_typed_func<int32_t(int32_t, int32_t, int32_t)>("g_dispatch");
  for (int op = 0; op < 40; ++op) {
    int32_t a = int32_t(rng()), b = int32_t(rng() % 1000) + 1;
    EXPECT_EQ(*dispatch.call(op, a, b), g_dispatch(op, a, b)) << op;
  }
  auto collatz = *g_->instance.get_typed_func<int64_t(int64_t)>("g_collatz");
  for (int64_t n : {int64_t(1), int64_t(27), int64_t(97), int64_t(871), int64_t(1) << 40})
    EXPECT_EQ(*collatz.call(n), g_collatz(n)) << n;
}

TEST_P(Differential, DspFramesAgreeBitForBit) {
  auto dsp = load(std::string("dsp-") + GetParam());
  auto init = *dsp.instance.get_typed_func<void(int32_t)>("g_dsp_init");
  auto frame = *dsp.instance.get_typed_func<int32_t(int32_t)>("g_dsp_frame");
  ASSERT_TRUE(init.call(7));
  g_dsp_init(7);
  std::vector<uint8_t> got(g_dsp_frame_size() * 4);
  for (uint32_t f = 0; f < 40; ++f) {
    uint32_t addr = uint32_t(*frame.call(int32_t(f)));
    const float* want = g_dsp_frame(f);
    ASSERT_TRUE(dsp.memory.read(addr, got));
    ASSERT_EQ(std::memcmp(got.data(), want, got.size()), 0) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Guests, Differential, ::testing::Values("mvp", "post"));

}  // namespace
}  // namespace zyr::wasm
