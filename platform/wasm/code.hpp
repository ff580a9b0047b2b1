#pragma once
// The internal instruction form that function bodies are translated into: three-address
// operations on frame slots with resolved branch targets, run by the interpreter.

#include "platform/wasm/module.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace zyr::wasm::detail {

// Every instruction is a run of 32-bit words: the handler word, then operands. Slot
// operands index 64-bit frame slots relative to the frame pointer; branch operands are
// word offsets relative to the instruction's first word. Fused forms: `_ix` memory
// accesses add two slots (wrapping at 32 bits, as `i32.add` does) to form the address;
// `madd`/`msub` are a multiply and an add or subtract, each rounded (`c` variants take
// the addend first).
#define ZYR_WASM_OPS(X)                                                                 \
  X(exit) X(unreachable) X(copy) X(select) X(br) X(br_if) X(br_unless) X(br_table)      \
  X(br_i32_eq) X(br_i32_ne) X(br_i32_lt_s) X(br_i32_lt_u) X(br_i32_gt_s) X(br_i32_gt_u) \
  X(br_i32_le_s) X(br_i32_le_u) X(br_i32_ge_s) X(br_i32_ge_u)                           \
  X(br_i64_eq) X(br_i64_ne) X(br_i64_lt_s) X(br_i64_lt_u) X(br_i64_gt_s) X(br_i64_gt_u) \
  X(br_i64_le_s) X(br_i64_le_u) X(br_i64_ge_s) X(br_i64_ge_u)                           \
  X(br_i64_eqz) X(br_i64_nez)                                                           \
  X(ret) X(ret1) X(call) X(call_import) X(call_indirect)                                \
  X(global_get) X(global_set) X(ref_func) X(ref_is_null)                                \
  X(i32_load) X(i64_load) X(i32_load8_s) X(i32_load8_u) X(i32_load16_s)                 \
  X(i32_load16_u) X(i64_load8_s) X(i64_load8_u) X(i64_load16_s) X(i64_load16_u)        \
  X(i64_load32_s) X(i64_load32_u)                                                       \
  X(i32_store) X(i64_store) X(i32_store8) X(i32_store16)                                \
  X(i32_load_ix) X(i64_load_ix) X(i32_load8_s_ix) X(i32_load8_u_ix) X(i32_load16_s_ix)  \
  X(i32_load16_u_ix) X(i64_load8_s_ix) X(i64_load8_u_ix) X(i64_load16_s_ix)            \
  X(i64_load16_u_ix) X(i64_load32_s_ix) X(i64_load32_u_ix)                             \
  X(i32_store_ix) X(i64_store_ix) X(i32_store8_ix) X(i32_store16_ix)                    \
  X(f32_madd) X(f32_cmadd) X(f32_msub) X(f32_cmsub)                                     \
  X(f64_madd) X(f64_cmadd) X(f64_msub) X(f64_cmsub)                                     \
  X(memory_size) X(memory_grow) X(memory_fill) X(memory_copy) X(memory_init)            \
  X(data_drop) X(table_get) X(table_set) X(table_size) X(table_grow) X(table_fill)      \
  X(table_copy) X(table_init) X(elem_drop)                                              \
  X(i32_eqz) X(i32_eq) X(i32_ne) X(i32_lt_s) X(i32_lt_u) X(i32_gt_s) X(i32_gt_u)        \
  X(i32_le_s) X(i32_le_u) X(i32_ge_s) X(i32_ge_u)                                       \
  X(i64_eqz) X(i64_eq) X(i64_ne) X(i64_lt_s) X(i64_lt_u) X(i64_gt_s) X(i64_gt_u)        \
  X(i64_le_s) X(i64_le_u) X(i64_ge_s) X(i64_ge_u)                                       \
  X(f32_eq) X(f32_ne) X(f32_lt) X(f32_gt) X(f32_le) X(f32_ge)                           \
  X(f64_eq) X(f64_ne) X(f64_lt) X(f64_gt) X(f64_le) X(f64_ge)                           \
  X(i32_clz) X(i32_ctz) X(i32_popcnt) X(i32_add) X(i32_sub) X(i32_mul) X(i32_div_s)     \
  X(i32_div_u) X(i32_rem_s) X(i32_rem_u) X(i32_and) X(i32_or) X(i32_xor) X(i32_shl)     \
  X(i32_shr_s) X(i32_shr_u) X(i32_rotl) X(i32_rotr)                                     \
  X(i64_clz) X(i64_ctz) X(i64_popcnt) X(i64_add) X(i64_sub) X(i64_mul) X(i64_div_s)     \
  X(i64_div_u) X(i64_rem_s) X(i64_rem_u) X(i64_and) X(i64_or) X(i64_xor) X(i64_shl)     \
  X(i64_shr_s) X(i64_shr_u) X(i64_rotl) X(i64_rotr)                                     \
  X(f32_abs) X(f32_neg) X(f32_ceil) X(f32_floor) X(f32_trunc) X(f32_nearest)            \
  X(f32_sqrt) X(f32_add) X(f32_sub) X(f32_mul) X(f32_div) X(f32_min) X(f32_max)         \
  X(f32_copysign)                                                                       \
  X(f64_abs) X(f64_neg) X(f64_ceil) X(f64_floor) X(f64_trunc) X(f64_nearest)            \
  X(f64_sqrt) X(f64_add) X(f64_sub) X(f64_mul) X(f64_div) X(f64_min) X(f64_max)         \
  X(f64_copysign)                                                                       \
  X(i32_wrap_i64) X(i32_trunc_f32_s) X(i32_trunc_f32_u) X(i32_trunc_f64_s)              \
  X(i32_trunc_f64_u) X(i64_extend_i32_s) X(i64_extend_i32_u) X(i64_trunc_f32_s)         \
  X(i64_trunc_f32_u) X(i64_trunc_f64_s) X(i64_trunc_f64_u)                              \
  X(f32_convert_i32_s) X(f32_convert_i32_u) X(f32_convert_i64_s) X(f32_convert_i64_u)   \
  X(f32_demote_f64) X(f64_convert_i32_s) X(f64_convert_i32_u) X(f64_convert_i64_s)      \
  X(f64_convert_i64_u) X(f64_promote_f32)                                               \
  X(i32_extend8_s) X(i32_extend16_s) X(i64_extend8_s) X(i64_extend16_s)                 \
  X(i64_extend32_s)                                                                     \
  X(i32_trunc_sat_f32_s) X(i32_trunc_sat_f32_u) X(i32_trunc_sat_f64_s)                  \
  X(i32_trunc_sat_f64_u) X(i64_trunc_sat_f32_s) X(i64_trunc_sat_f32_u)                  \
  X(i64_trunc_sat_f64_s) X(i64_trunc_sat_f64_u)

