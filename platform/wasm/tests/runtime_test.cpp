// The runtime's interface: compile errors and unsupported features, import refusal,
// export lookup with exact signatures, traps as errors, host memory access, the memory
// reservation policy, bounded stacks and instantiation from several threads.

#include "platform/wasm/wasm.hpp"
#include "support/wat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace zyr::wasm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::wat;

// Dereferences the result, so this is only used with configurations that must be accepted.
Engine make_engine(Config c = {}) { return *Engine::create(c); }

// A compiled module instantiated with no imports, in its own store.
struct Guest {
  // Members are destroyed in reverse order, so the instance goes first and the engine last.
  Engine engine;
  Module module;
  Store store;
  Instance instance;

  // Throws on a compile or instantiation error, so a broken module fails the test at the load.
  static Guest load(std::string_view text, Config c = {}) {
    Engine e = make_engine(c);
    auto m = Module::compile(e, wat(text));
    if (!m) throw std::runtime_error(m.error().text());
    Store s(e);
    auto i = Linker(e).instantiate(s, *m);
    if (!i) throw std::runtime_error(i.error().text());
    return Guest{e, *m, std::move(s), *i};
  }
};

TEST(Compile, RefusesWhatIsNotABinaryModule) {
  Engine e = make_engine();
  struct Case {
    std::vector<uint8_t> bytes;
    std::string fragment;
  };
  std::string text = "(module (func (export \"f\")))";
  // The first case is empty; the second is the module's text rather than its binary form.
  Case cases[] = {
      {{}, "magic header not detected"},
      {std::vector<uint8_t>(text.begin(), text.end()), "magic header not detected"},
      {{0x00, 0x61, 0x73, 0x6D, 0x02, 0x00, 0x00, 0x00}, "unknown binary version"},
      {{0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x01}, "length out of bounds"},
  };
  // Each case must fail while parsing, before validation, and must carry no trap.
  for (const auto& c : cases) {
    auto m = Module::compile(e, c.bytes);
    ASSERT_FALSE(m) << c.fragment;
    EXPECT_EQ(m.error().message, "failed to parse the WebAssembly module");
    EXPECT_THAT(m.error().text(), HasSubstr(c.fragment));
    EXPECT_FALSE(m.error().trap);
  }
}

// --no-check lets wat emit a function that returns f32 where i32 is declared. The causes name
// function 1, the second function, and then the reason.
TEST(Compile, ValidationErrorsCarryTheirFunctionAndCause) {
  Engine e = make_engine();
  auto m = Module::compile(e, wat("(module (func) (func (result i32) (f32.const 1)))", "--no-check"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "failed to validate the WebAssembly module");
  ASSERT_EQ(m.error().causes.size(), 2u);
  EXPECT_EQ(m.error().causes[0], "in function 1");
  EXPECT_THAT(m.error().causes[1], StartsWith("type mismatch: expected i32, found f32"));
}

// The flags make wat emit each feature; the runtime must refuse it at validation and name the
// feature.
TEST(Compile, NamesTheFeaturesOutsideTheSupportedSet) {
  Engine e = make_engine();
  struct Case {
    const char* text;
    const char* flags;
    const char* feature;
  } cases[] = {
      {"(module (func (drop (v128.const i32x4 0 0 0 0))))", "", "SIMD"},
      {"(module (func (param v128)))", "", "SIMD"},
      {"(module (memory 1 1 shared))", "--enable-threads", "shared memories"},
      {"(module (memory 1) (func (drop (i32.atomic.load (i32.const 0)))))", "--enable-threads", "threads"},
      {"(module (func $f (return_call $f)))", "--enable-tail-call", "tail calls"},
      {"(module (memory 1) (memory 1))", "--enable-multi-memory", "multiple memories"},
      {"(module (memory i64 1))", "--enable-memory64", "64-bit memories"},
      {"(module (tag) (func (throw 0)))", "--enable-exceptions", "exception handling"},
  };
  for (const auto& c : cases) {
    auto m = Module::compile(e, wat(c.text, c.flags));
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, "failed to validate the WebAssembly module") << c.text;
    EXPECT_THAT(m.error().text(), HasSubstr(std::string("unsupported feature: ") + c.feature)) << c.text;
  }
}

