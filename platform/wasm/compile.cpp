// Validation and translation of function bodies in one pass. The operand stack height
// is known statically at every instruction, so each stack entry gets a fixed frame slot
// and the stack code becomes three-address code on slots. `local.get` and constants are
// not copied: the entry refers to the local's or the constant's slot until a write to
// that local or a control-flow join forces a copy. Results of the last instruction are
// retargeted straight into locals, and compares feeding a branch fuse with it.

#include "platform/wasm/code.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace zyr::wasm::detail {
namespace {

// The type of stack entries made up in unreachable code. pop accepts it against any expected type,
// and type_name prints it as "unknown".
constexpr ValType kUnknown = ValType(0);
// Caps the locals, parameters included; read_locals rejects anything beyond it as malformed.
constexpr uint32_t kMaxLocals = 50000;

// Slot references while translating: the two top bits tell locals (absolute slot),
// operand stack positions and constants apart; the final pass turns them into slots.
constexpr uint32_t kTagLocal = 0u << 30;
// For example, stack position 3 is 0x40000003, constant 5 is 0x80000005 and local 2 is just 2.
// kIndexMask keeps the low 30 bits.
constexpr uint32_t kTagStack = 1u << 30;
constexpr uint32_t kTagConst = 2u << 30;
constexpr uint32_t kTagMask = 3u << 30;
constexpr uint32_t kIndexMask = ~kTagMask;

std::string type_name(ValType t) { return t == kUnknown ? "unknown" : std::string(val_type_name(t)); }

// One operand stack entry. Its slot is a tagged reference (local, stack position or constant) that
// finish later turns into a frame slot.
struct Val {
  ValType type;
  uint32_t slot;  // where the value lives now
};

// An If becomes Else once its else is read, so a second else is rejected and op_end knows that a
// false path exists.
enum class CtrlKind : uint8_t { Func, Block, Loop, If, Else };

// When bound, code_[operand] receives target − instr, an offset measured from the branching
// instruction's first word.
struct Patch {
  uint32_t instr;    // instruction start
  uint32_t operand;  // word holding the relative offset
};

// One open block. unreachable is set after br, return or unreachable and cleared by else. dead
// marks a block opened in unreachable code; it stays set across else, so nothing is ever emitted
// inside that block. patches are the forward branches to the block's end, and else_patch is an
// if's jump taken when the condition is false.
struct Ctrl {
  CtrlKind kind;
  std::vector<ValType> params;
  std::vector<ValType> results;
  uint32_t height;  // operand stack size below the block's parameters
  bool unreachable = false;
  bool dead = false;  // the whole block is unreachable code
  uint32_t loop_pos = 0;
  std::vector<Patch> patches;
  std::optional<Patch> else_patch;
  std::vector<Val> saved_params;