enum class Op : uint16_t {
#define ZYR_WASM_OP_ENUM(name) name,
  ZYR_WASM_OPS(ZYR_WASM_OP_ENUM)
#undef ZYR_WASM_OP_ENUM
      count
};

// The handler word of each operation, as the interpreter defines it.
const int32_t* handler_words();

// One translated function of a module.
struct CompiledFunc {
  uint32_t index = 0;        // in the module's function index space
  uint32_t type_index = 0;
  uint32_t num_params = 0;
  uint32_t num_results = 0;
  uint32_t num_locals = 0;   // parameters included
  uint32_t num_consts = 0;   // constant slots after the locals
  uint32_t frame_slots = 0;  // locals, constants and the deepest operand stack
  uint32_t code_offset = 0;  // into ModuleCode::code
  uint32_t code_size = 0;
  uint32_t const_offset = 0; // into ModuleCode::consts
};

struct ModuleCode {
  std::vector<CompiledFunc> funcs;  // the module's own functions
  std::vector<uint32_t> code;
  std::vector<uint64_t> consts;
};

// Validates every function body of `m` and translates it. `type_ids` maps the module's
// type indices to the engine's canonical signature ids (used by indirect calls).
void compile_bodies(std::span<const uint8_t> bytes, const ModuleDesc& m,
                    const std::vector<uint32_t>& type_ids, ModuleCode& out);

}  // namespace zyr::wasm::detail