TEST(Compile, AcceptsThePostMvpFeaturesCompilersEmit) {
  // memory.fill writes 7 into bytes 0..15 and memory.copy copies them to 100..115, so the load at
  // 115 reads the last copied 7. The call from $two contributes 1 + 2.
  auto g = Guest::load(R"((module
    (memory (export "memory") 1)
    (global $g (mut i32) (i32.const 0))
    (table 2 funcref)
    (elem declare func $two)
    (func $two (result i32 i32) (i32.const 1) (i32.const 2))
    (func (export "run") (param i32) (result i32)
      (global.set $g (i32.extend8_s (local.get 0)))
      (memory.fill (i32.const 0) (i32.const 7) (i32.const 16))
      (memory.copy (i32.const 100) (i32.const 0) (i32.const 16))
      (table.set 0 (i32.const 1) (ref.func $two))
      (i32.add (i32.add (call $two)) (i32.add (global.get $g)
        (i32.add (i32.load8_u (i32.const 115)) (i32.trunc_sat_f32_s (f32.const 1e20))))))))");
  auto run = g.instance.get_typed_func<int32_t(int32_t)>("run");
  ASSERT_TRUE(run) << run.error().text();
  // 1 + 2, extend8_s(0x80) = -128, 7, saturated 2147483647: wraps around.
  EXPECT_EQ(*run->call(0x80), int32_t(uint32_t(3) + uint32_t(-128) + 7u + 2147483647u));
}

// An empty linker reports only the first import, whatever its kind.
TEST(Linker, RefusesTheFirstImportInDeclarationOrder) {
  Engine e = make_engine();
  Linker empty(e);
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"((module (import "env" "f" (func))))", "unknown import: `env::f` has not been defined"},
      {R"((module (import "a" "m" (memory 1)) (import "b" "g" (func))))", "unknown import: `a::m` has not been defined"},
      {R"((module (import "spectest" "g" (global i32)) (import "a" "t" (table 1 funcref))))",
       "unknown import: `spectest::g` has not been defined"},
  };
  for (const auto& c : cases) {
    auto m = Module::compile(e, wat(c.text));
    ASSERT_TRUE(m);
    auto pre = empty.instantiate_pre(*m);
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error().text(), c.message);
  }
  auto m = Module::compile(e, wat("(module (func (export \"f\")))"));
  EXPECT_TRUE(empty.instantiate_pre(*m));
}

TEST(Linker, ChecksTheTypeOfADefinition) {
  Engine e = make_engine();
  Store s(e);
  Linker l(e);
  // Returning nullopt means the host function finished without an error.
  ASSERT_TRUE(l.define("env", "f", Func::wrap(s, FuncType{{}, {}}, [](auto, auto) -> std::optional<Error> {
    return std::nullopt;
  })));
  // The name env::f is already taken by the function, so defining a global under it fails.
  EXPECT_FALSE(l.define("env", "f", Global::create(s, {ValType::I32, false}, Value::i32(1))));
  // The import expects (i32) -> () but the definition is () -> (), so the error shows both
  // signatures.
  auto m = Module::compile(e, wat(R"((module (import "env" "f" (func (param i32)))))"));
  auto pre = l.instantiate_pre(*m);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().message, "incompatible import type for `env::f`");
  EXPECT_THAT(pre.error().text(), HasSubstr("expected (i32) -> (), found () -> ()"));
}