  // A branch to a loop goes back to its start and so carries the loop's parameters; a branch to
  // any other block carries its results.
  const std::vector<ValType>& label_types() const { return kind == CtrlKind::Loop ? params : results; }
};

// Facts about the last emitted instruction, for retargeting and fusing.
struct Last {
  // Cleared by begin and at every place that becomes a branch target, so a fusion or retarget
  // never reaches back across a join.
  bool valid = false;
  uint32_t start = 0;
  // The position of the word that holds the destination, which lets local.set and return rewrite
  // where the last result goes.
  uint32_t dst_pos = 0;
  uint32_t dst = 0;
  Op op = Op::exit;
  // The first two source slots of the last instruction; the fused forms reuse them once that
  // instruction has been dropped.
  uint32_t a = 0, b = 0;
};

// Depends on the order in ZYR_WASM_OPS: i32_eq through i32_ge_u are contiguous, and i32_eqz comes
// before them, so it is excluded.
bool is_i32_compare(Op op) { return op >= Op::i32_eq && op <= Op::i32_ge_u; }
bool is_i64_compare(Op op) { return op >= Op::i64_eq && op <= Op::i64_ge_u; }

// The branch op taken when compare `op` holds.
Op branch_for(Op op) {
  // Non-compares give exit; emit_conditional passes only compares here.
  switch (op) {
#define ZYR_CASE(n) case Op::n: return Op::br_##n;
    ZYR_CASE(i32_eq) ZYR_CASE(i32_ne) ZYR_CASE(i32_lt_s) ZYR_CASE(i32_lt_u) ZYR_CASE(i32_gt_s)
    ZYR_CASE(i32_gt_u) ZYR_CASE(i32_le_s) ZYR_CASE(i32_le_u) ZYR_CASE(i32_ge_s) ZYR_CASE(i32_ge_u)
    ZYR_CASE(i64_eq) ZYR_CASE(i64_ne) ZYR_CASE(i64_lt_s) ZYR_CASE(i64_lt_u) ZYR_CASE(i64_gt_s)
    ZYR_CASE(i64_gt_u) ZYR_CASE(i64_le_s) ZYR_CASE(i64_le_u) ZYR_CASE(i64_ge_s) ZYR_CASE(i64_ge_u)
#undef ZYR_CASE
    default: return Op::exit;
  }
}

// The compare that holds exactly when `op` does not (integer compares only).
Op negate(Op op) {
  // Floats are left out because, when a NaN is involved, neither a compare nor its opposite holds.
  // Non-compares give exit.
  switch (op) {
    case Op::i32_eq: return Op::i32_ne;
    case Op::i32_ne: return Op::i32_eq;
    case Op::i32_lt_s: return Op::i32_ge_s;
    case Op::i32_lt_u: return Op::i32_ge_u;
    case Op::i32_gt_s: return Op::i32_le_s;
    case Op::i32_gt_u: return Op::i32_le_u;
    case Op::i32_le_s: return Op::i32_gt_s;
    case Op::i32_le_u: return Op::i32_gt_u;
    case Op::i32_ge_s: return Op::i32_lt_s;
    case Op::i32_ge_u: return Op::i32_lt_u;
    case Op::i64_eq: return Op::i64_ne;
    case Op::i64_ne: return Op::i64_eq;
    case Op::i64_lt_s: return Op::i64_ge_s;
    case Op::i64_lt_u: return Op::i64_ge_u;
    case Op::i64_gt_s: return Op::i64_le_s;
    case Op::i64_gt_u: return Op::i64_le_u;
    case Op::i64_le_s: return Op::i64_gt_s;
    case Op::i64_le_u: return Op::i64_gt_u;
    case Op::i64_ge_s: return Op::i64_lt_s;
    case Op::i64_ge_u: return Op::i64_lt_u;
    default: return Op::exit;
  }
}

struct NumericOp {
  Op op;
  uint8_t arity;  // 1 or 2 operands
  ValType in;
  ValType out;
};

// Numeric instructions 0x45..0xc4; reinterpretations are marked with Op::count.
const NumericOp* numeric_op(uint8_t opcode) {
  using V = ValType;
  // Indexed by opcode − 0x45. For example 0x6A (i32.add) is entry 37. The four reinterpret opcodes
  // 0xBC–0xBF carry Op::count.
  static const NumericOp table[] = {
      {Op::i32_eqz, 1, V::I32, V::I32},   {Op::i32_eq, 2, V::I32, V::I32},
      {Op::i32_ne, 2, V::I32, V::I32},    {Op::i32_lt_s, 2, V::I32, V::I32},
      {Op::i32_lt_u, 2, V::I32, V::I32},  {Op::i32_gt_s, 2, V::I32, V::I32},
      {Op::i32_gt_u, 2, V::I32, V::I32},  {Op::i32_le_s, 2, V::I32, V::I32},
      {Op::i32_le_u, 2, V::I32, V::I32},  {Op::i32_ge_s, 2, V::I32, V::I32},
      {Op::i32_ge_u, 2, V::I32, V::I32},  {Op::i64_eqz, 1, V::I64, V::I32},
      {Op::i64_eq, 2, V::I64, V::I32},    {Op::i64_ne, 2, V::I64, V::I32},
      {Op::i64_lt_s, 2, V::I64, V::I32},  {Op::i64_lt_u, 2, V::I64, V::I32},
      {Op::i64_gt_s, 2, V::I64, V::I32},  {Op::i64_gt_u, 2, V::I64, V::I32},
      {Op::i64_le_s, 2, V::I64, V::I32},  {Op::i64_le_u, 2, V::I64, V::I32},
      {Op::i64_ge_s, 2, V::I64, V::I32},  {Op::i64_ge_u, 2, V::I64, V::I32},
      {Op::f32_eq, 2, V::F32, V::I32},    {Op::f32_ne, 2, V::F32, V::I32},
      {Op::f32_lt, 2, V::F32, V::I32},    {Op::f32_gt, 2, V::F32, V::I32},
      {Op::f32_le, 2, V::F32, V::I32},    {Op::f32_ge, 2, V::F32, V::I32},
      {Op::f64_eq, 2, V::F64, V::I32},    {Op::f64_ne, 2, V::F64, V::I32},
      {Op::f64_lt, 2, V::F64, V::I32},    {Op::f64_gt, 2, V::F64, V::I32},
      {Op::f64_le, 2, V::F64, V::I32},    {Op::f64_ge, 2, V::F64, V::I32},
      {Op::i32_clz, 1, V::I32, V::I32},   {Op::i32_ctz, 1, V::I32, V::I32},
      {Op::i32_popcnt, 1, V::I32, V::I32}, {Op::i32_add, 2, V::I32, V::I32},
      {Op::i32_sub, 2, V::I32, V::I32},   {Op::i32_mul, 2, V::I32, V::I32},
      {Op::i32_div_s, 2, V::I32, V::I32}, {Op::i32_div_u, 2, V::I32, V::I32},
      {Op::i32_rem_s, 2, V::I32, V::I32}, {Op::i32_rem_u, 2, V::I32, V::I32},
      {Op::i32_and, 2, V::I32, V::I32},   {Op::i32_or, 2, V::I32, V::I32},
      {Op::i32_xor, 2, V::I32, V::I32},   {Op::i32_shl, 2, V::I32, V::I32},
      {Op::i32_shr_s, 2, V::I32, V::I32}, {Op::i32_shr_u, 2, V::I32, V::I32},
      {Op::i32_rotl, 2, V::I32, V::I32},  {Op::i32_rotr, 2, V::I32, V::I32},
      {Op::i64_clz, 1, V::I64, V::I64},   {Op::i64_ctz, 1, V::I64, V::I64},
      {Op::i64_popcnt, 1, V::I64, V::I64}, {Op::i64_add, 2, V::I64, V::I64},
      {Op::i64_sub, 2, V::I64, V::I64},   {Op::i64_mul, 2, V::I64, V::I64},
      {Op::i64_div_s, 2, V::I64, V::I64}, {Op::i64_div_u, 2, V::I64, V::I64},
      {Op::i64_rem_s, 2, V::I64, V::I64}, {Op::i64_rem_u, 2, V::I64, V::I64},
      {Op::i64_and, 2, V::I64, V::I64},   {Op::i64_or, 2, V::I64, V::I64},
      {Op::i64_xor, 2, V::I64, V::I64},   {Op::i64_shl, 2, V::I64, V::I64},
      {Op::i64_shr_s, 2, V::I64, V::I64}, {Op::i64_shr_u, 2, V::I64, V::I64},
      {Op::i64_rotl, 2, V::I64, V::I64},  {Op::i64_rotr, 2, V::I64, V::I64},
      {Op::f32_abs, 1, V::F32, V::F32},   {Op::f32_neg, 1, V::F32, V::F32},
      {Op::f32_ceil, 1, V::F32, V::F32},  {Op::f32_floor, 1, V::F32, V::F32},
      {Op::f32_trunc, 1, V::F32, V::F32}, {Op::f32_nearest, 1, V::F32, V::F32},
      {Op::f32_sqrt, 1, V::F32, V::F32},  {Op::f32_add, 2, V::F32, V::F32},
      {Op::f32_sub, 2, V::F32, V::F32},   {Op::f32_mul, 2, V::F32, V::F32},
      {Op::f32_div, 2, V::F32, V::F32},   {Op::f32_min, 2, V::F32, V::F32},
      {Op::f32_max, 2, V::F32, V::F32},   {Op::f32_copysign, 2, V::F32, V::F32},
      {Op::f64_abs, 1, V::F64, V::F64},   {Op::f64_neg, 1, V::F64, V::F64},
      {Op::f64_ceil, 1, V::F64, V::F64},  {Op::f64_floor, 1, V::F64, V::F64},
      {Op::f64_trunc, 1, V::F64, V::F64}, {Op::f64_nearest, 1, V::F64, V::F64},
      {Op::f64_sqrt, 1, V::F64, V::F64},  {Op::f64_add, 2, V::F64, V::F64},
      {Op::f64_sub, 2, V::F64, V::F64},   {Op::f64_mul, 2, V::F64, V::F64},
      {Op::f64_div, 2, V::F64, V::F64},   {Op::f64_min, 2, V::F64, V::F64},
      {Op::f64_max, 2, V::F64, V::F64},   {Op::f64_copysign, 2, V::F64, V::F64},
      {Op::i32_wrap_i64, 1, V::I64, V::I32},
      {Op::i32_trunc_f32_s, 1, V::F32, V::I32}, {Op::i32_trunc_f32_u, 1, V::F32, V::I32},
      {Op::i32_trunc_f64_s, 1, V::F64, V::I32}, {Op::i32_trunc_f64_u, 1, V::F64, V::I32},
      {Op::i64_extend_i32_s, 1, V::I32, V::I64}, {Op::i64_extend_i32_u, 1, V::I32, V::I64},
      {Op::i64_trunc_f32_s, 1, V::F32, V::I64}, {Op::i64_trunc_f32_u, 1, V::F32, V::I64},
      {Op::i64_trunc_f64_s, 1, V::F64, V::I64}, {Op::i64_trunc_f64_u, 1, V::F64, V::I64},
      {Op::f32_convert_i32_s, 1, V::I32, V::F32}, {Op::f32_convert_i32_u, 1, V::I32, V::F32},
      {Op::f32_convert_i64_s, 1, V::I64, V::F32}, {Op::f32_convert_i64_u, 1, V::I64, V::F32},
      {Op::f32_demote_f64, 1, V::F64, V::F32},
      {Op::f64_convert_i32_s, 1, V::I32, V::F64}, {Op::f64_convert_i32_u, 1, V::I32, V::F64},
      {Op::f64_convert_i64_s, 1, V::I64, V::F64}, {Op::f64_convert_i64_u, 1, V::I64, V::F64},
      {Op::f64_promote_f32, 1, V::F32, V::F64},
      {Op::count, 1, V::F32, V::I32}, {Op::count, 1, V::F64, V::I64},
      {Op::count, 1, V::I32, V::F32}, {Op::count, 1, V::I64, V::F64},
      {Op::i32_extend8_s, 1, V::I32, V::I32}, {Op::i32_extend16_s, 1, V::I32, V::I32},
      {Op::i64_extend8_s, 1, V::I64, V::I64}, {Op::i64_extend16_s, 1, V::I64, V::I64},
      {Op::i64_extend32_s, 1, V::I64, V::I64},
  };
  // The table covers all 128 opcodes 0x45..0xC4, so the index below never runs past the end.
  static_assert(sizeof(table) / sizeof(table[0]) == 0xC4 - 0x45 + 1);
  if (opcode < 0x45 || opcode > 0xC4) return nullptr;
  return &table[opcode - 0x45];
}

struct MemOp {
  Op op;
  bool store;
  uint32_t align;  // natural alignment exponent
  ValType type;
};

const MemOp* mem_op(uint8_t opcode) {
  using V = ValType;
  // Indexed by opcode − 0x28. Float loads and stores reuse the integer ops of the same width,
  // since only the bits move. i64.store8, i64.store16 and i64.store32 reuse the i32 stores, which
  // write only the low bytes of the slot.
  static const MemOp table[] = {
      {Op::i32_load, false, 2, V::I32},    {Op::i64_load, false, 3, V::I64},
      {Op::i32_load, false, 2, V::F32},    {Op::i64_load, false, 3, V::F64},
      {Op::i32_load8_s, false, 0, V::I32}, {Op::i32_load8_u, false, 0, V::I32},
      {Op::i32_load16_s, false, 1, V::I32}, {Op::i32_load16_u, false, 1, V::I32},
      {Op::i64_load8_s, false, 0, V::I64}, {Op::i64_load8_u, false, 0, V::I64},
      {Op::i64_load16_s, false, 1, V::I64}, {Op::i64_load16_u, false, 1, V::I64},
      {Op::i64_load32_s, false, 2, V::I64}, {Op::i64_load32_u, false, 2, V::I64},
      {Op::i32_store, true, 2, V::I32},    {Op::i64_store, true, 3, V::I64},
      {Op::i32_store, true, 2, V::F32},    {Op::i64_store, true, 3, V::F64},
      {Op::i32_store8, true, 0, V::I32},   {Op::i32_store16, true, 1, V::I32},
      {Op::i32_store8, true, 0, V::I64},   {Op::i32_store16, true, 1, V::I64},
      {Op::i32_store, true, 2, V::I64},
  };
  if (opcode < 0x28 || opcode > 0x3E) return nullptr;
  return &table[opcode - 0x28];
}

// Compiles one function body, driven by a single call to run. The reader is limited to that body's
// bytes.
class FuncCompiler {
 public:
  // func_index_ places the body in the module's function index space, after every imported
  // function.
  FuncCompiler(std::span<const uint8_t> bytes, const ModuleDesc& m, const std::vector<uint32_t>& type_ids,
               uint32_t own_index, ModuleCode& out)
      : m_(m),
        type_ids_(type_ids),
        own_index_(own_index),
        func_index_(m.imported_funcs + own_index),
        out_(out),
        r_(bytes, m.bodies[own_index].offset, m.bodies[own_index].offset + m.bodies[own_index].size),
        words_(handler_words()) {}

