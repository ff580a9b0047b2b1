// The interpreter: one threaded loop over the translated code. Guest calls never
// recurse on the host stack; frames live in the store's bounded guest stack.

#include "platform/wasm/store.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace zyr::wasm::detail {
namespace {

// Slots are untyped 64-bit words. An f32 lives in the low 32 bits with the upper bits zero, and an
// f64 uses all 64. These helpers convert by bit copy, so NaN payloads are kept.
inline float F32(uint64_t s) { return std::bit_cast<float>(uint32_t(s)); }
inline double F64(uint64_t s) { return std::bit_cast<double>(s); }
inline uint64_t B32(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t B64(double d) { return std::bit_cast<uint64_t>(d); }

// min and max propagate NaN and order -0 below +0, unlike the C library's.
inline uint64_t f32_min(uint64_t a, uint64_t b) {
  float x = F32(a), y = F32(b);
  // A NaN operand makes the sum a NaN, which is returned instead of either operand.
  if (x != x || y != y) return B32(x + y);
  // Equal values can differ only in the sign of a zero. OR-ing the bits makes min(-0, +0) return
  // -0, and max uses AND to return +0.
  if (x == y) return uint32_t(a) | uint32_t(b);
  return x < y ? uint32_t(a) : uint32_t(b);
}
inline uint64_t f32_max(uint64_t a, uint64_t b) {
  float x = F32(a), y = F32(b);
  if (x != x || y != y) return B32(x + y);
  if (x == y) return uint32_t(a) & uint32_t(b);
  return x > y ? uint32_t(a) : uint32_t(b);
}
inline uint64_t f64_min(uint64_t a, uint64_t b) {
  double x = F64(a), y = F64(b);
  if (x != x || y != y) return B64(x + y);
  if (x == y) return a | b;
  return x < y ? a : b;
}
inline uint64_t f64_max(uint64_t a, uint64_t b) {
  double x = F64(a), y = F64(b);
  if (x != x || y != y) return B64(x + y);
  if (x == y) return a & b;
  return x > y ? a : b;
}

// Saturating truncations: NaN gives 0, out-of-range values the nearest bound.
template <class I, class F>
inline I trunc_sat(F x) {
  // A NaN input gives 0 rather than either bound.
  if (x != x) return 0;
  constexpr F lo = F(std::numeric_limits<I>::min());
  // 2^N (or 2^(N-1)) is exact in F; anything at or above it saturates.
  constexpr F hi_excl = std::is_signed_v<I> ? -lo : F(std::numeric_limits<I>::max() / 2 + 1) * F(2);
  // For unsigned targets, anything at or below -1 becomes 0. Values between -1 and 0 reach the
  // cast below and truncate to 0.
  if (std::is_signed_v<I> ? x < lo : x <= F(-1)) return std::numeric_limits<I>::min();
  // Example for uint32_t: hi_excl is 2147483648 * 2 = 4294967296, so 4294967296.0 saturates to
  // 4294967295, while the double 4294967295.0 converts exactly.
  if (x >= hi_excl) return std::numeric_limits<I>::max();
  // Within range, the cast truncates toward zero.
  return I(x);
}

// Rounding to integral values without the C library (whose functions may also return a
// signalling NaN unquieted). Values of 2^23 (2^52) and more are integral already;
// below that the truncation through an integer is exact, and the sign of a zero result
// is the argument's.
enum class Round { Floor, Ceil, Trunc, Nearest };
template <Round mode, class F>
inline F round_to_integral(F x) {
  using I = std::conditional_t<sizeof(F) == 4, int32_t, int64_t>;
  // 2^23 for float and 2^52 for double.
  constexpr F big = sizeof(F) == 4 ? F(8388608.0) : F(4503599627370496.0);
  // x + x returns a NaN quieted, rather than the operand itself.
  if (x != x) return x + x;
  // Also catches infinities, since the comparison is false for them.
  if (!(std::fabs(x) < big)) return x;
  // The cast truncates toward zero, and each mode then corrects the result by one where needed.
  I i = I(x);
  F t = F(i);
  if constexpr (mode == Round::Floor) {
    // Example: -1.5 truncates to -1, which is above x, so the result is -2.
    if (t > x) t -= F(1);
  } else if constexpr (mode == Round::Ceil) {
    if (t < x) t += F(1);
  } else if constexpr (mode == Round::Nearest) {
    F frac = std::fabs(x - t);
    // Ties go to the even neighbour, so a half case moves away from zero only when i is odd.
    // Examples: 2.5 gives i = 2 with frac 0.5 and stays 2; 3.5 gives i = 3 and becomes 4; -2.7
    // gives -2 with frac 0.7 and becomes -3.
    if (frac > F(0.5) || (frac == F(0.5) && (i & 1))) t += x < F(0) ? F(-1) : F(1);
  }
  // Example: ceil(-0.5) gives t = 0, and copysign turns it into -0.
  return std::copysign(t, x);
}

// Also the entry frame's return address: L_ret compares pc with it to leave the loop.
uint32_t exit_code[1] = {0};  // the `exit` handler's word is 0

}  // namespace

// Runs compiled function cf of instance inst with its frame at fp, whose first slots the caller
// has already filled with the arguments. Runs until that call returns or traps: it returns nullopt
// on return, or the trap with trap_pc and trap_inst set in the store. With cf null, it only writes
// the handler table's address to *fp.
std::optional<Trap> execute(StoreData* st, InstanceData* inst, const CompiledFunc* cf, uint64_t* fp) {
// Each handler word is the byte distance from L_exit to its label, so L_exit's word is 0. The
// table follows the order of ZYR_WASM_OPS.
#define ZYR_WASM_WORD(name) int32_t((char*)&&L_##name - (char*)&&L_exit),
  static const int32_t words[] = {ZYR_WASM_OPS(ZYR_WASM_WORD)};
#undef ZYR_WASM_WORD
  if (cf == nullptr) {
    // Asked for the handler table only.
    *reinterpret_cast<const int32_t**>(fp) = words;
    return std::nullopt;
  }

  // Every handler address is formed from this one base, so translated code holds 32-bit words
  // instead of pointers.
  const char* const base = (const char*)&&L_exit;
  uint64_t* const stack_end = st->stack_end;
  Frame* const frames_end = st->frames_end;
  // frame points at the next free entry of the store's frame array. Each entry holds the resume pc
  // and the caller's fp and instance.
  Frame* frame = st->frames;
  // pc points at the current instruction's handler word, and its operands follow as further 32-bit
  // words.
  const uint32_t* pc;
  // mem and memsize cache memory 0. They are reloaded wherever memory may have changed or the
  // instance may have switched.
  const uint8_t* mem;
  uint64_t memsize;
  Trap trap = Trap::Unreachable;

  // Shared by the call handlers.
  FuncInst* callee = nullptr;
  uint64_t* callee_fp = nullptr;
  const uint32_t* return_pc = nullptr;

  // Every instruction started spends one unit of the call's budget.
  // Every instruction started spends one unit of the call's budget. Signed, so that the
  // decrement itself sets the flag the check reads.
  int64_t budget = st->budget;
// Spends budget, then jumps to base plus the word at pc. Example: with a budget of 1, the first
// NEXT leaves 0 and runs; the second makes it -1 and traps.
#define NEXT()                                                               \
  do {                                                                       \
    if (__builtin_expect(--budget < 0, 0)) TRAP(InstructionBudgetExhausted); \
    goto* (const void*)(base + int32_t(*pc));                                \
  } while (0)
// Operand k of the current instruction is a slot index into the current frame; S(1) is usually the
// result slot.
#define S(k) fp[pc[k]]
#define TRAP(t)       \
  do {                \
    trap = Trap::t;   \
    goto trapped;     \
  } while (0)
// Must follow any instance switch, memory.grow or host call, because the memory's base and size
// can change.
#define RELOAD_MEMORY()              \
  do {                               \
    mem = inst->mem0->base;          \
    memsize = inst->mem0->size;      \
  } while (0)
// Enters compiled function `CF` of the current instance with its frame at `NFP`.
#define ENTER(CF, NFP, RET)                                                          \
  do {                                                                               \
    const CompiledFunc* cf_ = (CF);                                                  \
    uint64_t* nfp_ = (NFP);                                                          \
    if (frame == frames_end || uint64_t(stack_end - nfp_) < cf_->frame_slots)        \
      TRAP(CallStackExhausted);                                                      \
    *frame++ = Frame{(RET), fp, inst};                                               \
    fp = nfp_;                                                                       \
    for (uint32_t i_ = cf_->num_params; i_ < cf_->num_locals; ++i_) fp[i_] = 0;      \
    const uint64_t* k_ = inst->consts + cf_->const_offset;                           \
    for (uint32_t i_ = 0; i_ < cf_->num_consts; ++i_) fp[cf_->num_locals + i_] = k_[i_]; \
    pc = inst->code + cf_->code_offset;                                              \
    NEXT();                                                                          \
  } while (0)

  // The entry frame returns to `exit`.
  pc = exit_code;
  // Loads memory for the entry instance before the first instruction runs.
  RELOAD_MEMORY();
  {
    uint64_t* entry_fp = fp;
    // The saved frame's fp is null; L_ret leaves through L_exit before it could be used.
    fp = nullptr;
    // Pushes a frame whose return pc is exit_code, so the matching return ends the loop.
    ENTER(cf, entry_fp, exit_code);
  }

// Reached only when the entry function returns.
L_exit:
  return std::nullopt;

L_unreachable:
  TRAP(Unreachable);

// Layout: handler word, destination slot, source slot. pc advances by the instruction's word
// count.
L_copy:
  S(1) = S(2);
  pc += 3;
  NEXT();

L_select:
  // The condition is the low 32 bits of S(4): nonzero picks S(2), zero picks S(3).
  S(1) = uint32_t(S(4)) ? S(2) : S(3);
  pc += 5;
  NEXT();

L_br:
  // Branch offsets count words from the branch's own first word and may be negative.
  pc += int32_t(pc[1]);
  NEXT();

L_br_if:
  // When the branch is not taken, pc skips the three words of this instruction.
  pc += uint32_t(S(1)) ? int32_t(pc[2]) : 3;
  NEXT();

L_br_unless:
  pc += uint32_t(S(1)) ? 3 : int32_t(pc[2]);
  NEXT();

// pc[2] counts the targets including the default, which is last, so any index at or past the last
// takes the default. Example: with n = 3 and i = 7, i becomes 2.
L_br_table: {
  uint32_t i = uint32_t(S(1));
  uint32_t n = pc[2];
  if (i >= n - 1) i = n - 1;
  pc += int32_t(pc[3 + i]);
  NEXT();
}

#define BR_CMP(name, T, expr)                  \
  L_br_##name : {                              \
    T a = T(S(1)), b = T(S(2));                \
    pc += (expr) ? int32_t(pc[3]) : 4;         \
    NEXT();                                    \
  }
  // Compare-and-branch in four words: handler, two operand slots and offset. Taken adds the
  // offset; not taken skips the four words.
  BR_CMP(i32_eq, uint32_t, a == b)
  BR_CMP(i32_ne, uint32_t, a != b)
  BR_CMP(i32_lt_s, uint32_t, int32_t(a) < int32_t(b))
  BR_CMP(i32_lt_u, uint32_t, a < b)
  BR_CMP(i32_gt_s, uint32_t, int32_t(a) > int32_t(b))
  BR_CMP(i32_gt_u, uint32_t, a > b)
  BR_CMP(i32_le_s, uint32_t, int32_t(a) <= int32_t(b))
  BR_CMP(i32_le_u, uint32_t, a <= b)
  BR_CMP(i32_ge_s, uint32_t, int32_t(a) >= int32_t(b))
  BR_CMP(i32_ge_u, uint32_t, a >= b)
  BR_CMP(i64_eq, uint64_t, a == b)
  BR_CMP(i64_ne, uint64_t, a != b)
  BR_CMP(i64_lt_s, uint64_t, int64_t(a) < int64_t(b))
  BR_CMP(i64_lt_u, uint64_t, a < b)
  BR_CMP(i64_gt_s, uint64_t, int64_t(a) > int64_t(b))
  BR_CMP(i64_gt_u, uint64_t, a > b)
  BR_CMP(i64_le_s, uint64_t, int64_t(a) <= int64_t(b))
  BR_CMP(i64_le_u, uint64_t, a <= b)
  BR_CMP(i64_ge_s, uint64_t, int64_t(a) >= int64_t(b))
  BR_CMP(i64_ge_u, uint64_t, a >= b)
#undef BR_CMP

L_br_i64_eqz:
  // Tests all 64 bits of the slot.
  pc += S(1) == 0 ? int32_t(pc[2]) : 3;
  NEXT();

L_br_i64_nez:
  pc += S(1) != 0 ? int32_t(pc[2]) : 3;
  NEXT();

// Writes the single result to slot 0 of the returning frame, which is the caller's slot pc[1] from
// the call, then falls into L_ret.
L_ret1:
  fp[0] = S(1);
L_ret: {
  // Pops the caller's entry and restores its pc, fp and instance.
  --frame;
  pc = frame->pc;
  fp = frame->fp;
  inst = frame->inst;
  // Returning from the entry function ends execute here, without reloading memory.
  if (pc == exit_code) goto L_exit;
  // The caller may belong to another instance, so the memory cache is refreshed.
  RELOAD_MEMORY();
  NEXT();
}

L_call:
  // pc[1] is the slot inside the caller's frame where the callee's frame begins, and pc[2] a
  // compiled function of this instance. Resuming at pc + 3 skips the call's words.
  ENTER(inst->cfuncs + pc[2], fp + pc[1], pc + 3);

L_call_import:
  // Imported and indirect calls go through a FuncInst, which may be a host function, another
  // instance's function or this instance's own.
  callee = inst->funcs[pc[2]];
  callee_fp = fp + pc[1];
  return_pc = pc + 3;
  goto call_funcinst;

L_call_indirect: {
  TableInst* t = inst->tables[pc[4]];
  uint32_t i = uint32_t(S(2));
  // An index past the end, a null entry and a type id differing from pc[3] each give their own
  // trap, checked in that order.
  if (i >= t->elems.size()) TRAP(UndefinedElement);
  // Table entries hold FuncInst pointers as 64-bit words, with null as 0.
  callee = reinterpret_cast<FuncInst*>(t->elems[i]);
  if (callee == nullptr) TRAP(UninitializedElement);
  if (callee->type_id != pc[3]) TRAP(IndirectCallTypeMismatch);
  callee_fp = fp + pc[1];
  return_pc = pc + 5;
  goto call_funcinst;
}

call_funcinst:
  if (callee->code == nullptr) {
    // Host functions get no frame entry; they only need room at callee_fp for their parameters and
    // their results.
    if (uint64_t(stack_end - callee_fp) < std::max(callee->type.params.size(), callee->type.results.size()))
      TRAP(CallStackExhausted);
    // A false result from call_host becomes a HostError trap.
    if (!call_host(*st, callee, callee_fp)) TRAP(HostError);
    pc = return_pc;
    // The host may have grown memory, so the cache is refreshed.
    RELOAD_MEMORY();
    NEXT();
  }
  if (callee->inst != inst) {
    // Another instance's function: push our frame, then switch instance.
    if (frame == frames_end || uint64_t(stack_end - callee_fp) < callee->code->frame_slots)
      TRAP(CallStackExhausted);
    *frame++ = Frame{return_pc, fp, inst};
    // The instance must switch before constants and code are located, because both come from the
    // callee's instance. ENTER reads the current inst, so the setup is repeated here after the
    // switch.
    inst = callee->inst;
    RELOAD_MEMORY();
    const CompiledFunc* c = callee->code;
    fp = callee_fp;
    for (uint32_t i = c->num_params; i < c->num_locals; ++i) fp[i] = 0;
    const uint64_t* k = inst->consts + c->const_offset;
    for (uint32_t i = 0; i < c->num_consts; ++i) fp[c->num_locals + i] = k[i];
    pc = inst->code + c->code_offset;
    NEXT();
  }
  // For the same instance, ENTER performs the capacity checks, the frame push and the frame setup.
  ENTER(callee->code, callee_fp, return_pc);

L_global_get:
  // Globals are reached through per-instance pointers to their cells.
  S(1) = inst->globals[pc[2]]->value;
  pc += 3;
  NEXT();

L_global_set:
  inst->globals[pc[2]]->value = S(1);
  pc += 3;
  NEXT();

L_ref_func:
  // A function reference is the FuncInst pointer itself, so ref.is_null tests the slot for 0.
  S(1) = reinterpret_cast<uint64_t>(inst->funcs[pc[2]]);
  pc += 3;
  NEXT();

L_ref_is_null:
  S(1) = S(2) == 0 ? 1 : 0;
  pc += 3;
  NEXT();