TEST(Exports, LookupByNameAndExactSignature) {
  auto g = Guest::load(R"((module
    (memory (export "memory") 1)
    (global (export "g") i32 (i32.const 5))
    (func (export "add") (param i32 i32) (result i32) (i32.add (local.get 0) (local.get 1)))
    (func (export "free") (param i32))))");
  // get_memory finds only memory exports: a function name and an absent name both fail.
  EXPECT_TRUE(g.instance.get_memory("memory"));
  EXPECT_FALSE(g.instance.get_memory("add"));
  EXPECT_FALSE(g.instance.get_memory("missing"));

  auto add = g.instance.get_typed_func<int32_t(int32_t, int32_t)>("add");
  ASSERT_TRUE(add);
  EXPECT_EQ(*add->call(40, 2), 42);
  EXPECT_EQ(*add->call(-1, 1), 0);

  auto free_fn = g.instance.get_typed_func<void(int32_t)>("free");
  EXPECT_TRUE(free_fn && free_fn->call(1));

  // The typed lookup compares parameters and results exactly. The error names the export and shows
  // the expected and the found signature.
  auto wrong = g.instance.get_typed_func<int32_t(int32_t, int32_t, int32_t)>("add");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "type mismatch of exported function `add`: expected (i32, i32, i32) -> (i32), found (i32, i32) -> (i32)");
  auto returns = g.instance.get_typed_func<int32_t(int32_t)>("free");
  ASSERT_FALSE(returns);
  EXPECT_THAT(returns.error().text(), HasSubstr("found (i32) -> ()"));
  auto missing = g.instance.get_typed_func<void()>("nothing");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("failed to find function export `nothing`"));
  auto not_func = g.instance.get_typed_func<int32_t()>("g");
  ASSERT_FALSE(not_func);
  EXPECT_THAT(not_func.error().text(), HasSubstr("the export is a global, not a function"));
}

// body is appended to f's body, so it must leave one i32 on the stack.
struct TrapCase {
  const char* name;
  const char* body;  // of (func (export "f") (param i32) (result i32) ...)
  Trap trap;
};

class Traps : public ::testing::TestWithParam<TrapCase> {};

// After each trap, the export ok must still return 7 from the same store.
TEST_P(Traps, ComeBackAsErrorsAndLeaveTheStoreUsable) {
  const TrapCase& c = GetParam();
  // Table slots 0 and 1 hold $v and $i, and slot 2 stays empty; $deep never stops recursing.
  auto g = Guest::load(std::string(R"((module
    (type $v (func))
    (memory 1)
    (table 3 funcref)
    (elem (i32.const 0) $v $i)
    (func $v)
    (func $i (param i32) (result i32) (local.get 0))
    (func $deep (param i32) (result i32) (call $deep (i32.add (local.get 0) (i32.const 1))))
    (func (export "ok") (result i32) (i32.const 7))
    (func (export "f") (param i32) (result i32) )") + c.body + "))");
  auto f = g.instance.get_typed_func<int32_t(int32_t)>("f");
  ASSERT_TRUE(f) << f.error().text();
  auto r = f->call(1);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().trap);
  EXPECT_EQ(*r.error().trap, c.trap);
  EXPECT_THAT(r.error().message, StartsWith("error while executing `f`"));
  ASSERT_FALSE(r.error().causes.empty());
  EXPECT_EQ(r.error().causes.back(), std::string("wasm trap: ") + std::string(trap_message(c.trap)));
  auto ok = g.instance.get_typed_func<int32_t()>("ok");
  EXPECT_EQ(*ok->call(), 7);
}