  // Locals are the parameters followed by the declared groups. The function itself is the
  // outermost Ctrl, and the loop ends when its final end pops it. Any bytes left over after that
  // are a size mismatch.
  void run() {
    const FuncType& type = m_.types[m_.funcs[func_index_]];
    locals_ = type.params;
    read_locals();
    num_locals_ = uint32_t(locals_.size());

    Ctrl f;
    f.kind = CtrlKind::Func;
    f.results = type.results;
    f.height = 0;
    ctrls_.push_back(std::move(f));

    while (!ctrls_.empty()) {
      if (r_.at_end()) r_.fail("unexpected end of section or function");
      instruction();
    }
    if (!r_.at_end()) malformed(r_.pos(), "section size mismatch");
    finish(type);
  }

 private:
  // ---- locals, constants, slots ----

  void read_locals() {
    // The running total is checked against 2^32 and then against kMaxLocals, parameters included,
    // before any insert. A huge group count is therefore rejected before anything is allocated.
    // For example, with 2 parameters a group of 49,999 gives 50,001 and is rejected.
    uint32_t groups = r_.u32();
    uint64_t total = 0;
    for (uint32_t i = 0; i < groups; ++i) {
      uint32_t n = r_.u32();
      total += n;
      if (total > 0xFFFFFFFFull) malformed(r_.pos(), "too many locals");
      if (total + locals_.size() > kMaxLocals) malformed(r_.pos(), "too many locals");
      ValType t = read_val_type(r_);
      locals_.insert(locals_.end(), n, t);
    }
  }

  ValType local_type(uint32_t x, size_t at) {
    if (x >= locals_.size()) invalid(at, fmt::format("unknown local {}", x));
    return locals_[x];
  }

  // Constants are shared by their 64-bit pattern whatever their type, so ref.null (pushed as 0)
  // and i32.const 0 share one slot.
  uint32_t const_slot(uint64_t bits) {
    auto it = const_map_.find(bits);
    if (it != const_map_.end()) return it->second;
    uint32_t ref = kTagConst | uint32_t(consts_.size());
    consts_.push_back(bits);
    const_map_.emplace(bits, ref);
    return ref;
  }

  // Each stack position owns one slot, so an entry at height i that is materialised always lands
  // in the same place.
  static uint32_t natural(size_t i) { return kTagStack | uint32_t(i); }

  // ---- operand stack ----

  bool live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }

  // max_height_ sizes the frame's operand area, so every push, including those in dead code, must
  // go through here.
  void push(ValType t, uint32_t slot) {
    vals_.push_back({t, slot});
    max_height_ = std::max<size_t>(max_height_, vals_.size());
  }

  // Pushes an entry living in its own slot; returns that slot.
  uint32_t push_natural(ValType t) {
    uint32_t s = natural(vals_.size());
    push(t, s);
    return s;
  }

  // When the block's stack is empty, unreachable code yields an unknown entry, which gives the
  // stack-polymorphic typing of unreachable code; in live code an empty stack is a validation
  // error.
  Val pop_any() {
    const Ctrl& c = ctrls_.back();
    if (vals_.size() == c.height) {
      if (c.unreachable) return {kUnknown, natural(vals_.size())};
      invalid(op_at_, "type mismatch: the operand stack is empty");
    }
    Val v = vals_.back();
    vals_.pop_back();
    return v;
  }

  Val pop(ValType expect) {
    Val v = pop_any();
    if (v.type != expect && v.type != kUnknown && expect != kUnknown)
      invalid(op_at_, fmt::format("type mismatch: expected {}, found {}", type_name(expect), type_name(v.type)));
    return v;
  }

  // Checks that the top of the stack holds `types` and returns those entries, popped.
  std::vector<Val> pop_vals(const std::vector<ValType>& types) {
    std::vector<Val> out(types.size());
    // Pops from the top down, so out[i] lines up with types[i] in declaration order.
    for (size_t i = types.size(); i-- > 0;) out[i] = pop(types[i]);
    return out;
  }