  // Effective addresses are 33-bit sums computed in 64 bits: no wrap-around.
#define LOAD(name, T, conv)                                  \
  L_##name : {                                               \
    uint64_t ea = uint64_t(uint32_t(S(2))) + pc[3];          \
    if (ea + sizeof(T) > memsize) TRAP(MemoryOutOfBounds);   \
    T v;                                                     \
    std::memcpy(&v, mem + ea, sizeof(T));                    \
    S(1) = conv;                                             \
    pc += 4;                                                 \
    NEXT();                                                  \
  }
  // Example: address 0xFFFFFFFF with offset 8 gives ea 0x100000007, which traps instead of
  // wrapping to 7. Sign-extending loads into i32 keep the upper 32 bits of the slot zero.
  LOAD(i32_load, uint32_t, uint64_t(v))
  LOAD(i64_load, uint64_t, v)
  LOAD(i32_load8_s, int8_t, uint64_t(uint32_t(int32_t(v))))
  LOAD(i32_load8_u, uint8_t, uint64_t(v))
  LOAD(i32_load16_s, int16_t, uint64_t(uint32_t(int32_t(v))))
  LOAD(i32_load16_u, uint16_t, uint64_t(v))
  LOAD(i64_load8_s, int8_t, uint64_t(int64_t(v)))
  LOAD(i64_load8_u, uint8_t, uint64_t(v))
  LOAD(i64_load16_s, int16_t, uint64_t(int64_t(v)))
  LOAD(i64_load16_u, uint16_t, uint64_t(v))
  LOAD(i64_load32_s, int32_t, uint64_t(int64_t(v)))
  LOAD(i64_load32_u, uint32_t, uint64_t(v))