// With f(1): div_zero computes its zero divisor at run time, and signature_mismatch selects $i,
// whose type is not $v. Index 3 lies past the 3-slot table, and slot 2 is null. 65533 + 4 and
// 65535 + 8 end past 65536 bytes, and 4294967296 does not fit u32.
INSTANTIATE_TEST_SUITE_P(
    Runtime, Traps,
    ::testing::Values(
        TrapCase{"unreachable", "(unreachable)", Trap::Unreachable},
        TrapCase{"div_zero", "(i32.div_u (i32.const 1) (i32.sub (local.get 0) (i32.const 1)))",
                 Trap::IntegerDivideByZero},
        TrapCase{"rem_zero", "(i32.rem_s (i32.const 1) (i32.const 0))", Trap::IntegerDivideByZero},
        TrapCase{"div_overflow", "(i32.div_s (i32.const 0x80000000) (i32.const -1))", Trap::IntegerOverflow},
        TrapCase{"i64_div_overflow",
                 "(i32.wrap_i64 (i64.div_s (i64.const 0x8000000000000000) (i64.const -1)))", Trap::IntegerOverflow},
        TrapCase{"nan_to_int", "(i32.trunc_f32_s (f32.const nan))", Trap::InvalidConversion},
        TrapCase{"big_to_int", "(i32.trunc_f64_u (f64.const 4294967296))", Trap::IntegerOverflow},
        TrapCase{"load_past_end", "(i32.load (i32.const 65533))", Trap::MemoryOutOfBounds},
        // 1 + 0xffffffff is past the end of memory, not address 0.
        TrapCase{"offset_no_wrap", "(i32.load offset=0xffffffff (local.get 0))", Trap::MemoryOutOfBounds},
        TrapCase{"store_past_end", "(i64.store (i32.const 65535) (i64.const 0)) (i32.const 0)",
                 Trap::MemoryOutOfBounds},
        TrapCase{"fill_past_end", "(memory.fill (i32.const 65535) (i32.const 0) (i32.const 2)) (i32.const 0)",
                 Trap::MemoryOutOfBounds},
        TrapCase{"undefined_element", "(call_indirect (type $v) (i32.const 3)) (i32.const 0)",
                 Trap::UndefinedElement},
        TrapCase{"uninitialized_element", "(call_indirect (type $v) (i32.const 2)) (i32.const 0)",
                 Trap::UninitializedElement},
        TrapCase{"signature_mismatch", "(call_indirect (type $v) (local.get 0)) (i32.const 0)",
                 Trap::IndirectCallTypeMismatch},
        TrapCase{"table_access", "(drop (table.get 0 (i32.const 3))) (i32.const 0)", Trap::TableOutOfBounds},
        TrapCase{"exhausted", "(call $deep (i32.const 0))", Trap::CallStackExhausted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stack, DeepRecursionWithinTheBoundsCompletesAndBeyondThemTraps) {
  const char* text = R"((module
    (func $sum (export "sum") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
        (else (i32.add (local.get 0) (call $sum (i32.sub (local.get 0) (i32.const 1)))))))))";
  Config c;
  // sum(n) makes n + 1 nested calls, so 1998 needs 1999 frames, within the bound of 2000; 5000
  // exceeds it. 1998 * 1999 / 2 = 1997001 fits in i32.
  c.max_call_depth = 2000;
  auto g = Guest::load(text, c);
  auto sum = g.instance.get_typed_func<int32_t(int32_t)>("sum");
  EXPECT_EQ(*sum->call(1998), 1998 * 1999 / 2);
  auto r = sum->call(5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().trap, Trap::CallStackExhausted);
  // The value stack is bounded as well: big frames run out before the depth does.
  Config small;
  // f never returns, so only a stack bound can end it; the test checks only that the trap reported
  // is CallStackExhausted.
  small.max_stack_slots = 4096;
  auto h = Guest::load(R"((module
    (func $f (export "f") (param i32) (result i32) (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64)
      (call $f (local.get 0)))))",
                       small);
  auto f = h.instance.get_typed_func<int32_t(int32_t)>("f");
  auto rf = f->call(0);
  ASSERT_FALSE(rf);
  EXPECT_EQ(rf.error().trap, Trap::CallStackExhausted);
}