  // Checks without popping (for br_if and friends): pop then push back.
  // Unknown entries of unreachable code become the checked types, except for br_table,
  // whose targets may each see them differently.
  void check_top(const std::vector<ValType>& types, bool keep_unknown = false) {
    auto v = pop_vals(types);
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].type == kUnknown && !keep_unknown) v[i].type = types[i];
      vals_.push_back(v[i]);
    }
  }

  // Moves an entry into its own stack slot. The copy is emitted only in live code, but the slot is
  // updated either way so that the bookkeeping matches on every path.
  void materialise(size_t i) {
    Val& v = vals_[i];
    if (v.slot == natural(i)) return;
    if (live()) emit_copy(natural(i), v.slot);
    v.slot = natural(i);
  }

  // Entries that still refer to a local are copied out before a join or a write.
  void materialise_locals(size_t from = 0) {
    // Before a block begins, entries that refer to locals are copied out. A copy emitted later
    // inside the block, from materialise_refs_to, would run on only some paths, while the entry's
    // recorded slot would change for all of them.
    for (size_t i = from; i < vals_.size(); ++i)
      if ((vals_[i].slot & kTagMask) == kTagLocal) materialise(i);
  }

  // Entries still reading local x are copied out before x is written, so they keep the old value.
  void materialise_refs_to(uint32_t local) {
    for (size_t i = 0; i < vals_.size(); ++i)
      if (vals_[i].slot == (kTagLocal | local)) materialise(i);
  }

  // ---- emission ----

  uint32_t pos() const { return uint32_t(code_.size()); }

  void word(uint32_t w) { code_.push_back(w); }
  // Records the word's position so that finish rewrites the tagged reference into a frame slot;
  // immediates and branch offsets go through word and are left alone.
  void slot_word(uint32_t s) {
    relocs_.push_back(pos());
    code_.push_back(s);
  }

  // Every instruction clears last_; only emit_dst sets it again, so only single-destination
  // instructions can be fused or retargeted.
  uint32_t begin(Op op) {
    last_.valid = false;
    uint32_t start = pos();
    code_.push_back(uint32_t(words_[size_t(op)]));
    return start;
  }

  // An instruction whose first operand is its one destination slot.
  void emit_dst(Op op, uint32_t dst, std::initializer_list<uint32_t> slots, std::initializer_list<uint32_t> imms = {}) {
    uint32_t start = begin(op);
    uint32_t dst_pos = pos();
    slot_word(dst);
    for (uint32_t s : slots) slot_word(s);
    for (uint32_t w : imms) word(w);
    last_ = {true, start, dst_pos, dst, op, 0, 0};
    if (slots.size() >= 1) last_.a = *slots.begin();
    if (slots.size() >= 2) last_.b = *(slots.begin() + 1);
  }

  void emit(Op op, std::initializer_list<uint32_t> slots, std::initializer_list<uint32_t> imms = {}) {
    begin(op);
    for (uint32_t s : slots) slot_word(s);
    for (uint32_t w : imms) word(w);
  }

  void emit_copy(uint32_t dst, uint32_t src) {
    if (dst == src) return;
    emit_dst(Op::copy, dst, {src});
  }

  // Drops the last instruction (its result is folded into what follows).
  void drop_last() {
    // relocs_ grows in ascending order, so the entries belonging to the dropped instruction are
    // exactly the tail at or after its start.
    code_.resize(last_.start);
    while (!relocs_.empty() && relocs_.back() >= last_.start) relocs_.pop_back();
    last_.valid = false;
  }

  // True when the top entry sits in its own slot and the last instruction wrote that slot; only
  // then can that instruction's destination be rewritten.
  bool last_produced_top() const {
    if (!last_.valid || vals_.empty()) return false;
    size_t top = vals_.size() - 1;
    return vals_[top].slot == natural(top) && last_.dst == natural(top);
  }

  // Offsets are measured from each branch's start. This position is now a join, so fusion stops
  // here.
  void bind_here(const std::vector<Patch>& patches) {
    for (const Patch& p : patches) code_[p.operand] = pos() - p.instr;
    last_.valid = false;
  }

  // ---- control flow ----

  std::pair<std::vector<ValType>, std::vector<ValType>> block_type() {
    // 0x40 means no values; a single value-type byte is one result; 0x7B (v128) is refused.
    // Anything else is read as a signed 33-bit type index, and a negative value there is a
    // malformed type.
    size_t at = r_.pos();
    uint8_t b = r_.peek();
    if (b == 0x40) {
      r_.u8();
      return {};
    }
    if (b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C || b == 0x70 || b == 0x6F) {
      r_.u8();
      return {{}, {ValType(b)}};
    }
    if (b == 0x7B) invalid(at, "unsupported feature: SIMD (type v128)");
    int64_t idx = r_.s33();
    if (idx < 0) malformed(at, "malformed block type");
    if (uint64_t(idx) >= m_.types.size()) invalid(at, fmt::format("unknown type {}", idx));
    const FuncType& t = m_.types[size_t(idx)];
    return {t.params, t.results};
  }

  // height sits below the parameters, so they count as the block's own. dead is read before the
  // push, so it reflects the enclosing block.
  void push_ctrl(CtrlKind kind, std::vector<ValType> params, std::vector<ValType> results) {
    // The parameters are checked now and stay on the stack as the block's own.
    check_top(params);
    Ctrl c;
    c.kind = kind;
    c.height = uint32_t(vals_.size() - params.size());
    c.dead = !live();
    c.params = std::move(params);
    c.results = std::move(results);
    ctrls_.push_back(std::move(c));
  }

  // Depth 0 is the innermost open block.
  Ctrl& label(uint32_t depth, size_t at) {
    if (depth >= ctrls_.size()) invalid(at, fmt::format("unknown label {}", depth));
    return ctrls_[ctrls_.size() - 1 - depth];
  }

  // Whether the top `arity` entries already sit in the label's slots.
  bool in_place(const Ctrl& target) const {
    // For example, a target at height 2 with one result needs no copies when the top entry already
    // lives in stack slot 2.
    size_t n = target.label_types().size();
    size_t base = vals_.size() - n;
    for (size_t i = 0; i < n; ++i)
      if (vals_[base + i].slot != natural(target.height + i)) return false;
    return true;
  }

  void emit_label_copies(const Ctrl& target) {
    size_t n = target.label_types().size();
    size_t base = vals_.size() - n;
    for (size_t i = 0; i < n; ++i) emit_copy(natural(target.height + i), vals_[base + i].slot);
  }

  // Unconditional jump to `target`, the carried values already in place.
  void emit_jump(Ctrl& target) {
    // A backward offset to a loop is known now; it wraps as unsigned, since loop_pos < start. A
    // forward jump records a patch, and its zero word is filled in at the block's end.
    uint32_t start = begin(Op::br);
    if (target.kind == CtrlKind::Loop) {
      word(target.loop_pos - start);
    } else {
      target.patches.push_back({start, pos()});
      word(0);
    }
  }

  // Moves the results (the top entries) to slots 0.. and returns.
  void emit_return() {
    // Results go to absolute slots 0.., written as kTagLocal|i because local tags map straight to
    // frame slots.
    const auto& results = ctrls_.front().results;
    size_t n = results.size();
    size_t base = vals_.size() - n;
    if (n == 0) {
      emit(Op::ret, {});
    } else if (n == 1) {
      // The producing instruction is made to write slot 0 directly, which saves a copy.
      if (last_produced_top()) {
        code_[last_.dst_pos] = kTagLocal | 0;
        emit(Op::ret, {});
      } else {
        emit(Op::ret1, {vals_[base].slot});
      }
    } else {
      // Through scratch slots above the stack, so that no source is overwritten early.
      size_t scratch = vals_.size();
      max_height_ = std::max(max_height_, scratch + n);
      for (size_t i = 0; i < n; ++i) emit_copy(natural(scratch + i), vals_[base + i].slot);
      for (size_t i = 0; i < n; ++i) emit_copy(kTagLocal | uint32_t(i), natural(scratch + i));
      emit(Op::ret, {});
    }
  }

  // Branch to `target` taking the top values along (a `br`).
  void emit_branch(Ctrl& target) {
    // A branch to the function's outermost label is a return.
    if (&target == &ctrls_.front()) {
      emit_return();
      return;
    }
    emit_label_copies(target);
    emit_jump(target);
  }

  // A conditional jump to a patch list: `op` with its operands, relative word last.
  void emit_cond_jump(Op op, std::initializer_list<uint32_t> slots, Ctrl* target, std::vector<Patch>* patches) {
    uint32_t start = begin(op);
    for (uint32_t s : slots) slot_word(s);
    if (target && target->kind == CtrlKind::Loop) {
      word(target->loop_pos - start);
    } else {
      (target ? target->patches : *patches).push_back({start, pos()});
      word(0);
    }
  }

  // Emits a branch taken when the popped condition `cond` is true (`when` = true) or
  // false, fusing a compare that just produced it.
  void emit_conditional(const Val& cond, bool when, Ctrl* target, std::vector<Patch>* patches) {
    // Fusion needs the condition to be the value just produced at the popped top position, so the
    // compare's result is used nowhere else.
    bool fuse = last_.valid && last_.dst == cond.slot && cond.slot == natural(vals_.size());
    if (fuse && (is_i32_compare(last_.op) || is_i64_compare(last_.op))) {
      // A branch on false uses the opposite compare. For example, the if of (a < b) becomes
      // br_i32_ge_s a b to the else.
      Op cmp = when ? last_.op : negate(last_.op);
      uint32_t a = last_.a, b = last_.b;
      drop_last();
      emit_cond_jump(branch_for(cmp), {a, b}, target, patches);
      return;
    }
    if (fuse && (last_.op == Op::i32_eqz || last_.op == Op::i64_eqz)) {
      bool i64 = last_.op == Op::i64_eqz;
      uint32_t a = last_.a;
      drop_last();
      // eqz(a) true means a == 0.
      Op op = i64 ? (when ? Op::br_i64_eqz : Op::br_i64_nez) : (when ? Op::br_unless : Op::br_if);
      emit_cond_jump(op, {a}, target, patches);
      return;
    }
    emit_cond_jump(when ? Op::br_if : Op::br_unless, {cond.slot}, target, patches);
  }

  void op_block(CtrlKind kind) {
    auto [params, results] = block_type();
    if (kind == CtrlKind::If) {
      // The condition is popped, which type-checks it, even in dead code, though no branch is
      // emitted there.
      Val cond = pop(ValType::I32);
      if (live()) materialise_locals();
      push_ctrl(kind, std::move(params), std::move(results));
      Ctrl& c = ctrls_.back();
      // The if's parameters are placed in their own slots and recorded, so that the else arm
      // starts from the same entries as the then arm.
      for (size_t i = c.height; i < vals_.size(); ++i) materialise(i);
      c.saved_params.assign(vals_.begin() + c.height, vals_.end());
      if (!c.dead) {
        std::vector<Patch> p;
        emit_conditional(cond, false, nullptr, &p);
        // The jump taken when the condition is false; it is bound at else, or at end when there is
        // no else.
        c.else_patch = p.front();
      }
      return;
    }
    if (live()) materialise_locals();
    push_ctrl(kind, std::move(params), std::move(results));
    Ctrl& c = ctrls_.back();
    if (kind == CtrlKind::Loop) {
      // Loop parameters are placed in fixed slots before loop_pos, because backward branches copy
      // their values into those slots.
      for (size_t i = c.height; i < vals_.size(); ++i) materialise(i);
      c.loop_pos = pos();
      // loop_pos is a backward-branch target, so nothing before it may fuse with what follows.
      last_.valid = false;
    }
  }

  // The end of a block's body as it falls through: results into their slots.
  void close_body(Ctrl& c) {
    // Checks the results and that nothing else remains above the block's height, then cuts the
    // stack back to that height.
    pop_vals(c.results);
    if (vals_.size() != c.height) invalid(op_at_, "type mismatch: values remain on the stack at the end of a block");
    vals_.resize(c.height);
  }

  // A live then arm leaves its results in their own slots and jumps to the end. The false jump is
  // bound here, unreachable is cleared (dead stays), and the saved parameters are pushed back for
  // the else arm.
  void op_else() {
    Ctrl& c = ctrls_.back();
    if (c.kind != CtrlKind::If) invalid(op_at_, "else without if");
    bool was_live = live();
    if (was_live) {
      size_t n = c.results.size();
      check_top(c.results);
      for (size_t i = vals_.size() - n; i < vals_.size(); ++i) materialise(i);
      emit_jump(c);
    }
    close_body(c);
    if (c.else_patch) {
      code_[c.else_patch->operand] = pos() - c.else_patch->instr;
      c.else_patch.reset();
      last_.valid = false;
    }
    c.kind = CtrlKind::Else;
    c.unreachable = false;
    for (const Val& v : c.saved_params) vals_.push_back(v);
  }

  void op_end() {
    Ctrl& c = ctrls_.back();
    if (c.kind == CtrlKind::Func) {
      check_top(c.results);
      if (live()) emit_return();
      close_body(c);
      ctrls_.pop_back();
      return;
    }
    // Without an else, the false path carries the parameters through unchanged, so they must match
    // the results.
    if (c.kind == CtrlKind::If && c.params != c.results)
      invalid(op_at_, "type mismatch: if without else must leave its parameters as results");
    if (live()) {
      size_t n = c.results.size();
      check_top(c.results);
      // The results are put in their own slots, matching where branches and the other arm put
      // them, so every path reaches the end with them in the same place.
      for (size_t i = vals_.size() - n; i < vals_.size(); ++i) materialise(i);
    }
    close_body(c);
    if (c.else_patch) {
      code_[c.else_patch->operand] = pos() - c.else_patch->instr;
      last_.valid = false;
    }
    bind_here(c.patches);
    std::vector<ValType> results = std::move(c.results);
    ctrls_.pop_back();
    // After the join, the results sit in their own slots on every path.
    for (ValType t : results) push_natural(t);
  }

  // Anything on the stack above the block's height is discarded; later pops yield unknown entries.
  void set_unreachable() {
    Ctrl& c = ctrls_.back();
    vals_.resize(c.height);
    c.unreachable = true;
  }

  void op_br(uint32_t depth) {
    Ctrl& target = label(depth, op_at_);
    check_top(target.label_types());
    if (live()) emit_branch(target);
    set_unreachable();
  }

  // The condition is popped before the label is checked, because it lies above the carried values.
  void op_br_if(uint32_t depth) {
    Val cond = pop(ValType::I32);
    Ctrl& target = label(depth, op_at_);
    check_top(target.label_types());
    if (!live()) return;
    bool is_func = &target == &ctrls_.front();
    // When the carried values are already in place, a single conditional jump is enough. Otherwise
    // a branch on false skips the copies and the jump, and a return always goes through that
    // longer path.
    if (!is_func && in_place(target)) {
      emit_conditional(cond, true, &target, nullptr);
      return;
    }
    // Skip over the moves and the jump when the condition is false.
    std::vector<Patch> skip;
    emit_conditional(cond, false, nullptr, &skip);
    emit_branch(target);
    bind_here(skip);
  }

  // Reads n depths and then the default depth as the last entry. Every target must carry the same
  // number of values, and unknown entries stay unknown because each target may type them
  // differently.
  void op_br_table() {
    uint32_t n = r_.u32();
    std::vector<uint32_t> depths;
    for (uint32_t i = 0; i < n; ++i) depths.push_back(r_.u32());
    depths.push_back(r_.u32());
    Val index = pop(ValType::I32);
    const Ctrl& def = label(depths.back(), op_at_);
    size_t arity = def.label_types().size();
    for (uint32_t d : depths) {
      const Ctrl& t = label(d, op_at_);
      if (t.label_types().size() != arity) invalid(op_at_, "type mismatch: br_table targets differ in arity");
      check_top(t.label_types(), true);
    }
    if (live()) {
      // Layout: handler, index slot, count, then one offset word per depth, default included.
      uint32_t start = begin(Op::br_table);
      slot_word(index.slot);
      word(uint32_t(depths.size()));
      uint32_t table_pos = pos();
      for (size_t i = 0; i < depths.size(); ++i) word(0);
      // Targets that need copies get one stub each, emitted after the table. Depths that repeat
      // share their stub.
      std::vector<std::pair<uint32_t, uint32_t>> stubs;  // depth, stub position
      for (size_t i = 0; i < depths.size(); ++i) {
        Ctrl& t = label(depths[i], op_at_);
        uint32_t entry = table_pos + uint32_t(i);
        bool is_func = &t == &ctrls_.front();
        if (!is_func && in_place(t)) {
          if (t.kind == CtrlKind::Loop) {
            // An in-place loop target gets its backward offset directly; other in-place targets
            // are patched when their block ends.
            code_[entry] = t.loop_pos - start;
          } else {
            t.patches.push_back({start, entry});
          }
          continue;
        }
        auto it = std::find_if(stubs.begin(), stubs.end(), [&](auto& s) { return s.first == depths[i]; });
        if (it == stubs.end()) {
          stubs.push_back({depths[i], pos()});
          it = stubs.end() - 1;
          emit_branch(t);
        }
        // Every table entry is measured from the br_table instruction's first word, not from the
        // entry itself.
        code_[entry] = it->second - start;
      }
    }
    // The stack above the carried values was checked above; now the default's types are popped and
    // the rest of the block becomes unreachable.
    pop_vals(def.label_types());
    set_unreachable();
  }

  void op_return() {
    check_top(ctrls_.front().results);
    if (live()) emit_return();
    set_unreachable();
  }

  // Imported functions are called by their import index; the module's own functions by their index
  // among the compiled bodies.
  void op_call(uint32_t f) {
    if (f >= m_.funcs.size()) invalid(op_at_, fmt::format("unknown function {}", f));
    const FuncType& t = m_.types[m_.funcs[f]];
    emit_call_sequence(t, [&](uint32_t arg_base) {
      if (f < m_.imported_funcs) {
        emit(Op::call_import, {arg_base}, {f});
      } else {
        emit(Op::call, {arg_base}, {f - m_.imported_funcs});
      }
    });
  }

  // The type index becomes the engine's canonical signature id, so signatures can be compared
  // across modules at run time.
  void op_call_indirect() {
    uint32_t type_idx = r_.u32();
    uint32_t table = r_.u32();
    if (table >= m_.tables.size()) invalid(op_at_, fmt::format("unknown table {}", table));
    if (type_idx >= m_.types.size()) invalid(op_at_, fmt::format("unknown type {}", type_idx));
    if (m_.tables[table].element != ValType::FuncRef) invalid(op_at_, "type mismatch: call_indirect needs a funcref table");
    Val index = pop(ValType::I32);
    const FuncType& t = m_.types[type_idx];
    emit_call_sequence(t, [&](uint32_t arg_base) {
      emit(Op::call_indirect, {arg_base, index.slot}, {type_ids_[type_idx], table});
    });
  }

  template <class F>
  void emit_call_sequence(const FuncType& t, F&& emit_op) {
    auto args = pop_vals(t.params);
    size_t base = vals_.size();
    for (const Val& a : args) vals_.push_back(a);
    if (live()) {
      // A value that the call's index operand refers to stays valid: it sits above
      // the arguments or in a local/constant slot.
      for (size_t i = base; i < vals_.size(); ++i) materialise(i);
      emit_op(natural(base));
    }
    vals_.resize(base);
    // The callee's frame begins at the arguments; its results come back there.
    max_height_ = std::max(max_height_, base + t.params.size());
    for (ValType r : t.results) push_natural(r);
  }

  // ---- memory ----

  void need_memory() {
    // Every memory instruction needs memory 0 to exist.
    if (m_.memories.empty()) invalid(op_at_, "unknown memory 0");
  }

  // The align field is an exponent. Values 64..127 signal a memory index and are refused; any
  // exponent above the access's natural one is invalid. Only the offset is returned to callers.
  uint32_t memarg(uint32_t natural_align) {
    size_t at = r_.pos();
    uint32_t align = r_.u32();
    uint32_t offset = r_.u32();
    if (align >= 64 && align < 128) invalid(at, "unsupported feature: multiple memories");
    if (align > natural_align) invalid(at, "alignment must not be larger than natural");
    return offset;
  }

  // A reserved index byte that must be zero.
  void zero_byte() {
    size_t at = r_.pos();
    if (r_.u8() != 0) malformed(at, "zero byte expected");
  }

  // ---- locals ----

  void op_local_set(uint32_t x, bool tee) {
    // In dead code only the type is checked, and tee pushes a reference to the local.
    ValType t = local_type(x, op_at_);
    Val v = pop(t);
    if (!live()) {
      if (tee) push(t, kTagLocal | x);
      return;
    }
    uint32_t target = kTagLocal | x;
    bool others = std::any_of(vals_.begin(), vals_.end(), [&](const Val& e) { return e.slot == target; });
    // v is pushed back for a moment so that last_produced_top can test it as the top entry.
    vals_.push_back(v);
    bool retarget = !others && last_produced_top();
    vals_.pop_back();
    // For example, i32.add followed by local.set 3 makes the add write slot 3 directly. This is
    // allowed only when no other entry still reads local 3.
    if (retarget) {
      code_[last_.dst_pos] = target;
      last_.dst = target;
    } else {
      materialise_refs_to(x);
      if (v.slot != target) emit_copy(target, v.slot);
    }
    // The last instruction may now write a local, so no later step may fuse with it or drop it.
    last_.valid = false;
    if (tee) push(t, target);
  }

  // ---- the instruction loop ----

  // Whether the popped address `a` is the sum that the last instruction just made.
  bool address_from_last(const Val& a) const {
    // The sum must be the value just produced at the popped top position, so the add's result has
    // no other user.
    return last_.valid && last_.op == Op::i32_add && last_.dst == a.slot && a.slot == natural(vals_.size());
  }

  static Op indexed(Op op) {
    switch (op) {
#define ZYR_CASE(n) case Op::n: return Op::n##_ix;
      ZYR_CASE(i32_load) ZYR_CASE(i64_load) ZYR_CASE(i32_load8_s) ZYR_CASE(i32_load8_u) ZYR_CASE(i32_load16_s)
      ZYR_CASE(i32_load16_u) ZYR_CASE(i64_load8_s) ZYR_CASE(i64_load8_u) ZYR_CASE(i64_load16_s)
      ZYR_CASE(i64_load16_u) ZYR_CASE(i64_load32_s) ZYR_CASE(i64_load32_u) ZYR_CASE(i32_store)
      ZYR_CASE(i64_store) ZYR_CASE(i32_store8) ZYR_CASE(i32_store16)
#undef ZYR_CASE
      default: return op;
    }
  }

  // b is popped before a, and the result reuses a's position ia.
  void binary(Op op, ValType in, ValType out) {
    Val b = pop(in);
    Val a = pop(in);
    size_t ia = vals_.size(), ib = ia + 1;
    uint32_t d = push_natural(out);
    if (!live()) return;
    // A product that feeds an add or subtract straight away fuses with it.
    bool f32 = op == Op::f32_add || op == Op::f32_sub;
    bool f64 = op == Op::f64_add || op == Op::f64_sub;
    // When b is the product, a + x*y uses the c form with the addend first. When a is the product,
    // x*y + b uses the plain form. For example, f32.mul then f32.sub with the product first
    // becomes f32_msub d, x, y, b.
    if ((f32 || f64) && last_.valid && last_.op == (f32 ? Op::f32_mul : Op::f64_mul)) {
      bool add = op == Op::f32_add || op == Op::f64_add;
      uint32_t x = last_.a, y = last_.b;
      if (last_.dst == b.slot && b.slot == natural(ib)) {
        drop_last();
        Op fused = f32 ? (add ? Op::f32_cmadd : Op::f32_cmsub) : (add ? Op::f64_cmadd : Op::f64_cmsub);
        emit_dst(fused, d, {a.slot, x, y});
        return;
      }
      if (last_.dst == a.slot && a.slot == natural(ia)) {
        drop_last();
        Op fused = f32 ? (add ? Op::f32_madd : Op::f32_msub) : (add ? Op::f64_madd : Op::f64_msub);
        emit_dst(fused, d, {x, y, b.slot});
        return;
      }
    }
    emit_dst(op, d, {a.slot, b.slot});
  }

  void unary(Op op, ValType in, ValType out) {
    Val a = pop(in);
    uint32_t d = push_natural(out);
    if (live()) emit_dst(op, d, {a.slot});
  }

  // Dispatch runs in a fixed order: the numeric table, then the memory table, then control,
  // variable, constant and prefixed opcodes.
  void instruction() {
    op_at_ = r_.pos();
    uint8_t op = r_.u8();
    if (const NumericOp* n = numeric_op(op)) {
      if (n->op == Op::count) {
        // A reinterpretation keeps the bits and therefore the slot.
        Val a = pop(n->in);
        // An unknown entry has no real slot, so it is given its own.
        push(n->out, a.type == kUnknown ? natural(vals_.size()) : a.slot);
      } else if (n->arity == 2) {
        binary(n->op, n->in, n->out);
      } else {
        unary(n->op, n->in, n->out);
      }
      return;
    }
    if (const MemOp* mo = mem_op(op)) {
      need_memory();
      uint32_t offset = memarg(mo->align);
      if (mo->store) {
        Val v = pop(mo->type);
        Val a = pop(ValType::I32);
        if (!live()) return;
        // The store's address is an add just made, so the add is dropped and its two operands are
        // passed instead; the _ix op wraps the sum at 32 bits.
        if (address_from_last(a)) {
          uint32_t x = last_.a, y = last_.b;
          drop_last();
          emit(indexed(mo->op), {x, y, v.slot}, {offset});
        } else {
          emit(mo->op, {a.slot, v.slot}, {offset});
        }
      } else {
        Val a = pop(ValType::I32);
        // Decided before push_natural, because address_from_last compares against
        // natural(vals_.size()) for the popped position, and the push changes that size.
        bool fuse = live() && address_from_last(a);
        uint32_t d = push_natural(mo->type);
        if (!live()) return;
        if (fuse) {
          uint32_t x = last_.a, y = last_.b;
          drop_last();
          emit_dst(indexed(mo->op), d, {x, y}, {offset});
        } else {
          emit_dst(mo->op, d, {a.slot}, {offset});
        }
      }
      return;
    }
    switch (op) {
      case 0x00:
        if (live()) emit(Op::unreachable, {});
        set_unreachable();
        break;
      case 0x01: break;
      case 0x02: op_block(CtrlKind::Block); break;
      case 0x03: op_block(CtrlKind::Loop); break;
      case 0x04: op_block(CtrlKind::If); break;
      case 0x05: op_else(); break;
      case 0x0B: op_end(); break;
      case 0x0C: op_br(r_.u32()); break;
      case 0x0D: op_br_if(r_.u32()); break;
      case 0x0E: op_br_table(); break;
      case 0x0F: op_return(); break;
      case 0x10: op_call(r_.u32()); break;
      case 0x11: op_call_indirect(); break;
      // drop emits nothing; the abandoned entry's slot is simply reused.
      case 0x1A: pop_any(); break;
      case 0x1B: op_select(false); break;
      case 0x1C: op_select(true); break;
      case 0x20: {
        uint32_t x = r_.u32();
        // local.get emits nothing; the entry refers to the local until a write or a join forces a
        // copy.
        push(local_type(x, op_at_), kTagLocal | x);
        break;
      }
      case 0x21: op_local_set(r_.u32(), false); break;
      case 0x22: op_local_set(r_.u32(), true); break;
      case 0x23: {
        uint32_t g = r_.u32();
        if (g >= m_.globals.size()) invalid(op_at_, fmt::format("unknown global {}", g));
        uint32_t d = push_natural(m_.globals[g].type);
        if (live()) emit_dst(Op::global_get, d, {}, {g});
        break;
      }
      case 0x24: {
        uint32_t g = r_.u32();
        if (g >= m_.globals.size()) invalid(op_at_, fmt::format("unknown global {}", g));
        if (!m_.globals[g].is_mutable) invalid(op_at_, "global is immutable");
        Val v = pop(m_.globals[g].type);
        if (live()) emit(Op::global_set, {v.slot}, {g});
        break;
      }
      case 0x25: {
        uint32_t t = table_index();
        Val i = pop(ValType::I32);
        uint32_t d = push_natural(m_.tables[t].element);
        if (live()) emit_dst(Op::table_get, d, {i.slot}, {t});
        break;
      }
      case 0x26: {
        uint32_t t = table_index();
        Val v = pop(m_.tables[t].element);
        Val i = pop(ValType::I32);
        if (live()) emit(Op::table_set, {i.slot, v.slot}, {t});
        break;
      }
      case 0x3F: {
        zero_byte();
        need_memory();
        uint32_t d = push_natural(ValType::I32);
        if (live()) emit_dst(Op::memory_size, d, {});
        break;
      }
      case 0x40: {
        zero_byte();
        need_memory();
        Val n = pop(ValType::I32);
        uint32_t d = push_natural(ValType::I32);
        if (live()) emit_dst(Op::memory_grow, d, {n.slot});
        break;
      }
      // The sign-extended value is cut to 32 bits, so the 64-bit key holds it zero-extended.
      case 0x41: push(ValType::I32, const_slot(uint32_t(r_.s32()))); break;
      case 0x42: push(ValType::I64, const_slot(uint64_t(r_.s64()))); break;
      case 0x43: push(ValType::F32, const_slot(r_.fixed32())); break;
      case 0x44: push(ValType::F64, const_slot(r_.fixed64())); break;
      case 0xD0: {
        ValType t = read_ref_type(r_);
        push(t, const_slot(0));
        break;
      }
      case 0xD1: {
        Val v = pop_any();
        if (v.type != kUnknown && !is_ref(v.type)) invalid(op_at_, "type mismatch: ref.is_null needs a reference");
        uint32_t d = push_natural(ValType::I32);
        if (live()) emit_dst(Op::ref_is_null, d, {v.slot});
        break;
      }
      case 0xD2: {
        uint32_t f = r_.u32();
        if (f >= m_.funcs.size()) invalid(op_at_, fmt::format("unknown function {}", f));
        // ref.func may name only functions that the module declares as referenced.
        if (!m_.declared_refs[f]) invalid(op_at_, "undeclared function reference");
        uint32_t d = push_natural(ValType::FuncRef);
        if (live()) emit_dst(Op::ref_func, d, {}, {f});
        break;
      }
      case 0xFC: prefixed(); break;
      // Opcodes of known proposals are reported as unsupported features; every other unknown
      // opcode is illegal.
      case 0xFD: invalid(op_at_, "unsupported feature: SIMD (instruction prefix 0xfd)");
      case 0xFE: invalid(op_at_, "unsupported feature: threads (instruction prefix 0xfe)");
      case 0xFB: invalid(op_at_, "unsupported feature: garbage collection (instruction prefix 0xfb)");
      case 0x06: case 0x07: case 0x08: case 0x09: case 0x18: case 0x19:
        invalid(op_at_, fmt::format("unsupported feature: exception handling (opcode 0x{:02x})", op));
      case 0x12: case 0x13:
        invalid(op_at_, fmt::format("unsupported feature: tail calls (opcode 0x{:02x})", op));
      case 0x14: case 0x15: case 0xD3: case 0xD4: case 0xD5: case 0xD6:
        invalid(op_at_, fmt::format("unsupported feature: typed function references (opcode 0x{:02x})", op));
      default:
        malformed(op_at_, fmt::format("illegal opcode 0x{:02x}", op));
    }
  }

  uint32_t table_index() {
    uint32_t t = r_.u32();
    if (t >= m_.tables.size()) invalid(op_at_, fmt::format("unknown table {}", t));
    return t;
  }

  uint32_t elem_index() {
    uint32_t e = r_.u32();
    if (e >= m_.elems.size()) invalid(op_at_, fmt::format("unknown elem segment {}", e));
    return e;
  }

  uint32_t data_index() {
    uint32_t d = r_.u32();
    // Data segment indices need the data count section, so without it memory.init and data.drop
    // are malformed.
    if (!m_.data_count) malformed(op_at_, "data count section required");
    if (d >= *m_.data_count) invalid(op_at_, fmt::format("unknown data segment {}", d));
    return d;
  }

  // The untyped form needs two equal numeric types, and an unknown operand takes the other
  // operand's type. References need the typed form.
  void op_select(bool typed) {
    ValType t = kUnknown;
    if (typed) {
      uint32_t n = r_.u32();
      if (n != 1) invalid(op_at_, "invalid result arity");
      t = read_val_type(r_);
    }
    Val c = pop(ValType::I32);
    Val b = pop(typed ? t : kUnknown);
    Val a = pop(typed ? t : kUnknown);
    if (!typed) {
      if (is_ref(a.type) || is_ref(b.type)) invalid(op_at_, "type mismatch: select needs a type for references");
      if (a.type != b.type && a.type != kUnknown && b.type != kUnknown)
        invalid(op_at_, fmt::format("type mismatch: select of {} and {}", type_name(a.type), type_name(b.type)));
      t = a.type == kUnknown ? b.type : a.type;
    }
    uint32_t d = push_natural(t);
    if (live()) emit_dst(Op::select, d, {a.slot, b.slot, c.slot});
  }

  void prefixed() {
    uint32_t sub = r_.u32();
    // Sub-opcodes 0..7 are the saturating truncations, in the order of sat; 8..17 are bulk memory
    // and table operations.
    if (sub <= 7) {
      static const NumericOp sat[] = {
          {Op::i32_trunc_sat_f32_s, 1, ValType::F32, ValType::I32},
          {Op::i32_trunc_sat_f32_u, 1, ValType::F32, ValType::I32},
          {Op::i32_trunc_sat_f64_s, 1, ValType::F64, ValType::I32},
          {Op::i32_trunc_sat_f64_u, 1, ValType::F64, ValType::I32},
          {Op::i64_trunc_sat_f32_s, 1, ValType::F32, ValType::I64},
          {Op::i64_trunc_sat_f32_u, 1, ValType::F32, ValType::I64},
          {Op::i64_trunc_sat_f64_s, 1, ValType::F64, ValType::I64},
          {Op::i64_trunc_sat_f64_u, 1, ValType::F64, ValType::I64},
      };
      unary(sat[sub].op, sat[sub].in, sat[sub].out);
      return;
    }
    switch (sub) {
      case 8: {  // memory.init
        uint32_t seg = data_index();
        zero_byte();
        need_memory();
        // The operands are popped top first, so n, s and d come out in reverse of their push
        // order.
        Val n = pop(ValType::I32), s = pop(ValType::I32), d = pop(ValType::I32);
        if (live()) emit(Op::memory_init, {d.slot, s.slot, n.slot}, {seg});
        break;
      }
      case 9: {
        uint32_t seg = data_index();
        if (live()) emit(Op::data_drop, {}, {seg});
        break;
      }
      case 10: {  // memory.copy
        zero_byte();
        zero_byte();
        need_memory();
        Val n = pop(ValType::I32), s = pop(ValType::I32), d = pop(ValType::I32);
        if (live()) emit(Op::memory_copy, {d.slot, s.slot, n.slot});
        break;
      }
      case 11: {  // memory.fill
        zero_byte();
        need_memory();
        Val n = pop(ValType::I32), v = pop(ValType::I32), d = pop(ValType::I32);
        if (live()) emit(Op::memory_fill, {d.slot, v.slot, n.slot});
        break;
      }
      case 12: {  // table.init
        uint32_t seg = elem_index();
        uint32_t t = table_index();
        if (m_.tables[t].element != m_.elems[seg].type) invalid(op_at_, "type mismatch: table.init element type");
        Val n = pop(ValType::I32), s = pop(ValType::I32), d = pop(ValType::I32);
        if (live()) emit(Op::table_init, {d.slot, s.slot, n.slot}, {t, seg});
        break;
      }
      case 13: {
        uint32_t seg = elem_index();
        if (live()) emit(Op::elem_drop, {}, {seg});
        break;
      }
      case 14: {  // table.copy
        uint32_t dt = table_index();
        uint32_t st = table_index();
        if (m_.tables[dt].element != m_.tables[st].element) invalid(op_at_, "type mismatch: table.copy element types");
        Val n = pop(ValType::I32), s = pop(ValType::I32), d = pop(ValType::I32);
        if (live()) emit(Op::table_copy, {d.slot, s.slot, n.slot}, {dt, st});
        break;
      }
      case 15: {  // table.grow
        uint32_t t = table_index();
        Val n = pop(ValType::I32);
        // table.grow takes the fill value below the count.
        Val init = pop(m_.tables[t].element);
        uint32_t d = push_natural(ValType::I32);
        if (live()) emit_dst(Op::table_grow, d, {init.slot, n.slot}, {t});
        break;
      }
      case 16: {  // table.size
        uint32_t t = table_index();
        uint32_t d = push_natural(ValType::I32);
        if (live()) emit_dst(Op::table_size, d, {}, {t});
        break;
      }
      case 17: {  // table.fill
        uint32_t t = table_index();
        Val n = pop(ValType::I32);
        Val v = pop(m_.tables[t].element);
        Val i = pop(ValType::I32);
        if (live()) emit(Op::table_fill, {i.slot, v.slot, n.slot}, {t});
        break;
      }
      default:
        malformed(op_at_, fmt::format("illegal opcode 0xfc 0x{:x}", sub));
    }
  }

  // ---- final layout ----

  void finish(const FuncType& type) {
    // Layout: locals, then constants, then the operand stack. For example, with 3 locals, 2
    // constants and a maximum height of 4, constant 0 becomes slot 3, stack position 1 becomes
    // slot 6, and the frame has 9 slots.
    uint32_t num_consts = uint32_t(consts_.size());
    uint32_t stack_base = num_locals_ + num_consts;
    for (uint32_t p : relocs_) {
      uint32_t ref = code_[p];
      uint32_t idx = ref & kIndexMask;
      switch (ref & kTagMask) {
        case kTagLocal: code_[p] = idx; break;
        case kTagStack: code_[p] = stack_base + idx; break;
        case kTagConst: code_[p] = num_locals_ + idx; break;
      }
    }
    CompiledFunc& f = out_.funcs[own_index_];
    f.index = func_index_;
    f.type_index = m_.funcs[func_index_];
    f.num_params = uint32_t(type.params.size());
    f.num_results = uint32_t(type.results.size());
    f.num_locals = num_locals_;
    f.num_consts = num_consts;
    // At least num_results, because results are returned in slots 0.. even when the frame would
    // otherwise be smaller.
    f.frame_slots = std::max<uint32_t>(stack_base + uint32_t(max_height_), f.num_results);
    f.code_offset = uint32_t(out_.code.size());
    f.code_size = uint32_t(code_.size());
    f.const_offset = uint32_t(out_.consts.size());
    out_.code.insert(out_.code.end(), code_.begin(), code_.end());
    out_.consts.insert(out_.consts.end(), consts_.begin(), consts_.end());
  }

  const ModuleDesc& m_;
  const std::vector<uint32_t>& type_ids_;
  uint32_t own_index_;
  uint32_t func_index_;
  ModuleCode& out_;
  Reader r_;
  const int32_t* words_;

  std::vector<ValType> locals_;
  uint32_t num_locals_ = 0;
  std::unordered_map<uint64_t, uint32_t> const_map_;
  std::vector<uint64_t> consts_;
  std::vector<Val> vals_;
  std::vector<Ctrl> ctrls_;
  size_t max_height_ = 0;
  std::vector<uint32_t> code_;
  std::vector<uint32_t> relocs_;
  Last last_;
  size_t op_at_ = 0;
};

}  // namespace

// One FuncCompiler runs per body. An error is tagged with its function index in the full index
// space, imports included, unless it already carries one.
void compile_bodies(std::span<const uint8_t> bytes, const ModuleDesc& m, const std::vector<uint32_t>& type_ids,
                    ModuleCode& out) {
  out.funcs.assign(m.bodies.size(), CompiledFunc{});
  for (uint32_t i = 0; i < m.bodies.size(); ++i) {
    try {
      FuncCompiler(bytes, m, type_ids, i, out).run();
    } catch (CompileError& e) {
      if (!e.function) e.function = m.imported_funcs + i;
      throw;
    }
  }
}

}  // namespace zyr::wasm::detail