#undef LOAD

#define STORE(name, T)                                       \
  L_##name : {                                               \
    uint64_t ea = uint64_t(uint32_t(S(1))) + pc[3];          \
    if (ea + sizeof(T) > memsize) TRAP(MemoryOutOfBounds);   \
    T v = T(S(2));                                           \
    std::memcpy(const_cast<uint8_t*>(mem) + ea, &v, sizeof(T)); \
    pc += 4;                                                 \
    NEXT();                                                  \
  }
  STORE(i32_store, uint32_t)
  STORE(i64_store, uint64_t)
  STORE(i32_store8, uint8_t)
  STORE(i32_store16, uint16_t)
#undef STORE

  // The same accesses with the address formed from two slots.
#define LOAD_IX(name, T, conv)                                                 \
  L_##name##_ix : {                                                            \
    uint64_t ea = uint64_t(uint32_t(uint32_t(S(2)) + uint32_t(S(3)))) + pc[4]; \
    if (ea + sizeof(T) > memsize) TRAP(MemoryOutOfBounds);                     \
    T v;                                                                       \
    std::memcpy(&v, mem + ea, sizeof(T));                                      \
    S(1) = conv;                                                               \
    pc += 5;                                                                   \
    NEXT();                                                                    \
  }
  LOAD_IX(i32_load, uint32_t, uint64_t(v))
  LOAD_IX(i64_load, uint64_t, v)
  LOAD_IX(i32_load8_s, int8_t, uint64_t(uint32_t(int32_t(v))))
  LOAD_IX(i32_load8_u, uint8_t, uint64_t(v))
  LOAD_IX(i32_load16_s, int16_t, uint64_t(uint32_t(int32_t(v))))
  LOAD_IX(i32_load16_u, uint16_t, uint64_t(v))
  LOAD_IX(i64_load8_s, int8_t, uint64_t(int64_t(v)))
  LOAD_IX(i64_load8_u, uint8_t, uint64_t(v))
  LOAD_IX(i64_load16_s, int16_t, uint64_t(int64_t(v)))
  LOAD_IX(i64_load16_u, uint16_t, uint64_t(v))
  LOAD_IX(i64_load32_s, int32_t, uint64_t(int64_t(v)))
  LOAD_IX(i64_load32_u, uint32_t, uint64_t(v))