TEST(HostMemoryAccess, IsBoundsChecked) {
  auto g = Guest::load(R"((module (memory (export "memory") 1)
    (func (export "sum") (param i32 i32) (result i32) (local i32)
      (block (loop (br_if 1 (i32.eqz (local.get 1)))
        (local.set 2 (i32.add (local.get 2) (i32.load8_u (local.get 0))))
        (local.set 0 (i32.add (local.get 0) (i32.const 1)))
        (local.set 1 (i32.sub (local.get 1) (i32.const 1))) (br 0)))
      (local.get 2))))");
  Memory mem = *g.instance.get_memory("memory");
  EXPECT_EQ(mem.data_size(), 65536u);
  std::vector<uint8_t> bytes = {1, 2, 3, 4};
  // 65532 + 4 = 65536, the end of the one-page memory.
  ASSERT_TRUE(mem.write(65532, bytes));  // ends exactly at the end
  auto sum = g.instance.get_typed_func<int32_t(int32_t, int32_t)>("sum");
  EXPECT_EQ(*sum->call(65532, 4), 10);
  std::vector<uint8_t> back(4);
  ASSERT_TRUE(mem.read(65532, back));
  EXPECT_EQ(back, bytes);

  // 65533 + 4 = 65537 is one byte too far, and the write must fail as a whole.
  auto past = mem.write(65533, bytes);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "out of bounds memory access");
  // One byte at 65536 is out of bounds, but an empty read there is accepted.
  EXPECT_FALSE(mem.read(65536, std::span<uint8_t>(back.data(), 1)));
  EXPECT_TRUE(mem.read(65536, std::span<uint8_t>()));
  // Offsets near UINT64_MAX must be refused rather than wrapping around when the length is added.
  EXPECT_FALSE(mem.read(UINT64_MAX, back));
  EXPECT_FALSE(mem.write(UINT64_MAX - 1, bytes));
  ASSERT_TRUE(mem.read(65532, back));
  EXPECT_EQ(back, bytes);  // the refused write changed nothing
}

TEST(Engine, RefusesUnusableSettings) {
  Config c;
  // 1000 is not a multiple of 65536, and a call depth of 0 is refused as well. 64 << 20 is 1024
  // whole pages.
  c.memory_reservation = 1000;
  auto e = Engine::create(c);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "invalid engine configuration");
  EXPECT_THAT(e.error().text(), HasSubstr("not a whole number of 65536-byte pages"));
  Config d;
  d.max_call_depth = 0;
  EXPECT_FALSE(Engine::create(d));
  Config ok;
  ok.memory_reservation = uint64_t(64) << 20;
  EXPECT_TRUE(Engine::create(ok));
}

TEST(Memory, GrowsPastItsReservationAndKeepsItsContents) {
  Config c;
  // The memory starts at 1 page in a 2-page reservation. grow returns the old size: grow(1) gives
  // 1 with 2 pages, and grow(5) gives 2 with 7 pages, beyond the reservation. The values at 100
  // and 70000 must survive that move.
  c.memory_reservation = 2 * kPageSize;
  auto g = Guest::load(R"((module (memory (export "memory") 1)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "poke") (param i32 i32) (i32.store (local.get 0) (local.get 1)))
    (func (export "peek") (param i32) (result i32) (i32.load (local.get 0)))))",
                       c);
  auto grow = *g.instance.get_typed_func<int32_t(int32_t)>("grow");
  auto poke = *g.instance.get_typed_func<void(int32_t, int32_t)>("poke");
  auto peek = *g.instance.get_typed_func<int32_t(int32_t)>("peek");
  ASSERT_TRUE(poke.call(100, 0x12345678));
  EXPECT_EQ(*grow.call(1), 1);  // within the reservation
  ASSERT_TRUE(poke.call(70000, 77));
  EXPECT_EQ(*grow.call(5), 2);  // moves
  EXPECT_EQ(*peek.call(100), 0x12345678);
  EXPECT_EQ(*peek.call(70000), 77);
  // 7 * 65536 - 4 is the last whole word and reads 0 from the new pages; one byte later, the load
  // crosses the end.
  EXPECT_EQ(*peek.call(7 * 65536 - 4), 0);
  EXPECT_FALSE(peek.call(7 * 65536 - 3));
  EXPECT_EQ(g.instance.get_memory("memory")->pages(), 7u);
  // 7 + 65536 pages is beyond what a 32-bit memory can hold, so the result is -1 and not a trap.
  EXPECT_EQ(*grow.call(65536), -1);
}

TEST(Floats, FollowIeeeAndKeepNanPayloads) {
  auto g = Guest::load(R"((module (memory 1)
    (func (export "min") (param f32 f32) (result f32) (f32.min (local.get 0) (local.get 1)))
    (func (export "max") (param f64 f64) (result f64) (f64.max (local.get 0) (local.get 1)))
    (func (export "nearest") (param f32) (result f32) (f32.nearest (local.get 0)))
    (func (export "copysign") (param f32 f32) (result f32) (f32.copysign (local.get 0) (local.get 1)))
    (func (export "roundtrip") (param f32) (result f32)
      (f32.store (i32.const 8) (local.get 0)) (f32.load (i32.const 8)))
    (func (export "bits") (param f32) (result i32) (i32.reinterpret_f32 (local.get 0)))))");
  auto min = *g.instance.get_typed_func<float(float, float)>("min");
  auto max = *g.instance.get_typed_func<double(double, double)>("max");
  auto nearest = *g.instance.get_typed_func<float(float)>("nearest");
  auto copysign = *g.instance.get_typed_func<float(float, float)>("copysign");
  auto roundtrip = *g.instance.get_typed_func<float(float)>("roundtrip");
  auto bits = *g.instance.get_typed_func<int32_t(float)>("bits");
  // min returns -0 for either order of 0 and -0; max of -0 and 0 is +0.
  EXPECT_TRUE(std::signbit(*min.call(0.0f, -0.0f)));
  EXPECT_TRUE(std::signbit(*min.call(-0.0f, 0.0f)));
  EXPECT_FALSE(std::signbit(*max.call(-0.0, 0.0)));
  EXPECT_TRUE(std::isnan(*min.call(1.0f, NAN)));
  EXPECT_TRUE(std::isnan(*max.call(NAN, 1.0)));
  // nearest rounds ties to even, 2.5 to 2 and 3.5 to 4, and -0.4 rounds to -0.
  EXPECT_EQ(*nearest.call(2.5f), 2.0f);
  EXPECT_EQ(*nearest.call(3.5f), 4.0f);
  EXPECT_TRUE(std::signbit(*nearest.call(-0.4f)));
  float snan = std::bit_cast<float>(0x7FA00001u);
  // copysign changes only the sign bit of the pattern in snan. The round trip through memory and
  // the reinterpret both return the same bits unchanged.
  EXPECT_EQ(std::bit_cast<uint32_t>(*copysign.call(snan, -1.0f)), 0xFFA00001u);
  EXPECT_EQ(std::bit_cast<uint32_t>(*roundtrip.call(snan)), 0x7FA00001u);
  EXPECT_EQ(uint32_t(*bits.call(snan)), 0x7FA00001u);
}

TEST(Instances, HaveTheirOwnStateAndComeFromSeveralThreadsAtOnce) {
  Engine e = make_engine(Config{uint64_t(64) << 20});
  auto m = Module::compile(e, wat(R"((module (memory (export "memory") 1)
    (global $n (mut i32) (i32.const 0))
    (func (export "bump") (param i32) (result i32)
      (global.set $n (i32.add (global.get $n) (local.get 0)))
      (i32.store (i32.const 0) (i32.add (i32.load (i32.const 0)) (local.get 0)))
      (i32.add (global.get $n) (i32.load (i32.const 0))))))"));
  ASSERT_TRUE(m);
  // One instantiate_pre is shared by all threads, while each round builds its own store and
  // instance.
  auto pre = Linker(e).instantiate_pre(*m);
  ASSERT_TRUE(pre);
  constexpr int kThreads = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Store s(e);
        auto inst = pre->instantiate(s);
        if (!inst) return;
        auto bump = inst->get_typed_func<int32_t(int32_t)>("bump");
        int32_t expect = 0;
        bool ok = true;
        for (int k = 1; k <= 50; ++k) {
          auto r = bump->call(t + k);
          // bump adds the argument to both the global and the memory word and returns their sum,
          // which is twice the running total: for t = 0, k = 1 returns 2 and k = 2 returns 6. Any
          // leak between instances would break the count.
          expect += 2 * (t + k);
          ok = ok && r && *r == expect;
        }
        if (ok) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 20 rounds gives 160 fully correct instances.
  EXPECT_EQ(good.load(), kThreads * 20);
}