#undef LOAD_IX

#define STORE_IX(name, T)                                                      \
  L_##name##_ix : {                                                            \
    uint64_t ea = uint64_t(uint32_t(uint32_t(S(1)) + uint32_t(S(2)))) + pc[4]; \
    if (ea + sizeof(T) > memsize) TRAP(MemoryOutOfBounds);                     \
    T v = T(S(3));                                                             \
    std::memcpy(const_cast<uint8_t*>(mem) + ea, &v, sizeof(T));                \
    pc += 5;                                                                   \
    NEXT();                                                                    \
  }
  STORE_IX(i32_store, uint32_t)
  STORE_IX(i64_store, uint64_t)
  STORE_IX(i32_store8, uint8_t)
  STORE_IX(i32_store16, uint16_t)
#undef STORE_IX

  // Multiply, round, then add or subtract and round again: no fused rounding.
#define MADD(name, F, B, expr)                          \
  L_##name : {                                          \
    auto p = F(S(2)), q = F(S(3)), r = F(S(4));         \
    S(1) = B(expr);                                     \
    pc += 5;                                            \
    NEXT();                                             \
  }
  MADD(f32_madd, F32, B32, p * q + r)
  MADD(f32_msub, F32, B32, p * q - r)
  MADD(f32_cmadd, F32, B32, p + q * r)
  MADD(f32_cmsub, F32, B32, p - q * r)
  MADD(f64_madd, F64, B64, p * q + r)
  MADD(f64_msub, F64, B64, p * q - r)
  MADD(f64_cmadd, F64, B64, p + q * r)
  MADD(f64_cmsub, F64, B64, p - q * r)
#undef MADD

L_memory_size:
  // The page count is derived from the cached byte size.
  S(1) = memsize / kPageSize;
  pc += 2;
  NEXT();

L_memory_grow: {
  // The delta is the low 32 bits of S(2). Only kOverLimit traps; any other result, even a negative
  // one, is stored as 32 bits, so -1 becomes 0xFFFFFFFF.
  int64_t r = inst->mem0->grow(uint32_t(S(2)));
  if (r == MemoryInst::kOverLimit) TRAP(MemoryLimitExceeded);
  // Growth may move the memory, so the cache is refreshed before the next access.
  RELOAD_MEMORY();
  S(1) = uint32_t(int32_t(r));
  pc += 3;
  NEXT();
}

L_memory_fill: {
  uint64_t d = uint32_t(S(1)), n = uint32_t(S(3));
  // The sum is taken in 64 bits: n = 0 succeeds at d = memsize but traps at any d beyond it.
  if (d + n > memsize) TRAP(MemoryOutOfBounds);
  if (n) std::memset(const_cast<uint8_t*>(mem) + d, int(uint8_t(S(2))), n);
  pc += 4;
  NEXT();
}

L_memory_copy: {
  uint64_t d = uint32_t(S(1)), s = uint32_t(S(2)), n = uint32_t(S(3));
  if (d + n > memsize || s + n > memsize) TRAP(MemoryOutOfBounds);
  // memmove is used because the source and destination ranges may overlap.
  if (n) std::memmove(const_cast<uint8_t*>(mem) + d, mem + s, n);
  pc += 4;
  NEXT();
}

L_memory_init: {
  uint64_t d = uint32_t(S(1)), s = uint32_t(S(2)), n = uint32_t(S(3));
  uint32_t seg = pc[4];
  const auto& bytes = inst->module->desc.datas[seg].bytes;
  // A dropped segment acts as length 0, so only a zero-length init from source 0 succeeds.
  uint64_t len = inst->data_dropped[seg] ? 0 : bytes.size();
  // Both ranges are checked before any byte is written.
  if (s + n > len || d + n > memsize) TRAP(MemoryOutOfBounds);
  if (n) std::memcpy(const_cast<uint8_t*>(mem) + d, bytes.data() + s, n);
  pc += 5;
  NEXT();
}

L_data_drop:
  // Only flags the segment; its bytes stay in the module descriptor.
  inst->data_dropped[pc[1]] = 1;
  pc += 2;
  NEXT();

L_table_get: {
  TableInst* t = inst->tables[pc[3]];
  uint32_t i = uint32_t(S(2));
  if (i >= t->elems.size()) TRAP(TableOutOfBounds);
  S(1) = t->elems[i];
  pc += 4;
  NEXT();
}

L_table_set: {
  TableInst* t = inst->tables[pc[3]];
  uint32_t i = uint32_t(S(1));
  if (i >= t->elems.size()) TRAP(TableOutOfBounds);
  t->elems[i] = S(2);
  pc += 4;
  NEXT();
}

L_table_size:
  S(1) = uint32_t(inst->tables[pc[2]]->elems.size());
  pc += 3;
  NEXT();

L_table_grow: {
  TableInst* t = inst->tables[pc[4]];
  // S(2) is the fill value and S(3) the delta. No result traps; it is stored in the low 32 bits as
  // is.
  int64_t r = t->grow(uint32_t(S(3)), S(2));
  S(1) = uint32_t(int32_t(r));
  pc += 5;
  NEXT();
}