TEST(Modules, CompiledTwiceAreIndependent) {
  const char* text = R"((module (memory (export "memory") 1)
    (func (export "set") (param i32) (i32.store (i32.const 0) (local.get 0)))
    (func (export "get") (result i32) (i32.load (i32.const 0)))))";
  std::optional<Guest> a = Guest::load(text);
  Guest b = Guest::load(text);
  ASSERT_TRUE(a->instance.get_typed_func<void(int32_t)>("set")->call(5));
  ASSERT_TRUE(b.instance.get_typed_func<void(int32_t)>("set")->call(9));
  EXPECT_EQ(*a->instance.get_typed_func<int32_t()>("get")->call(), 5);
  // Destroying a must leave b's memory and its value 9 intact.
  a.reset();
  EXPECT_EQ(*b.instance.get_typed_func<int32_t()>("get")->call(), 9);
}

// A data segment at 65535 with two bytes, an element at index 1 of a one-slot table, and a start
// function that traps all fail instantiation and carry their trap.
TEST(Instantiation, TrapsInSegmentsAndStartAreErrors) {
  Engine e = make_engine();
  Store s(e);
  struct Case {
    const char* text;
    Trap trap;
  } cases[] = {
      {R"((module (memory 1) (data (i32.const 65535) "ab")))", Trap::MemoryOutOfBounds},
      {R"((module (table 1 funcref) (func $f) (elem (i32.const 1) $f)))", Trap::TableOutOfBounds},
      {R"((module (func $s (unreachable)) (start $s)))", Trap::Unreachable},
  };
  for (const auto& c : cases) {
    auto m = Module::compile(e, wat(c.text));
    ASSERT_TRUE(m);
    auto i = Linker(e).instantiate(s, *m);
    ASSERT_FALSE(i) << c.text;
    EXPECT_EQ(i.error().message, "failed to instantiate the module");
    EXPECT_EQ(i.error().trap, c.trap);
    EXPECT_THAT(i.error().text(), HasSubstr(trap_message(c.trap)));
  }
}

// ---- bounds on what one call may spend ------------------------------------------------------

constexpr const char* kCounter = R"((module
  (func (export "count") (param i32) (result i32) (local i32)
    (block (loop (br_if 1 (i32.ge_u (local.get 1) (local.get 0)))
      (local.set 1 (i32.add (local.get 1) (i32.const 1))) (br 0)))
    (local.get 1))
  (func (export "spin") (loop (br 0)))))";