L_table_fill: {
  TableInst* t = inst->tables[pc[4]];
  uint64_t i = uint32_t(S(1)), n = uint32_t(S(3));
  uint64_t v = S(2);
  if (i + n > t->elems.size()) TRAP(TableOutOfBounds);
  // The range was checked first, so a fill is either complete or does not start.
  for (uint64_t k = 0; k < n; ++k) t->elems[i + k] = v;
  pc += 5;
  NEXT();
}

L_table_copy: {
  TableInst* dt = inst->tables[pc[4]];
  TableInst* srct = inst->tables[pc[5]];
  uint64_t d = uint32_t(S(1)), s = uint32_t(S(2)), n = uint32_t(S(3));
  if (s + n > srct->elems.size() || d + n > dt->elems.size()) TRAP(TableOutOfBounds);
  // memmove covers a copy within one table whose ranges overlap.
  if (n) std::memmove(dt->elems.data() + d, srct->elems.data() + s, n * sizeof(uint64_t));
  pc += 6;
  NEXT();
}

L_table_init: {
  TableInst* t = inst->tables[pc[4]];
  const auto& seg = inst->elems[pc[5]];
  uint64_t d = uint32_t(S(1)), s = uint32_t(S(2)), n = uint32_t(S(3));
  // Uses the instance's own copy of the segment. After elem.drop that copy is empty, so any n > 0
  // traps.
  if (s + n > seg.size() || d + n > t->elems.size()) TRAP(TableOutOfBounds);
  if (n) std::memcpy(t->elems.data() + d, seg.data() + s, n * sizeof(uint64_t));
  pc += 6;
  NEXT();
}

L_elem_drop:
  // shrink_to_fit releases the storage, and the resulting size of 0 makes any later table.init
  // with n > 0 trap.
  inst->elems[pc[1]].clear();
  inst->elems[pc[1]].shrink_to_fit();
  pc += 2;
  NEXT();

#define UN(name, expr)       \
  L_##name : {               \
    uint64_t a = S(2);       \
    (void)a;                 \
    S(1) = (expr);           \
    pc += 3;                 \
    NEXT();                  \
  }
#define BIN(name, expr)             \
  L_##name : {                      \
    uint64_t a = S(2), b = S(3);    \
    S(1) = (expr);                  \
    pc += 4;                        \
    NEXT();                         \
  }
// U32 takes the slot's low word, I32 reads that word as signed, and I64 reads the whole slot as
// signed. Results passed through U32 keep the upper half zero.
#define U32(x) uint32_t(x)
#define I32(x) int32_t(uint32_t(x))
#define I64(x) int64_t(x)

  // Comparisons store 1 or 0 through the bool conversion.
  UN(i32_eqz, U32(a) == 0)
  BIN(i32_eq, U32(a) == U32(b))
  BIN(i32_ne, U32(a) != U32(b))
  BIN(i32_lt_s, I32(a) < I32(b))
  BIN(i32_lt_u, U32(a) < U32(b))
  BIN(i32_gt_s, I32(a) > I32(b))
  BIN(i32_gt_u, U32(a) > U32(b))
  BIN(i32_le_s, I32(a) <= I32(b))
  BIN(i32_le_u, U32(a) <= U32(b))
  BIN(i32_ge_s, I32(a) >= I32(b))
  BIN(i32_ge_u, U32(a) >= U32(b))
  UN(i64_eqz, a == 0)
  BIN(i64_eq, a == b)
  BIN(i64_ne, a != b)
  BIN(i64_lt_s, I64(a) < I64(b))
  BIN(i64_lt_u, a < b)
  BIN(i64_gt_s, I64(a) > I64(b))
  BIN(i64_gt_u, a > b)
  BIN(i64_le_s, I64(a) <= I64(b))
  BIN(i64_le_u, a <= b)
  BIN(i64_ge_s, I64(a) >= I64(b))
  BIN(i64_ge_u, a >= b)
  BIN(f32_eq, F32(a) == F32(b))
  BIN(f32_ne, F32(a) != F32(b))
  BIN(f32_lt, F32(a) < F32(b))
  BIN(f32_gt, F32(a) > F32(b))
  BIN(f32_le, F32(a) <= F32(b))
  BIN(f32_ge, F32(a) >= F32(b))
  BIN(f64_eq, F64(a) == F64(b))
  BIN(f64_ne, F64(a) != F64(b))
  BIN(f64_lt, F64(a) < F64(b))
  BIN(f64_gt, F64(a) > F64(b))
  BIN(f64_le, F64(a) <= F64(b))
  BIN(f64_ge, F64(a) >= F64(b))

  UN(i32_clz, uint64_t(std::countl_zero(U32(a))))
  UN(i32_ctz, uint64_t(std::countr_zero(U32(a))))
  UN(i32_popcnt, uint64_t(std::popcount(U32(a))))
  BIN(i32_add, U32(U32(a) + U32(b)))
  BIN(i32_sub, U32(U32(a) - U32(b)))
  BIN(i32_mul, U32(U32(a) * U32(b)))
L_i32_div_s: {
  int32_t a = I32(S(2)), b = I32(S(3));
  if (b == 0) TRAP(IntegerDivideByZero);
  // INT32_MIN / -1 has no i32 result, so it traps instead of dividing.
  if (a == std::numeric_limits<int32_t>::min() && b == -1) TRAP(IntegerOverflow);
  S(1) = U32(a / b);
  pc += 4;
  NEXT();
}
L_i32_div_u: {
  uint32_t a = U32(S(2)), b = U32(S(3));
  if (b == 0) TRAP(IntegerDivideByZero);
  S(1) = a / b;
  pc += 4;
  NEXT();
}
L_i32_rem_s: {
  int32_t a = I32(S(2)), b = I32(S(3));
  if (b == 0) TRAP(IntegerDivideByZero);
  // A remainder by -1 is always 0. Answering it without dividing avoids INT32_MIN % -1, which C++
  // leaves undefined.
  S(1) = b == -1 ? 0 : U32(a % b);
  pc += 4;
  NEXT();
}
L_i32_rem_u: {
  uint32_t a = U32(S(2)), b = U32(S(3));
  if (b == 0) TRAP(IntegerDivideByZero);
  S(1) = a % b;
  pc += 4;
  NEXT();
}
  // Shift and rotate counts use only the low five bits, so a shift by 33 shifts by 1.
  BIN(i32_and, U32(a) & U32(b))
  BIN(i32_or, U32(a) | U32(b))
  BIN(i32_xor, U32(a) ^ U32(b))
  BIN(i32_shl, U32(U32(a) << (b & 31)))
  BIN(i32_shr_s, U32(I32(a) >> (b & 31)))
  BIN(i32_shr_u, U32(a) >> (b & 31))
  BIN(i32_rotl, std::rotl(U32(a), int(b & 31)))
  BIN(i32_rotr, std::rotr(U32(a), int(b & 31)))

  UN(i64_clz, uint64_t(std::countl_zero(a)))
  UN(i64_ctz, uint64_t(std::countr_zero(a)))
  UN(i64_popcnt, uint64_t(std::popcount(a)))
  BIN(i64_add, a + b)
  BIN(i64_sub, a - b)
  BIN(i64_mul, a * b)
L_i64_div_s: {
  int64_t a = I64(S(2)), b = I64(S(3));
  if (b == 0) TRAP(IntegerDivideByZero);
  if (a == std::numeric_limits<int64_t>::min() && b == -1) TRAP(IntegerOverflow);
  S(1) = uint64_t(a / b);
  pc += 4;
  NEXT();
}
L_i64_div_u: {
  uint64_t a = S(2), b = S(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  S(1) = a / b;
  pc += 4;
  NEXT();
}
L_i64_rem_s: {
  int64_t a = I64(S(2)), b = I64(S(3));
  if (b == 0) TRAP(IntegerDivideByZero);
  S(1) = b == -1 ? 0 : uint64_t(a % b);
  pc += 4;
  NEXT();
}
L_i64_rem_u: {
  uint64_t a = S(2), b = S(3);
  if (b == 0) TRAP(IntegerDivideByZero);
  S(1) = a % b;
  pc += 4;
  NEXT();
}
  // Here shift and rotate counts use the low six bits.
  BIN(i64_and, a & b)
  BIN(i64_or, a | b)
  BIN(i64_xor, a ^ b)
  BIN(i64_shl, a << (b & 63))
  BIN(i64_shr_s, uint64_t(I64(a) >> (b & 63)))
  BIN(i64_shr_u, a >> (b & 63))
  BIN(i64_rotl, std::rotl(a, int(b & 63)))
  BIN(i64_rotr, std::rotr(a, int(b & 63)))

  UN(f32_abs, U32(a) & 0x7FFFFFFFu)
  UN(f32_neg, U32(a) ^ 0x80000000u)
  UN(f32_ceil, B32(round_to_integral<Round::Ceil>(F32(a))))
  UN(f32_floor, B32(round_to_integral<Round::Floor>(F32(a))))
  UN(f32_trunc, B32(round_to_integral<Round::Trunc>(F32(a))))
  UN(f32_nearest, B32(round_to_integral<Round::Nearest>(F32(a))))
  UN(f32_sqrt, B32(std::sqrt(F32(a))))
  BIN(f32_add, B32(F32(a) + F32(b)))
  BIN(f32_sub, B32(F32(a) - F32(b)))
  BIN(f32_mul, B32(F32(a) * F32(b)))
  BIN(f32_div, B32(F32(a) / F32(b)))
  BIN(f32_min, f32_min(a, b))
  BIN(f32_max, f32_max(a, b))
  BIN(f32_copysign, (U32(a) & 0x7FFFFFFFu) | (U32(b) & 0x80000000u))

  UN(f64_abs, a & 0x7FFFFFFFFFFFFFFFull)
  UN(f64_neg, a ^ 0x8000000000000000ull)
  UN(f64_ceil, B64(round_to_integral<Round::Ceil>(F64(a))))
  UN(f64_floor, B64(round_to_integral<Round::Floor>(F64(a))))
  UN(f64_trunc, B64(round_to_integral<Round::Trunc>(F64(a))))
  UN(f64_nearest, B64(round_to_integral<Round::Nearest>(F64(a))))
  UN(f64_sqrt, B64(std::sqrt(F64(a))))
  BIN(f64_add, B64(F64(a) + F64(b)))
  BIN(f64_sub, B64(F64(a) - F64(b)))
  BIN(f64_mul, B64(F64(a) * F64(b)))
  BIN(f64_div, B64(F64(a) / F64(b)))
  BIN(f64_min, f64_min(a, b))
  BIN(f64_max, f64_max(a, b))
  BIN(f64_copysign, (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull))

  UN(i32_wrap_i64, U32(a))

  // Trapping truncations: NaN is an invalid conversion, anything outside the target
  // range (after truncation toward zero) an overflow.
#define TRUNC(name, F, FT, I, lo_ok, hi_ok)                   \
  L_##name : {                                                \
    FT x = F(S(2));                                           \
    if (x != x) TRAP(InvalidConversion);                      \
    if (!((lo_ok) && (hi_ok))) TRAP(IntegerOverflow);         \
    S(1) = uint64_t(I(x));                                    \
    pc += 3;                                                  \
    NEXT();                                                   \
  }