// The smallest budget under which `count(n)` completes, found by bisection.
uint64_t budget_needed(int32_t n) {
  // The binary is built once; every probe compiles it in a fresh engine with its own budget.
  static const std::vector<uint8_t> bytes = wat(kCounter);
  // Bisects [1, 4096] for the smallest budget under which the call succeeds, assuming a larger
  // budget never turns success into failure.
  uint64_t lo = 1, hi = 4096;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    Config c;
    c.max_instructions_per_call = mid;
    Engine e = make_engine(c);
    Store s(e);
    auto i = Linker(e).instantiate(s, *Module::compile(e, bytes));
    if (i->get_typed_func<int32_t(int32_t)>("count")->call(n)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

TEST(Budget, CountsEveryInstructionExactlyAndAfreshForEachCall) {
  const uint64_t b10 = budget_needed(10), b20 = budget_needed(20), b30 = budget_needed(30);
  EXPECT_GT(b10, 10u);
  EXPECT_LT(b30, 4096u);
  // Exact counting makes the cost c + d * n, so equal steps of 10 iterations add equal cost.
  EXPECT_EQ(b30 - b20, b20 - b10);  // the same cost per iteration: counted, not timed

  Config c;
  c.max_instructions_per_call = b20;
  auto g = Guest::load(kCounter, c);
  auto count = *g.instance.get_typed_func<int32_t(int32_t)>("count");
  // b20 is just enough for count(20), so repeating it succeeds only if each call starts with a
  // fresh budget, and count(21) runs out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*count.call(20), 20);  // the budget is per call, not per store
  auto over = count.call(21);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().trap, Trap::InstructionBudgetExhausted);
  EXPECT_EQ(over.error().causes.back(), "wasm trap: instruction budget of the call exhausted");
  EXPECT_EQ(*count.call(20), 20);  // the store stays usable after the trap
}

TEST(Budget, EndsACallThatNeverReturnsAndAStartThatNeverEnds) {
  Config c;
  c.max_instructions_per_call = 1'000'000;
  auto g = Guest::load(kCounter, c);
  auto spin = g.instance.get_typed_func<void()>("spin");
  // With 1000000 instructions, spin stops with the budget trap.
  auto r = spin->call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().trap, Trap::InstructionBudgetExhausted);

  Engine e = make_engine(c);
  auto m = Module::compile(e, wat("(module (func $s (loop (br 0))) (start $s))"));
  ASSERT_TRUE(m);
  Store s(e);
  // The same bound ends a start function, and the failure is reported as an instantiation error.
  auto i = Linker(e).instantiate(s, *m);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message, "failed to instantiate the module");
  EXPECT_EQ(i.error().trap, Trap::InstructionBudgetExhausted);

  // Without a bound the same loop count runs to its end.
  auto free = Guest::load(kCounter);
  // 3000000 iterations would far exceed the 1000000 budget used above.
  EXPECT_EQ(*free.instance.get_typed_func<int32_t(int32_t)>("count")->call(3'000'000), 3'000'000);
}

TEST(MemoryLimit, GrowthPastItTrapsAndAMemoryThatStartsAboveItIsRefused) {
  Config c;
  c.memory_reservation = 2 * kPageSize;
  c.max_memory_bytes = 4 * kPageSize;
  auto g = Guest::load(R"((module (memory (export "memory") 1)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))",
                       c);
  auto grow = *g.instance.get_typed_func<int32_t(int32_t)>("grow");
  // grow(3) takes 1 page to 4, exactly the limit, and returns the old size 1. Growing by one more
  // page traps instead of returning -1, and the size stays 4.
  EXPECT_EQ(*grow.call(3), 1);  // up to the limit exactly
  auto r = grow.call(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().trap, Trap::MemoryLimitExceeded);
  EXPECT_EQ(g.instance.get_memory("memory")->pages(), 4u);
  EXPECT_EQ(*grow.call(0), 4);

  // The memory's own maximum below the limit keeps the ordinary refusal.
  auto own = Guest::load(R"((module (memory 1 2)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))",
                         c);
  // This memory's own maximum is 2, so growing from 1 to 3 gives the ordinary -1 without a trap.
  EXPECT_EQ(*own.instance.get_typed_func<int32_t(int32_t)>("grow")->call(2), -1);

  Engine e = make_engine(c);
  // An initial size of 5 pages is above the 4-page limit and is refused at instantiation.
  auto m = Module::compile(e, wat("(module (memory 5))"));
  ASSERT_TRUE(m);
  Store s(e);
  auto i = Linker(e).instantiate(s, *m);
  ASSERT_FALSE(i);
  EXPECT_THAT(i.error().text(), HasSubstr("5 pages exceed the limit of 4 pages"));

  Config odd;
  // The limit must be whole pages, so 65537 bytes is refused.
  odd.max_memory_bytes = kPageSize + 1;
  auto bad = Engine::create(odd);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("memory limit of 65537 bytes"));
}

}  // namespace
}  // namespace zyr::wasm