#define AS_U32(x) uint32_t(x)
#define AS_I32(x) uint32_t(int32_t(x))
#define AS_I64(x) uint64_t(int64_t(x))
#define AS_U64(x) uint64_t(x)
  TRUNC(i32_trunc_f32_s, F32, float, AS_I32, x >= -2147483648.0f, x < 2147483648.0f)
  TRUNC(i32_trunc_f32_u, F32, float, AS_U32, x > -1.0f, x < 4294967296.0f)
  TRUNC(i32_trunc_f64_s, F64, double, AS_I32, x > -2147483649.0, x < 2147483648.0)
  TRUNC(i32_trunc_f64_u, F64, double, AS_U32, x > -1.0, x < 4294967296.0)
  TRUNC(i64_trunc_f32_s, F32, float, AS_I64, x >= -9223372036854775808.0f, x < 9223372036854775808.0f)
  TRUNC(i64_trunc_f32_u, F32, float, AS_U64, x > -1.0f, x < 18446744073709551616.0f)
  TRUNC(i64_trunc_f64_s, F64, double, AS_I64, x >= -9223372036854775808.0, x < 9223372036854775808.0)
  TRUNC(i64_trunc_f64_u, F64, double, AS_U64, x > -1.0, x < 18446744073709551616.0)
#undef TRUNC

  UN(i64_extend_i32_s, uint64_t(int64_t(I32(a))))
  UN(i64_extend_i32_u, uint64_t(U32(a)))
  UN(f32_convert_i32_s, B32(float(I32(a))))
  UN(f32_convert_i32_u, B32(float(U32(a))))
  UN(f32_convert_i64_s, B32(float(I64(a))))
  UN(f32_convert_i64_u, B32(float(a)))
  UN(f32_demote_f64, B32(float(F64(a))))
  UN(f64_convert_i32_s, B64(double(I32(a))))
  UN(f64_convert_i32_u, B64(double(U32(a))))
  UN(f64_convert_i64_s, B64(double(I64(a))))
  UN(f64_convert_i64_u, B64(double(a)))
  UN(f64_promote_f32, B64(double(F32(a))))
  UN(i32_extend8_s, U32(int32_t(int8_t(a))))
  UN(i32_extend16_s, U32(int32_t(int16_t(a))))
  UN(i64_extend8_s, uint64_t(int64_t(int8_t(a))))
  UN(i64_extend16_s, uint64_t(int64_t(int16_t(a))))
  UN(i64_extend32_s, uint64_t(int64_t(int32_t(a))))
  UN(i32_trunc_sat_f32_s, U32(trunc_sat<int32_t>(F32(a))))
  UN(i32_trunc_sat_f32_u, U32(trunc_sat<uint32_t>(F32(a))))
  UN(i32_trunc_sat_f64_s, U32(trunc_sat<int32_t>(F64(a))))
  UN(i32_trunc_sat_f64_u, U32(trunc_sat<uint32_t>(F64(a))))
  UN(i64_trunc_sat_f32_s, uint64_t(trunc_sat<int64_t>(F32(a))))
  UN(i64_trunc_sat_f32_u, trunc_sat<uint64_t>(F32(a)))
  UN(i64_trunc_sat_f64_s, uint64_t(trunc_sat<int64_t>(F64(a))))
  UN(i64_trunc_sat_f64_u, trunc_sat<uint64_t>(F64(a)))

#undef UN
#undef BIN

trapped:
  // Records pc and instance at the trap. For a budget trap, pc points at the instruction that was
  // about to start.
  st->trap_pc = pc;
  st->trap_inst = inst;
  return trap;

#undef NEXT
#undef S
#undef TRAP
#undef RELOAD_MEMORY
#undef ENTER
}

// Fetches the handler table once, through execute's cf-null path, on first use.
const int32_t* handler_words() {
  static const int32_t* words = [] {
    const int32_t* w = nullptr;
    // The table's address comes back through the fp argument.
    execute(nullptr, nullptr, nullptr, reinterpret_cast<uint64_t*>(&w));
    return w;
  }();
  return words;
}

}  // namespace zyr::wasm::detail
